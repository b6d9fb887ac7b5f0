#include "help.h"

#include <string_view>

#include "vandrik/options/values.h"

namespace vandrik::options {

namespace {

// How a flag shows in the listing.
struct flagHelp {
  std::string value;  // the word after the name; empty for a boolean
  std::string text;   // its help, defaults included
};

// The back-quoted word of the help names the value, as in Go; without one
// the kind gives it. A default shows unless it is zero or empty.
flagHelp helpOf(const flag& f) {
  flagHelp h{"", f.help};
  const size_t open = h.text.find('`');
  const size_t close = open == std::string::npos ? open : h.text.find('`', open + 1);
  if (close != std::string::npos) {
    h.value = h.text.substr(open + 1, close - open - 1);
    h.text.erase(close, 1);
    h.text.erase(open, 1);
  }
  std::string fallback;
  std::string byDefault;
  switch (kindOf(f)) {
    case flagKind::text:
      fallback = "TEXT";
      byDefault = *std::get<std::string*>(f.target);
      break;
    case flagKind::signedInt:
      fallback = "N";
      if (const int64_t v = *std::get<int64_t*>(f.target)) byDefault = std::to_string(v);
      break;
    case flagKind::unsignedInt:
      fallback = "N";
      if (const uint64_t v = *std::get<uint64_t*>(f.target)) byDefault = std::to_string(v);
      break;
    case flagKind::boolean:
      if (*std::get<bool*>(f.target)) byDefault = "true";
      break;
    case flagKind::duration:
      fallback = "DUR";
      if (const duration v = *std::get<duration*>(f.target); v != duration{0}) {
        byDefault = formatDuration(v);
      }
      break;
  }
  if (h.value.empty()) h.value = fallback;
  if (!byDefault.empty()) h.text += " (default " + byDefault + ")";
  return h;
}

// One flag's entry: the head, then its help from column 25, wrapped before
// column 80 (a head too wide for its column gets a line of its own).
std::string helpLines(const std::string& head, std::string_view help) {
  constexpr size_t column = 24;
  constexpr size_t width = 79;
  std::string out = "  " + head;
  size_t lineStart = 0;
  if (out.size() >= column) {
    out += '\n';
    lineStart = out.size();
  }
  out.resize(lineStart + column, ' ');
  bool first = true;
  while (!help.empty()) {
    const size_t space = help.find(' ');
    const std::string_view word = help.substr(0, space);
    help = space == std::string_view::npos ? std::string_view{} : help.substr(space + 1);
    if (!first && out.size() - lineStart + 1 + word.size() > width) {
      out += '\n';
      lineStart = out.size();
      out.resize(lineStart + column, ' ');
    } else if (!first) {
      out += ' ';
    }
    out += word;
    first = false;
  }
  return out + "\n";
}

}  // namespace

std::string helpText(const flagSet& set) {
  std::string text;
  for (const flag& f : set.flags) {
    const flagHelp h = helpOf(f);
    text += helpLines("-" + f.name + (h.value.empty() ? "" : " " + h.value), h.text);
  }
  return text + helpLines("-h, -help", "print this text");
}

}  // namespace vandrik::options

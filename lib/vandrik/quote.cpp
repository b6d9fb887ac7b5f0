/*
 * Renders a word for use inside a message by walking it one decoded rune at a time and escaping
 * what would not print. printableWord scans the whole word first and hands it back unchanged when
 * it can, so a single bad rune puts the entire word through quote, which adds the double quotes in
 * either case.
 */
#include "quote.h"

#include <fmt/format.h>

#include <cstdint>

#include "vandrik/utf8.h"

namespace vandrik {
namespace {

// Whether the text is valid UTF-8 made only of printable characters.
bool allPrintable(std::string_view text) {
  while (!text.empty()) {
    const decodedRune d = decodeRune(text);
    // A width of 0 marks bytes that do not decode; without this return, remove_prefix(0) would
    // loop forever.
    if (d.width == 0 || !(printableRune(d.rune) || d.rune == U'"' || d.rune == U'\\')) return false;
    text.remove_prefix(d.width);
  }
  return true;
}

}  // namespace

std::string printableWord(std::string_view word) {
  return allPrintable(word) ? std::string(word) : quote(word);
}

std::string printablePath(std::string_view path) { return printableWord(path); }

std::string quote(std::string_view word) {
  std::string out = "\"";
  while (!word.empty()) {
    const decodedRune d = decodeRune(word);
    if (d.width == 0) {
      // Only one byte is consumed, so decoding resumes right after it and the valid text that
      // follows is kept.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(word[0]));
      word.remove_prefix(1);
      continue;
    }
    const std::string_view raw = word.substr(0, d.width);
    word.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += raw;
    } else if (printableRune(r)) {
      out += raw;
    } else {
      switch (r) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r < U' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace vandrik

/*
 * Writes JSON straight into strings, with no tree in between. Each field overload first calls
 * appendName, which places the comma, name and colon, then must append exactly one value; jsonLine
 * adds the outer braces last. Names and string values share one escaping loop, and readable walks
 * its input with the same decoder and the same one-byte step over invalid input, so the two must
 * change together.
 */
#include "json.h"

#include <algorithm>
#include <cassert>
#include <charconv>

#include "vandrik/utf8.h"

namespace vandrik {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex2(std::string& out, unsigned v) {
  out += hexDigits[(v >> 4) & 0xF];
  out += hexDigits[v & 0xF];
}

// \uxxxx for one UTF-16 code unit.
void appendUnit(std::string& out, char32_t unit) {
  out += "\\u";
  appendHex2(out, static_cast<unsigned>(unit >> 8));
  appendHex2(out, static_cast<unsigned>(unit & 0xFF));
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    if (d.width == 0) {
      // Not UTF-8: shown as \xNN, its backslash escaped, so that the line
      // stays valid UTF-8 and the byte's value stays readable.
      out += "\\\\x";
      appendHex2(out, static_cast<uint8_t>(s.front()));
      // Drops one byte only, so whatever follows a bad byte is decoded afresh and may still be
      // valid.
      s.remove_prefix(1);
      continue;
    }
    const std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    switch (r) {
      // Each continue here goes on with the while loop, skipping the range tests below the switch.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      appendUnit(out, r);
    } else if (r < 0x80 || printableRune(r)) {
      out += raw;
    } else if (r < 0x10000) {
      appendUnit(out, r);
    } else {
      const char32_t v = r - 0x10000;
      appendUnit(out, 0xD800 + (v >> 10));
      appendUnit(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

template <typename T>
void appendNumber(std::string& out, T value) {
  char buffer[24];  // 20 digits of UINT64_MAX, or a sign and 19 of INT64_MIN
  // to_chars writes no terminating NUL, so the returned end alone bounds the digits.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace

namespace detail {

void appendName(jsonObject& o, std::string_view name) {
#ifndef NDEBUG
  assert(std::find(o.names.begin(), o.names.end(), name) == o.names.end() &&
         "a JSON field name appended twice");
  o.names.emplace_back(name);
#endif
  // Every field leaves text behind, so empty members means this is the first and needs no comma.
  if (!o.members.empty()) o.members += ',';
  appendString(o.members, name);
  o.members += ':';
}

void appendInteger(std::string& out, int64_t value) { appendNumber(out, value); }
void appendInteger(std::string& out, uint64_t value) { appendNumber(out, value); }

}  // namespace detail

void field(jsonObject& o, std::string_view name, std::string_view text) {
  detail::appendName(o, name);
  appendString(o.members, text);
}

void field(jsonObject& o, std::string_view name, std::span<const bool> values) {
  detail::appendName(o, name);
  o.members += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) o.members += ',';
    o.members += values[i] ? "true" : "false";
  }
  o.members += ']';
}

void field(jsonObject& o, std::string_view name, const jsonObject& inner) {
  detail::appendName(o, name);
  o.members += '{';
  // Copies the inner text as it stands now; fields added to inner later do not appear here.
  o.members += inner.members;
  o.members += '}';
}

void field(jsonObject& o, std::string_view name, std::nullptr_t) {
  detail::appendName(o, name);
  o.members += "null";
}

std::string jsonLine(const jsonObject& o) {
  std::string line;
  // Three more bytes: two braces and the newline.
  line.reserve(o.members.size() + 3);
  line += '{';
  line += o.members;
  line += "}\n";
  return line;
}

std::string jsonString(std::string_view bytes) {
  std::string out;
  appendString(out, bytes);
  return out;
}

std::string readable(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const decodedRune d = decodeRune(bytes);
    if (d.width == 0) {
      // One backslash, where appendString writes two that a parser reads as one: byte FF becomes
      // \xff here and \\xff there.
      out += "\\x";
      appendHex2(out, static_cast<uint8_t>(bytes.front()));
      bytes.remove_prefix(1);
      continue;
    }
    out += bytes.substr(0, d.width);
    bytes.remove_prefix(d.width);
  }
  return out;
}

}  // namespace vandrik

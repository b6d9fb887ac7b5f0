// json: JSON Lines of our own, one compact object a line, for scripts that
// read the report as typed fields instead of text.
//
// A jsonObject is the text of its fields so far, in the order they were
// appended; nothing is kept as a tree, for a report line is written once
// and never looked into again. The caller appends each field once: a name
// given twice is a fault of the caller's (its names are constants), which
// debug builds stop at with an assertion. jsonLine closes the object and
// ends the line.
//
//   jsonObject o;
//   field(o, "event", "states");
//   field(o, "relays", states);            // std::array<bool, 4>
//   field(o, "elapsed_ms", uint64_t{12});
//   jsonLine(o);   // {"event":"states","relays":[true,false,true,false],"elapsed_ms":12}\n
//
// Strings (names too) hold any bytes: a device path or a system message
// need not be UTF-8. Their mapping, input -> JSON text:
//   `"` and `\`                   \" and \\ (a backslash before each)
//   BS FF LF CR HT                 \b \f \n \r \t
//   other bytes 00..1F, and 7F     \u00xx (lowercase hex)
//   other ASCII                    as it is
//   a printable character beyond ASCII (utf8.h), valid UTF-8: as it is
//   any other valid character      \uxxxx, past U+FFFF a surrogate pair
//                                  (C1 controls, format characters, other
//                                  spaces: none reaches a terminal as a
//                                  control or hides in the line)
//   each byte that is not part of valid UTF-8 (overlong forms, surrogates
//   ED A0..BF .., values past U+10FFFF, a truncated sequence, a stray
//   continuation byte): \\xNN (lowercase hex), i.e. the four characters
//   \xNN once parsed
// So the output is valid JSON and valid UTF-8 whatever the input, and a
// JSON parser reads back:
//   parse(jsonString(s)) == s            when s is valid UTF-8
//   parse(jsonString(s)) == readable(s)  for any s
// A valid input that holds a backslash followed by xNN reads back the same
// as an invalid byte would: the mapping keeps every valid text exact and
// shows the invalid ones readably, at the cost of that one ambiguity.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vandrik {

struct jsonObject {
  std::string members;             // "name":value pairs joined by commas
  std::vector<std::string> names;  // the names appended, kept by debug builds to refuse one twice
};

// A JSON number: bool and the character types are not numbers here.
template <typename T>
concept jsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

namespace detail {
// Appends "name": (a comma before it unless it is the first).
void appendName(jsonObject& o, std::string_view name);
void appendInteger(std::string& out, int64_t value);
void appendInteger(std::string& out, uint64_t value);
}  // namespace detail

// A string, mapped as above.
void field(jsonObject& o, std::string_view name, std::string_view text);
// true or false. A template so that nothing else becomes a bool on its way
// in: a literal would, being a pointer, and a char.
template <std::same_as<bool> T>
void field(jsonObject& o, std::string_view name, T value) {
  detail::appendName(o, name);
  o.members += value ? "true" : "false";
}
// Integers exactly, the whole int64 and uint64 range.
template <jsonInteger T>
void field(jsonObject& o, std::string_view name, T value) {
  detail::appendName(o, name);
  if constexpr (std::is_signed_v<T>) {
    detail::appendInteger(o.members, static_cast<int64_t>(value));
  } else {
    detail::appendInteger(o.members, static_cast<uint64_t>(value));
  }
}
// A list of booleans, such as the four relay states.
void field(jsonObject& o, std::string_view name, std::span<const bool> values);
// A nested object, its fields in their order.
void field(jsonObject& o, std::string_view name, const jsonObject& inner);
// null: a value that is not there (rather than leaving the field out).
void field(jsonObject& o, std::string_view name, std::nullptr_t);

// The object as one line of compact JSON, "\n" included; the only "\n" in
// it, for strings carry theirs escaped.
std::string jsonLine(const jsonObject& o);

// One string as JSON text, between its double quotes.
std::string jsonString(std::string_view bytes);

// What a JSON parser reads back from jsonString(bytes): bytes with each
// byte that is not part of valid UTF-8 replaced by the four characters
// \xNN (lowercase hex), everything else kept.
std::string readable(std::string_view bytes);

}  // namespace vandrik

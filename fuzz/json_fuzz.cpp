// JSON lines of any strings and integers.
//
// The input: an int64, a uint64 (eight bytes each, little-endian, cut short
// or missing as zero), a byte of booleans, then four strings, each one
// length byte and that many bytes (fewer at the end). They become the
// fields of one object, a nested one among them, and a field name made of
// bytes too.
//
// Properties: the line ends in "\n" and holds no other, nor any raw control
// byte or DEL; it is valid UTF-8 (by utf8proc), beyond ASCII only of
// characters that print, and one JSON object (by nlohmann) with the fields
// in the order written; each integer and boolean reads back exactly, each
// string as readable(s), which is s itself exactly when s is valid UTF-8,
// and is s again once its \xNN are undone when s holds no backslash of its
// own.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "printable.h"
#include "require.h"
#include "vandrik/json.h"

namespace {

using vandrik::fuzz::printableBeyondASCII;
using vandrik::fuzz::require;
using ordered = nlohmann::ordered_json;

template <typename T>
T takeInteger(std::string_view& in) {
  unsigned char bytes[sizeof(T)] = {};
  const size_t n = std::min(in.size(), sizeof(T));
  std::memcpy(bytes, in.data(), n);
  in.remove_prefix(n);
  uint64_t v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | bytes[i];
  return static_cast<T>(v);
}

std::string takeString(std::string_view& in) {
  if (in.empty()) return {};
  const size_t n = std::min<size_t>(static_cast<uint8_t>(in.front()), in.size() - 1);
  std::string s(in.substr(1, n));
  in.remove_prefix(1 + n);
  return s;
}

// Outside ASCII, only what prints stands in the line as it is.
bool printableOrASCII(utf8proc_int32_t r) { return r < 0x80 || printableBeyondASCII(r); }

// Valid UTF-8 by utf8proc's reading, not ours; with printableOnly, of
// printable characters beyond ASCII too.
bool validUTF8(std::string_view s, bool printableOnly = false) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (auto left = static_cast<utf8proc_ssize_t>(s.size()); left > 0;) {
    utf8proc_int32_t r = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n <= 0 || (printableOnly && !printableOrASCII(r))) return false;
    p += n, left -= n;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// readable's \xNN back to bytes: for a text without backslashes of its own,
// whose every backslash is then one readable made.
std::string undoReadable(std::string_view r) {
  std::string out;
  while (!r.empty()) {
    if (r.front() != '\\') {
      out += r.front();
      r.remove_prefix(1);
      continue;
    }
    require(r.size() >= 4 && r[1] == 'x', "readable made a backslash that is not \\xNN");
    const int hi = hexDigit(r[2]), lo = hexDigit(r[3]);
    require(hi >= 0 && lo >= 0, "readable's \\xNN is not two lowercase hex digits");
    out += static_cast<char>(hi * 16 + lo);
    r.remove_prefix(4);
  }
  return out;
}

void checkString(const ordered& value, const std::string& s) {
  require(value.is_string(), "a string field is not a string");
  const std::string back = value.get<std::string>();
  const std::string r = vandrik::readable(s);
  require(back == r, "a string does not read back as readable(s)");
  const bool valid = validUTF8(s);
  require((r == s) == valid, "readable changed valid UTF-8, or kept invalid bytes");
  require(validUTF8(r), "readable(s) is not valid UTF-8");
  if (s.find('\\') == std::string::npos) {
    require(undoReadable(r) == s, "readable(s) does not undo to s");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vandrik::fuzz::bytesOf(data, size);
  const auto signedValue = takeInteger<int64_t>(in);
  const auto unsignedValue = takeInteger<uint64_t>(in);
  const auto bits = takeInteger<uint8_t>(in);
  const std::string device = takeString(in);
  const std::string message = takeString(in);
  // "x_" keeps it apart from the fixed names, whatever follows.
  const std::string name = "x_" + takeString(in);
  const std::string text = takeString(in);
  const std::array<bool, 4> relays{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                                   (bits & 8) != 0};
  const bool on = (bits & 16) != 0;

  vandrik::jsonObject inner;
  field(inner, "text", text);
  field(inner, "count", unsignedValue);
  vandrik::jsonObject o;
  field(o, "event", "fuzz");
  field(o, "device", device);
  field(o, "message", message);
  field(o, name, signedValue);
  field(o, "count", unsignedValue);
  field(o, "relays", relays);
  field(o, "on", on);
  field(o, "missing", nullptr);
  field(o, "inner", inner);
  const std::string line = vandrik::jsonLine(o);

  require(!line.empty() && line.back() == '\n', "the line does not end in a newline");
  require(line.find('\n') == line.size() - 1, "a newline inside the line");
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<uint8_t>(line[i]);
    require(c >= 0x20 && c != 0x7F, "a raw control byte or DEL in the line");
  }
  require(validUTF8(line), "the line is not valid UTF-8");
  require(validUTF8(line, true), "a character that does not print stands in the line");

  const ordered got = ordered::parse(line, nullptr, false);
  require(!got.is_discarded(), "the line is not JSON");
  require(got.is_object() && got.size() == 9, "the line is not one object of its nine fields");
  const std::string names[] = {"event", "device", "message", vandrik::readable(name), "count",
                               "relays", "on", "missing", "inner"};
  size_t i = 0;
  for (const auto& [key, value] : got.items()) {
    require(key == names[i++], "a field out of order, or its name changed");
  }
  require(got["event"] == "fuzz", "the literal field changed");
  checkString(got["device"], device);
  checkString(got["message"], message);
  const ordered& number = got[vandrik::readable(name)];
  require(number.is_number_integer() && number.get<int64_t>() == signedValue,
          "an int64 does not read back exactly");
  require(got["count"].is_number_unsigned() && got["count"].get<uint64_t>() == unsignedValue,
          "a uint64 does not read back exactly");
  require(got["relays"] == ordered(relays), "the booleans of the list do not read back");
  require(got["on"] == on, "a boolean does not read back");
  require(got["missing"].is_null(), "null does not read back");
  const ordered& nested = got["inner"];
  require(nested.is_object() && nested.size() == 2, "the nested object lost its fields");
  checkString(nested["text"], text);
  require(nested["count"].is_number_unsigned() && nested["count"].get<uint64_t>() == unsignedValue,
          "a nested uint64 does not read back exactly");
  return 0;
}

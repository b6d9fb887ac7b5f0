// JSON lines: the exact text of each kind of value, the string mapping on
// every kind of byte, and every line read back by a JSON parser of others
// (nlohmann), which rejects what is not JSON or not UTF-8.
#include "vandrik/json.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vandrik {
namespace {

using ordered = nlohmann::ordered_json;

// nlohmann's parse without exceptions: a value that is_discarded() when the
// text is not one JSON value.
ordered parse(const std::string& text) { return ordered::parse(text, nullptr, false); }

// Valid UTF-8 by utf8proc's reading, not ours.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (auto left = static_cast<utf8proc_ssize_t>(s.size()); left > 0;) {
    utf8proc_int32_t r = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n <= 0) return false;
    p += n, left -= n;
  }
  return true;
}

// Which arguments field() takes: literals and pointers must not pass for
// bools, nor characters for numbers.
template <typename V>
concept fieldTakes = requires(jsonObject& o, V v) { field(o, "x", v); };
static_assert(fieldTakes<const char*>);
static_assert(fieldTakes<std::string>);
static_assert(fieldTakes<bool>);
static_assert(fieldTakes<int> && fieldTakes<int64_t> && fieldTakes<uint64_t> && fieldTakes<uint8_t>);
static_assert(fieldTakes<std::array<bool, 4>>);
static_assert(fieldTakes<std::nullptr_t>);
static_assert(!fieldTakes<char>);
static_assert(!fieldTakes<const int*>);
static_assert(!fieldTakes<double>);

struct objectRow {
  std::function<void(jsonObject&)> build;
  std::string want;             // the line, exactly
  std::function<ordered()> parsed;  // what the parser reads from it
};

TEST(JsonLine, ValuesAsExactTextThatParsesToThem) {
  constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
  constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();
  const objectRow rows[] = {
      {[](jsonObject&) {}, "{}\n", [] { return ordered::object(); }},
      {[](jsonObject& o) { field(o, "event", "states"); },
       "{\"event\":\"states\"}\n",
       [] { return ordered{{"event", "states"}}; }},
      {[](jsonObject& o) {
         field(o, "event", "states");
         field(o, "relays", std::array<bool, 4>{true, false, true, false});
       },
       "{\"event\":\"states\",\"relays\":[true,false,true,false]}\n",
       [] { return ordered{{"event", "states"}, {"relays", {true, false, true, false}}}; }},
      // Appended order is kept, not sorted.
      {[](jsonObject& o) {
         field(o, "zeta", true);
         field(o, "alpha", false);
         field(o, "mid", nullptr);
       },
       "{\"zeta\":true,\"alpha\":false,\"mid\":null}\n",
       [] { return ordered{{"zeta", true}, {"alpha", false}, {"mid", nullptr}}; }},
      {[&](jsonObject& o) {
         field(o, "zero", 0);
         field(o, "minus_one", -1);
         field(o, "int64_min", int64Min);
         field(o, "int64_max", int64Max);
         field(o, "uint64_max", uint64Max);
         field(o, "address", uint8_t{247});
         field(o, "signed_byte", int8_t{-128});
       },
       "{\"zero\":0,\"minus_one\":-1,\"int64_min\":-9223372036854775808,"
       "\"int64_max\":9223372036854775807,\"uint64_max\":18446744073709551615,"
       "\"address\":247,\"signed_byte\":-128}\n",
       [&] {
         return ordered{{"zero", 0},
                        {"minus_one", -1},
                        {"int64_min", int64Min},
                        {"int64_max", int64Max},
                        {"uint64_max", uint64Max},
                        {"address", 247},
                        {"signed_byte", -128}};
       }},
      {[](jsonObject& o) {
         field(o, "none", std::array<bool, 0>{});
         field(o, "one", std::array<bool, 1>{false});
       },
       "{\"none\":[],\"one\":[false]}\n",
       [] { return ordered{{"none", ordered::array()}, {"one", {false}}}; }},
      {[](jsonObject& o) {
         jsonObject inner;
         field(inner, "baud", 9600);
         field(inner, "error", "timeout after reading 0/6 bytes");
         field(o, "event", "probe");
         field(o, "attempt", inner);
         field(o, "empty", jsonObject{});
         field(o, "after", 1);
       },
       "{\"event\":\"probe\",\"attempt\":{\"baud\":9600,\"error\":\"timeout after reading 0/6 "
       "bytes\"},\"empty\":{},\"after\":1}\n",
       [] {
         return ordered{{"event", "probe"},
                        {"attempt", {{"baud", 9600}, {"error", "timeout after reading 0/6 bytes"}}},
                        {"empty", ordered::object()},
                        {"after", 1}};
       }},
      // Names go through the same mapping as strings.
      {[](jsonObject& o) {
         field(o, "a\"b\\c\n", std::string("x\0y", 3));
         field(o, std::string("\xff"), 1);
       },
       "{\"a\\\"b\\\\c\\n\":\"x\\u0000y\",\"\\\\xff\":1}\n",
       [] { return ordered{{"a\"b\\c\n", std::string("x\0y", 3)}, {"\\xff", 1}}; }},
  };
  for (const auto& row : rows) {
    jsonObject o;
    row.build(o);
    const std::string line = jsonLine(o);
    EXPECT_EQ(line, row.want);
    const ordered got = parse(line);
    ASSERT_FALSE(got.is_discarded()) << "not JSON: " << line;
    // ordered_json compares objects member by member in order.
    EXPECT_EQ(got, row.parsed()) << line;
  }
}

struct stringRow {
  std::string in;
  std::string want;  // jsonString(in), quotes included
  // What a parser reads back from it, when that is not the input itself
  // (only where the input is not UTF-8, or reads like it).
  std::optional<std::string> readable;
};

constexpr std::nullopt_t same = std::nullopt;

TEST(JsonString, EveryKindOfByte) {
  const stringRow rows[] = {
      {"", R"("")", same},
      {"/dev/ttyUSB0", R"("/dev/ttyUSB0")", same},
      {"say \"hi\"", R"("say \"hi\"")", same},
      {"C:\\dir\\", R"("C:\\dir\\")", same},
      // Every control byte, NUL first: the short escapes where JSON has
      // them, \u00xx for the rest.
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                   32),
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")",
       same},
      {std::string("a\0b", 3), R"("a\u0000b")", same},
      {"\x7f", R"("\u007f")", same},
      {" ~", R"(" ~")", same},
      // Printable characters beyond ASCII, two to four bytes, as they are.
      {"Grüße", "\"Grüße\"", same},
      {"継電器", "\"継電器\"", same},
      {"e\xcc\x81", "\"e\xcc\x81\"", same},                  // a combining mark
      {"\xf0\x9f\x94\x8c", "\"\xf0\x9f\x94\x8c\"", same},    // U+1F50C, a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", same},            // a real U+FFFD
      // Valid but not printable: escaped, and read back as the same
      // character (past U+FFFF as a surrogate pair).
      {"\xc2\x80\xc2\x9b", R"("\u0080\u009b")", same},      // C1 controls (CSI)
      {"\xc2\xa0", R"("\u00a0")", same},                    // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", same},
      {"\xef\xbb\xbf", R"("\ufeff")", same},                // byte order mark
      {"\xf3\xa0\x80\x81", R"("\udb40\udc01")", same},      // U+E0001, a tag
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", same},      // U+10FFFF
      // Not UTF-8: each byte that is not part of a valid sequence as \xNN.
      {"\x80", R"("\\x80")", R"(\x80)"},
      {"a\xbfz", R"("a\\xbfz")", R"(a\xbfz)"},
      {"\xff\xfe", R"("\\xff\\xfe")", R"(\xff\xfe)"},
      {"\xf5\xf8", R"("\\xf5\\xf8")", R"(\xf5\xf8)"},
      {"\xe2\x82", R"("\\xe2\\x82")", R"(\xe2\x82)"},          // cut short
      {"\xe2\x82x\xe2\x82\xac", "\"\\\\xe2\\\\x82x\xe2\x82\xac\"", "\\xe2\\x82x\xe2\x82\xac"},
      {"\xf0\x9f\x94", R"("\\xf0\\x9f\\x94")", R"(\xf0\x9f\x94)"},
      {"\xc0\xaf", R"("\\xc0\\xaf")", R"(\xc0\xaf)"},          // overlong '/'
      {"\xc1\xbf", R"("\\xc1\\xbf")", R"(\xc1\xbf)"},
      {"\xe0\x80\xaf", R"("\\xe0\\x80\\xaf")", R"(\xe0\x80\xaf)"},
      {"\xf0\x80\x80\xaf", R"("\\xf0\\x80\\x80\\xaf")", R"(\xf0\x80\x80\xaf)"},
      {"\xed\xa0\x80", R"("\\xed\\xa0\\x80")", R"(\xed\xa0\x80)"},  // surrogate U+D800
      {"\xed\xbf\xbf", R"("\\xed\\xbf\\xbf")", R"(\xed\xbf\xbf)"},  // surrogate U+DFFF
      {"\xed\x9f\xbf", R"("\ud7ff")", same},  // U+D7FF, just below: valid, unassigned
      {"\xf4\x90\x80\x80", R"("\\xf4\\x90\\x80\\x80")", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
      {"\"\xff\\\x01", R"("\"\\xff\\\u0001")", "\"\\xff\\\x01"},
      // The one ambiguity: a valid backslash-x reads back like an invalid
      // byte, though the two texts differ.
      {"\\xff", R"("\\xff")", same},
  };
  for (const auto& row : rows) {
    const std::string wantReadable = row.readable.value_or(row.in);
    SCOPED_TRACE(testing::PrintToString(row.in));
    EXPECT_EQ(jsonString(row.in), row.want);
    EXPECT_EQ(readable(row.in), wantReadable);
    const ordered got = parse(jsonString(row.in));
    ASSERT_TRUE(got.is_string()) << jsonString(row.in);
    EXPECT_EQ(got.get<std::string>(), wantReadable);
    // The rows that read back as themselves are the valid UTF-8 ones by
    // utf8proc's reading too.
    EXPECT_EQ(!row.readable.has_value(), validUTF8(row.in));
  }
}

// Every string of one or two bytes: the output is JSON and UTF-8, readable
// keeps exactly the valid ones, and the parser reads readable(s) back.
TEST(JsonString, AllShortStringsReadBack) {
  for (unsigned n = 0; n < 256 + 256 * 256; ++n) {
    std::string s;
    if (n < 256) {
      s = std::string(1, static_cast<char>(n));
    } else {
      s = {static_cast<char>((n - 256) >> 8), static_cast<char>((n - 256) & 0xFF)};
    }
    const std::string text = jsonString(s);
    ASSERT_TRUE(validUTF8(text)) << testing::PrintToString(s);
    const ordered got = parse(text);
    ASSERT_TRUE(got.is_string()) << testing::PrintToString(s) << " -> " << text;
    ASSERT_EQ(got.get<std::string>(), readable(s)) << testing::PrintToString(s);
    ASSERT_EQ(readable(s) == s, validUTF8(s)) << testing::PrintToString(s);
  }
}

TEST(JsonLine, ANameTwiceIsStoppedInDebugBuilds) {
  jsonObject o;
  field(o, "relay", 1);
  EXPECT_DEBUG_DEATH(field(o, "relay", 2), "appended twice");
}

}  // namespace
}  // namespace vandrik

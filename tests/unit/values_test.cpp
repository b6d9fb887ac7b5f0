/*
 * Checks how option words become integers, booleans and durations, and how durations are printed.
 * Most tests walk a table of words with the value and outcome wanted, and name the current word in
 * any failure message. Integer parsing tells a malformed word from one out of range, while
 * duration parsing reports both as a syntax fault. A rejected integer or duration must also leave
 * the value at zero. The last test joins the two directions by parsing what formatDuration
 * printed.
 */
#include "vandrik/options/values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "faults.h"

namespace vandrik::options {
namespace {

using namespace std::chrono_literals;

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than int64Max, which is why the negative end of the tables reaches one
// step further than the positive end.
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();

using namespace faults;

// Success has a text too, the empty one, so reasonText can be called on any of the three faults.
TEST(ReasonText, IsTheMessageText) {
  EXPECT_EQ(reasonText(valueFault::none), "");
  EXPECT_EQ(reasonText(valueFault::syntax), "parse error");
  EXPECT_EQ(reasonText(valueFault::range), "value out of range");
}

struct signedRow {
  std::string word;
  // Zero in each row that expects a fault.
  int64_t value;
  valueFault fault;
};

TEST(ParseSigned, Table) {
  // The prefix picks the base and underscores add nothing: 0x_25_80 is 2*4096 + 5*256 + 8*16 =
  // 9600. In the overflow rows, twenty nines exceed the range before the x is reached, so the
  // fault is range; 1999999999999999999 still fits, so there the x is met and the fault is syntax.
  const std::vector<signedRow> rows = {
      // Decimal and signs.
      {"0", 0, ok},
      {"+0", 0, ok},
      {"-0", 0, ok},
      {"9600", 9600, ok},
      {"+9600", 9600, ok},
      {"-9600", -9600, ok},
      // Prefixes, either case, letter digits either case.
      {"0x2580", 9600, ok},
      {"0X2580", 9600, ok},
      {"0xfF", 255, ok},
      {"-0x10", -16, ok},
      {"0o17", 15, ok},
      {"0O17", 15, ok},
      {"0b101", 5, ok},
      {"0B101", 5, ok},
      // A leading 0 is octal.
      {"017", 15, ok},
      {"00", 0, ok},
      {"09600", 0, syntax},
      {"08", 0, syntax},
      // Underscores: between digits, after a prefix, after the octal 0.
      {"9_600", 9600, ok},
      {"1_2_3", 123, ok},
      {"0x_25_80", 9600, ok},
      {"0b_1_0_1", 5, ok},
      {"0_17", 15, ok},
      {"_1", 0, syntax},
      {"1_", 0, syntax},
      {"1__0", 0, syntax},
      {"0x25_", 0, syntax},
      {"0x__1", 0, syntax},
      {"-_1", 0, syntax},
      // A prefix needs something after it; alone it is octal 0 and a letter.
      {"0x", 0, syntax},
      {"0b", 0, syntax},
      {"0o", 0, syntax},
      {"0x_", 0, syntax},
      // Digits outside the base and foreign characters.
      {"0b102", 0, syntax},
      {"0o8", 0, syntax},
      {"0xg", 0, syntax},
      {"12a", 0, syntax},
      {"1.0", 0, syntax},
      {"1e3", 0, syntax},
      {"0x-1", 0, syntax},
      // Signs: at most one, and not alone; nothing is trimmed.
      {"", 0, syntax},
      {"+", 0, syntax},
      {"-", 0, syntax},
      {"++1", 0, syntax},
      {"+-1", 0, syntax},
      {" 1", 0, syntax},
      {"1 ", 0, syntax},
      {"\u0663", 0, syntax},  // an Arabic-Indic digit three is no digit here
      // The int64 range, both ends, in two bases.
      {"9223372036854775807", int64Max, ok},
      {"9223372036854775808", 0, range},
      {"-9223372036854775808", int64Min, ok},
      {"-9223372036854775809", 0, range},
      {"0x7fffffffffffffff", int64Max, ok},
      {"-0x8000000000000000", int64Min, ok},
      {"0x8000000000000000", 0, range},
      {"99999999999999999999", 0, range},
      {"-99999999999999999999", 0, range},
      // Overflow is reported at the digit that causes it, before a later
      // bad character or a misplaced underscore is looked at.
      {"99999999999999999999x", 0, range},
      {"99999999999999999999_", 0, range},
      {"_99999999999999999999", 0, range},
      {"1999999999999999999x", 0, syntax},
      {"99999999999999999999_9", 0, range},
  };
  for (const signedRow& row : rows) {
    // Adds the word to any failure reported until the end of this pass through the loop.
    SCOPED_TRACE(row.word);
    const parsed<int64_t> got = parseSigned(row.word);
    EXPECT_EQ(got.fault, row.fault);
    // Checked for failed rows as well: a fault must come with 0, not with the digits read so far
    // or the nearest limit.
    EXPECT_EQ(got.value, row.value);
  }
}

struct unsignedRow {
  std::string word;
  uint64_t value;
  valueFault fault;
};

// The same grammar without signs and with twice the range. 0377 is 3*64 + 7*8 + 7 = 255, and
// 0x1_0000_0000_0000_0000 is 2^64, one past the largest value. 1844674407370955161x has one digit
// fewer than the limit, so it does not overflow and the x decides.
TEST(ParseUnsigned, Table) {
  const std::vector<unsignedRow> rows = {
      {"0", 0, ok},
      {"1", 1, ok},
      {"255", 255, ok},
      {"0x10", 16, ok},
      {"0377", 255, ok},
      {"0b1111_1111", 255, ok},
      {"18446744073709551615", uint64Max, ok},
      {"0xffff_ffff_ffff_ffff", uint64Max, ok},
      {"18446744073709551616", 0, range},
      {"0x1_0000_0000_0000_0000", 0, range},
      // No sign at all, not even for zero.
      {"+1", 0, syntax},
      {"-1", 0, syntax},
      {"-0", 0, syntax},
      {"", 0, syntax},
      {"08", 0, syntax},
      {"1_", 0, syntax},
      {"18446744073709551616x", 0, range},  // overflow comes first
      {"1844674407370955161x", 0, syntax},
  };
  for (const unsignedRow& row : rows) {
    SCOPED_TRACE(row.word);
    const parsed<uint64_t> got = parseUnsigned(row.word);
    EXPECT_EQ(got.fault, row.fault);
    EXPECT_EQ(got.value, row.value);
  }
}

TEST(ParseBool, AcceptsExactlyTheTwelveWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    const parsed<bool> got = parseBool(word);
    EXPECT_TRUE(got.ok());
    EXPECT_TRUE(got.value);
  }
  // ok() is checked beside the value, because false alone would not show that the word was
  // accepted.
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    const parsed<bool> got = parseBool(word);
    EXPECT_TRUE(got.ok());
    EXPECT_FALSE(got.value);
  }
  // Near misses: mixed case, surrounding spaces, and 00 and +1, which parseSigned would take as
  // numbers but which are not among the accepted words.
  for (const char* word : {"", "yes", "no", "on", "off", "tRUE", "truE", "fAlse", "2", "00",
                           " true", "true ", "+1"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parseBool(word).fault, syntax);
  }
}

struct durationRow {
  std::string word;
  int64_t nanoseconds;
  // A plain flag is enough here, since a rejected duration has just one kind of fault.
  bool ok;
};

TEST(ParseDuration, Table) {
  // Groups are summed: 1h1m1s1ms1us1ns is 3661 s plus 1'001'001 ns. Fractions are cut, not
  // rounded: 0.333333333333h is 1'199'999'999'998.8 ns and gives ...998. The largest value splits
  // as 2562047 h + 47 min + 16 s = 9'223'372'036 s, with 854'775'807 ns left over.
  const std::vector<durationRow> rows = {
      // Bare zero, signed or not; other numbers need a unit.
      {"0", 0, true},
      {"+0", 0, true},
      {"-0", 0, true},
      {"0s", 0, true},
      {"1", 0, false},
      {"5", 0, false},
      {"00", 0, false},
      {"-5", 0, false},
      // Every unit, both micro signs.
      {"1ns", 1, true},
      {"1us", 1'000, true},
      {"1\u00b5s", 1'000, true},
      {"1\u03bcs", 1'000, true},
      {"1ms", 1'000'000, true},
      {"1s", 1'000'000'000, true},
      {"1m", 60'000'000'000, true},
      {"1h", 3'600'000'000'000, true},
      // Groups add up, in any order, repeats included.
      {"1m30s", 90'000'000'000, true},
      {"1h2m", 3'720'000'000'000, true},
      {"1s1m", 61'000'000'000, true},
      {"1s1s", 2'000'000'000, true},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001, true},
      // Fractions, exact and truncated to whole nanoseconds.
      {"1.5s", 1'500'000'000, true},
      {"750ms", 750'000'000, true},
      {"10.000000001s", 10'000'000'001, true},
      {"59.999999999s", 59'999'999'999, true},
      {"1.0000000009s", 1'000'000'000, true},
      {"1.99999999999999999999999999s", 1'999'999'999, true},
      {"0.1ns", 0, true},
      {"1.9ns", 1, true},
      {"0.333333333333h", 1'199'999'999'998, true},
      {"1.5h", 5'400'000'000'000, true},
      {"1.s", 1'000'000'000, true},
      {".5s", 500'000'000, true},
      {"0.000000000000000000000000000001s", 0, true},
      {"-1.5s", -1'500'000'000, true},
      {"+1.5s", 1'500'000'000, true},
      // Malformed.
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {".", 0, false},
      {".s", 0, false},
      {"-.s", 0, false},
      {"1.", 0, false},
      {"s", 0, false},
      {"1..5s", 0, false},
      {"1.5.5s", 0, false},
      {"1e3s", 0, false},
      {"1sec", 0, false},
      {"1S", 0, false},
      {"1\u00b5", 0, false},
      {"1\xb5s", 0, false},
      {"1m30", 0, false},
      {"1h-1m", 0, false},
      {"--1s", 0, false},
      {"+-1s", 0, false},
      {" 1s", 0, false},
      {"1s ", 0, false},
      {"1 s", 0, false},
      // The int64 range, both ends; the negative end is one further out.
      {"9223372036854775807ns", int64Max, true},
      {"9223372036854775808ns", 0, false},
      {"-9223372036854775808ns", int64Min, true},
      {"-9223372036854775809ns", 0, false},
      {"2562047h47m16.854775807s", int64Max, true},
      {"2562047h47m16.854775808s", 0, false},
      {"-2562047h47m16.854775808s", int64Min, true},
      {"9223372036.854775807s", int64Max, true},
      {"2562048h", 0, false},
      {"100000000000000000000ns", 0, false},
      // Two groups of 2^63 sum to 2^64, which must not wrap to zero.
      {"-9223372036854775808ns9223372036854775808ns", 0, false},
  };
  for (const durationRow& row : rows) {
    SCOPED_TRACE(row.word);
    const parsed<duration> got = parseDuration(row.word);
    EXPECT_EQ(got.ok(), row.ok);
    EXPECT_EQ(got.value.count(), row.nanoseconds);
    if (!row.ok) {
      // Holds for the out-of-range rows too, such as 2562048h, where the integer parsers would say
      // range.
      EXPECT_EQ(got.fault, syntax);
    }
  }
}

struct formatRow {
  int64_t nanoseconds;
  std::string text;
};

TEST(FormatDuration, Table) {
  // Below one second a single unit is used, the largest that gives at least 1: 999'999 ns stays in
  // microseconds, 1'000'000 ns becomes 1ms. From one second on, the larger units are split off and
  // zero fields after them are kept, so 3601.5 s prints as 1h0m1.5s. Trailing zeros of a fraction
  // are dropped.
  const std::vector<formatRow> rows = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {750'000'000, "750ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {1'500'000'000, "1.5s"},
      {5'000'000'000, "5s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'601'500'000'000, "1h0m1.5s"},
      {3'723'000'000'004, "1h2m3.000000004s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\u00b5s"},
      {-1'500'000'000, "-1.5s"},
      {-60'000'000'000, "-1m0s"},
      {int64Max, "2562047h47m16.854775807s"},
      {int64Min, "-2562047h47m16.854775808s"},
  };
  for (const formatRow& row : rows) {
    SCOPED_TRACE(row.nanoseconds);
    // The int64Min row needs care in formatDuration: its magnitude, 2^63, does not fit in an
    // int64, so simply negating the count would overflow.
    EXPECT_EQ(formatDuration(duration{row.nanoseconds}), row.text);
  }
}

// The printed form is itself a valid flag value for the same duration.
TEST(FormatDuration, ParsesBackToTheSameDuration) {
  // The values cover each printed unit, both signs and both ends of the range. The braces give
  // every element the type int64_t, as the list must have a single element type.
  for (const int64_t n : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1'001}, int64_t{123'456},
                          int64_t{1'234'567}, int64_t{999'999'999}, int64_t{59'999'999'999},
                          int64_t{3'723'000'000'004}, int64_t{-987'654'321'012}, int64Max,
                          int64Min, int64Min + 1}) {
    SCOPED_TRACE(n);
    // 1'001 ns, for example, prints as 1.001 with the micro sign, so the parser has to accept that
    // sign and restore the fraction exactly.
    const parsed<duration> back = parseDuration(formatDuration(duration{n}));
    EXPECT_TRUE(back.ok());
    EXPECT_EQ(back.value.count(), n);
  }
}

}  // namespace
}  // namespace vandrik::options

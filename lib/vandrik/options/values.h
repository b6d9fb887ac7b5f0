// Flag values: the text forms the command line accepts for integers,
// booleans and durations, and the printed form of a duration.
//
// Every parser takes the whole word (no blanks are trimmed) and returns the
// value or the fault that rejects it; the fault's reasonText is what the
// flag parser's messages show. Nothing here allocates state or prints.
//
// Integers: optional sign (signed only), then a base prefix 0x/0X, 0o/0O,
// 0b/0B (only with at least one character after it), else a leading 0 for
// octal, else decimal. Underscores may separate digits or follow a prefix,
// never first, last or doubled. A word that is malformed anywhere is a
// syntax fault even when its digits also overflow; only a well-formed
// number whose magnitude does not fit is a range fault.
//
// Durations: optional sign, then groups of <number>[.<fraction>]<unit>
// (ns, us, µs, μs, ms, s, m, h) that add up, or a bare "0". Fractions are
// computed exactly and truncated to whole nanoseconds. The full int64 range
// is accepted, down to -9223372036854775808ns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandrik::options {

// A signed 64-bit count of nanoseconds.
using duration = std::chrono::nanoseconds;

enum class valueFault {
  none,
  syntax,  // "parse error"
  range,   // "value out of range"
};

// The reason a flag message shows for a fault; empty for none.
std::string_view reasonText(valueFault fault);

// A parsed value, or the fault that rejected the word (value is then zero).
template <typename T>
struct parsed {
  T value{};
  valueFault fault = valueFault::none;

  bool ok() const { return fault == valueFault::none; }
};

parsed<int64_t> parseSigned(std::string_view word);
parsed<uint64_t> parseUnsigned(std::string_view word);
// 1 t T TRUE true True / 0 f F FALSE false False.
parsed<bool> parseBool(std::string_view word);
// Faults are always syntax faults, overflow included.
parsed<duration> parseDuration(std::string_view word);

// 0s, 999ns, 1.5µs, 750ms, 1.5s, 1m0s, 1h2m3.5s; negative with a leading
// "-". The result parses back to the same duration.
std::string formatDuration(duration d);

}  // namespace vandrik::options

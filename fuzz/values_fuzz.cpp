// Integer and duration words, and the printed form of a duration.
//
// Input: one word. Properties: the signed parse follows from the unsigned
// parse of the same digits (same fault, or the value with its sign); a
// plain decimal word agrees with std::from_chars; an accepted integer reads
// back from its decimal and hex forms; an accepted duration prints as text
// that parses back to it, and with a minus sign in front parses to its
// negation. The first eight bytes, as any int64 count of nanoseconds, also
// print and parse back.
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "require.h"
#include "vandrik/options/values.h"

namespace {

using vandrik::fuzz::require;
using namespace vandrik::options;

constexpr uint64_t int64MinMagnitude = uint64_t{1} << 63;

void integers(std::string_view word) {
  const parsed<uint64_t> u = parseUnsigned(word);
  if (u.ok()) {
    require(parseUnsigned(fmt::format("{}", u.value)).value == u.value, "decimal read-back");
    require(parseUnsigned(fmt::format("0x{:x}", u.value)).value == u.value, "hex read-back");
  }

  // Plain decimal digits without a leading zero: std::from_chars is the oracle.
  const bool plainDecimal = !word.empty() && word[0] >= '1' && word[0] <= '9' &&
                            word.find_first_not_of("0123456789") == std::string_view::npos;
  if (plainDecimal) {
    uint64_t want = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), want);
    require(end == word.data() + word.size(), "from_chars stopped early");
    if (ec == std::errc::result_out_of_range) {
      require(u.fault == valueFault::range, "overflow not reported as a range fault");
    } else {
      require(u.ok() && u.value == want, "decimal value differs from from_chars");
    }
  }

  // parseSigned is a sign, then what parseUnsigned reads.
  const bool negative = !word.empty() && word[0] == '-';
  const std::string_view digits =
      !word.empty() && (word[0] == '-' || word[0] == '+') ? word.substr(1) : word;
  const parsed<uint64_t> m = digits.size() == word.size() ? u : parseUnsigned(digits);
  const parsed<int64_t> s = parseSigned(word);
  if (!m.ok()) {
    require(s.fault == m.fault, "signed and unsigned faults differ");
  } else if (m.value > (negative ? int64MinMagnitude : int64MinMagnitude - 1)) {
    require(s.fault == valueFault::range, "signed overflow not a range fault");
  } else {
    require(s.ok(), "signed parse refused a magnitude in range");
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(s.value)
                                        : static_cast<uint64_t>(s.value);
    require(magnitude == m.value && (s.value < 0) == (negative && m.value != 0),
            "signed value differs from sign and magnitude");
  }
}

void roundTrip(duration d) {
  const std::string text = formatDuration(d);
  const parsed<duration> back = parseDuration(text);
  require(back.ok() && back.value == d, "formatDuration does not parse back: " + text);
}

void durations(std::string_view word) {
  const parsed<duration> d = parseDuration(word);
  require(d.ok() || d.fault == valueFault::syntax, "a duration fault other than syntax");
  require(d.ok() || d.value == duration{0}, "a refused duration with a value");
  if (!d.ok()) return;
  roundTrip(d.value);
  if (word.empty() || word[0] == '-' || word[0] == '+') return;
  std::string minus = "-";
  minus += word;
  const parsed<duration> negated = parseDuration(minus);
  require(negated.ok() && negated.value == -d.value, "a minus sign does not negate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view word = vandrik::fuzz::bytesOf(data, size);
  integers(word);
  durations(word);
  const parsed<bool> b = parseBool(word);
  require(b.ok() == (word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" ||
                     word == "True" || word == "0" || word == "f" || word == "F" ||
                     word == "FALSE" || word == "false" || word == "False"),
          "boolean words");
  if (size >= 8) {
    int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    roundTrip(duration{count});
  }
  return 0;
}

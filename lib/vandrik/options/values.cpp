#include "values.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace vandrik::options {
namespace {

constexpr uint64_t uint64Max = std::numeric_limits<uint64_t>::max();
// Largest magnitude of an int64: that of its most negative value.
constexpr uint64_t int64MinMagnitude = uint64_t{1} << 63;
constexpr uint64_t int64MaxMagnitude = int64MinMagnitude - 1;

// Value of a digit in bases up to 36, or -1; letters in either case.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// The unsigned body of an integer word: prefix, digits, underscores.
// As in Go's strconv, digits are checked as they come and overflow is
// reported at the digit that causes it, while misplaced underscores are
// judged only once the whole word has been read: "99999999999999999999x"
// and "_99999999999999999999" are range faults, "1_" a syntax fault.
parsed<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return {0, valueFault::syntax};

  unsigned base = 10;
  // An underscore may follow a digit or a prefix: the leading 0 of an
  // octal word counts as a digit, and a prefix as one.
  bool underscoreAllowed = false;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? s[1] : '\0';
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
    underscoreAllowed = true;
  }

  uint64_t n = 0;
  bool misplacedUnderscore = false;
  bool lastWasUnderscore = false;
  for (const char c : s) {
    if (c == '_') {
      if (!underscoreAllowed) misplacedUnderscore = true;
      underscoreAllowed = false, lastWasUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return {0, valueFault::syntax};
    underscoreAllowed = true, lastWasUnderscore = false;
    if (n > (uint64Max - static_cast<uint64_t>(d)) / base) return {0, valueFault::range};
    n = n * base + static_cast<uint64_t>(d);
  }
  if (misplacedUnderscore || lastWasUnderscore) return {0, valueFault::syntax};
  return {n, valueFault::none};
}

struct unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr unit units[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // µs, micro sign
    {"\u03bcs", 1'000},  // μs, Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// floor(0.<digits> × scale), exactly. From the last digit to the first,
// q = floor((digit × scale + q) / 10); taking the floor at each step gives
// the same result as the exact sum, and nothing exceeds 10 × scale.
uint64_t fractionOf(std::string_view digits, uint64_t scale) {
  uint64_t q = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    q = (static_cast<uint64_t>(*it - '0') * scale + q) / 10;
  }
  return q;
}

// "whole[.frac]" of v / 10^decimals, trailing zeros of frac dropped.
std::string decimal(uint64_t v, int decimals) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  if (const uint64_t frac = v % scale; frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, decimals);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string_view reasonText(valueFault fault) {
  switch (fault) {
    case valueFault::none: return "";
    case valueFault::syntax: return "parse error";
    case valueFault::range: return "value out of range";
  }
  return "";
}

parsed<int64_t> parseSigned(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  const parsed<uint64_t> m = parseMagnitude(word);
  if (!m.ok()) return {0, m.fault};
  if (m.value > (negative ? int64MinMagnitude : int64MaxMagnitude)) return {0, valueFault::range};
  if (!negative) return {static_cast<int64_t>(m.value), valueFault::none};
  // Negate in unsigned arithmetic: the most negative value has no positive twin.
  return {static_cast<int64_t>(0 - m.value), valueFault::none};
}

parsed<uint64_t> parseUnsigned(std::string_view word) {
  // A sign is just a character that is not a digit here.
  return parseMagnitude(word);
}

parsed<bool> parseBool(std::string_view word) {
  for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == t) return {true, valueFault::none};
  }
  for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return {false, valueFault::none};
  }
  return {false, valueFault::syntax};
}

parsed<duration> parseDuration(std::string_view s) {
  constexpr parsed<duration> bad{duration{0}, valueFault::syntax};

  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {duration{0}, valueFault::none};
  if (s.empty()) return bad;

  // The magnitude may reach 2^63 so that the most negative value parses;
  // a positive total is checked against 2^63 - 1 at the end.
  constexpr uint64_t limit = int64MinMagnitude;
  uint64_t total = 0;
  while (!s.empty()) {
    // Whole part: digits, possibly none.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDecimalDigit(s[i]); ++i) {
      const auto d = static_cast<uint64_t>(s[i] - '0');
      if (whole > (limit - d) / 10) return bad;
      whole = whole * 10 + d;
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: a point and digits, possibly none.
    std::string_view fraction;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && isDecimalDigit(s[j])) ++j;
      fraction = s.substr(0, j);
      s.remove_prefix(j);
    }
    // Digits on at least one side of the point (".s" and "s" are bad).
    if (!hasWhole && fraction.empty()) return bad;

    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDecimalDigit(s[k])) ++k;
    const std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t scale = 0;
    for (const unit& u : units) {
      if (u.name == unitName) scale = u.nanoseconds;
    }
    if (scale == 0) return bad;  // missing or unknown unit

    if (whole > limit / scale) return bad;
    // whole × scale ≤ 2^63 and the fraction is below scale: no wrap.
    const uint64_t group = whole * scale + fractionOf(fraction, scale);
    if (group > limit - total) return bad;
    total += group;
  }

  if (negative) return {duration{static_cast<int64_t>(0 - total)}, valueFault::none};
  if (total > int64MaxMagnitude) return bad;
  return {duration{static_cast<int64_t>(total)}, valueFault::none};
}

std::string formatDuration(duration d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Magnitude in unsigned arithmetic, so the most negative value is safe.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  std::string out = negative ? "-" : "";
  if (u < 1'000) {
    out += fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    out += decimal(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out += decimal(u, 6) + "ms";
  } else {
    constexpr uint64_t minute = 60'000'000'000;
    const uint64_t minutes = u / minute;
    const uint64_t hours = minutes / 60;
    if (hours > 0) out += fmt::format("{}h", hours);
    if (minutes > 0) out += fmt::format("{}m", minutes % 60);
    out += decimal(u % minute, 9) + "s";
  }
  return out;
}

}  // namespace vandrik::options

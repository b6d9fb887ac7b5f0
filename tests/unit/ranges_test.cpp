#include "vandrik/options/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults.h"

namespace vandrik::options {
namespace {

using namespace faults;

struct item {
  std::string text;
  valueFault fault;
  uint64_t first;
  uint64_t last;

  bool operator==(const item&) const = default;
};

void PrintTo(const item& i, std::ostream* os) {
  *os << '"' << i.text << "\" fault " << static_cast<int>(i.fault) << ' ' << i.first << '-' << i.last;
}

// Each list's items: its numbers in the syntax of every integer flag, the
// first dash the range's, a fault where the item is neither N nor FIRST-LAST.
TEST(SplitRanges, Table) {
  const struct {
    std::string list;
    std::vector<item> items;
  } rows[] = {
      {"17", {{"17", ok, 17, 17}}},
      {"1,5,10-20", {{"1", ok, 1, 1}, {"5", ok, 5, 5}, {"10-20", ok, 10, 20}}},
      // Every base of the flags, a leading 0 octal, underscores.
      {"0x11", {{"0x11", ok, 17, 17}}},
      {"0X1f", {{"0X1f", ok, 31, 31}}},
      {"017", {{"017", ok, 15, 15}}},
      {"0o17,0b10001", {{"0o17", ok, 15, 15}, {"0b10001", ok, 17, 17}}},
      {"0x10-0x12", {{"0x10-0x12", ok, 16, 18}}},
      {"010-0x10", {{"010-0x10", ok, 8, 16}}},
      {"1_000", {{"1_000", ok, 1000, 1000}}},
      {"0", {{"0", ok, 0, 0}}},
      {"00", {{"00", ok, 0, 0}}},
      // The order as written; a range downwards is the caller's to refuse.
      {"20-10", {{"20-10", ok, 20, 10}}},
      {"18446744073709551615", {{"18446744073709551615", ok, UINT64_MAX, UINT64_MAX}}},
      // Malformed numbers, as the flags refuse them.
      {"08", {{"08", syntax, 0, 0}}},
      {"0x", {{"0x", syntax, 0, 0}}},
      {"1_", {{"1_", syntax, 0, 0}}},
      {"+3", {{"+3", syntax, 0, 0}}},
      {" 3", {{" 3", syntax, 0, 0}}},
      {"a", {{"a", syntax, 0, 0}}},
      {"18446744073709551616", {{"18446744073709551616", range, 0, 0}}},
      // Malformed items: no sign, one dash, a number on both sides.
      {"-3", {{"-3", syntax, 0, 0}}},
      {"3-", {{"3-", syntax, 0, 0}}},
      {"1-2-3", {{"1-2-3", syntax, 0, 0}}},
      {"1-99999999999999999999", {{"1-99999999999999999999", range, 0, 0}}},
      {"x-99999999999999999999", {{"x-99999999999999999999", syntax, 0, 0}}},
      // Empty items, each place between commas one.
      {"", {{"", syntax, 0, 0}}},
      {"1,,2", {{"1", ok, 1, 1}, {"", syntax, 0, 0}, {"2", ok, 2, 2}}},
      {"1,", {{"1", ok, 1, 1}, {"", syntax, 0, 0}}},
      {",", {{"", syntax, 0, 0}, {"", syntax, 0, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list);
    std::vector<item> got;
    for (const rangeItem& r : splitRanges(row.list)) {
      got.push_back({std::string(r.text), r.fault, r.first, r.last});
    }
    EXPECT_EQ(got, row.items);
  }
}

}  // namespace
}  // namespace vandrik::options

// Lists of numbers as flags write them: "1-247", "1,5,10-20", "0x11,0x20-0x2f".
// The one reader of every such list (the tool's -addresses, the gateway's
// -units, the simulator's -address), so that a number in a list is written
// as any integer flag's value (values.h): 17, 0x11, 021 and 0b10001 are
// one number, and 017 is 15. The form only: what the numbers may be,
// whether one may be listed twice, and how a fault is told, is the flag's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vandrik/options/values.h"

namespace vandrik::options {

// One item of a list: a number (first == last) or FIRST-LAST, as written.
// An unsigned number has no sign, so the first dash is the range's. `fault`
// says why the item is neither: a syntax fault for a malformed item or
// number, a range fault for a number beyond 64 bits; the first number's
// fault before the second's.
struct rangeItem {
  std::string_view text;
  valueFault fault = valueFault::none;
  uint64_t first = 0;
  uint64_t last = 0;

  bool ok() const { return fault == valueFault::none; }
};

// The items between the commas, in order; an empty text is one empty
// item, and so is the place between two commas.
std::vector<rangeItem> splitRanges(std::string_view list);

}  // namespace vandrik::options

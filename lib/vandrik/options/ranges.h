// Lists of numbers as flags write them: "1-247", "1,5,10-20". The form
// only: what the numbers may be, and how a fault is told, is the flag's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vandrik::options {

// One item of a list: a number (first == last) or FIRST-LAST, as written.
// `number` is false when the item is neither: decimal numbers of at most
// three digits (a unit address's), around at most one dash.
struct rangeItem {
  std::string_view text;
  bool number = false;
  uint64_t first = 0;
  uint64_t last = 0;
};

// The items between the commas, in order; an empty text is one empty
// item, and so is the place between two commas.
std::vector<rangeItem> splitRanges(std::string_view list);

}  // namespace vandrik::options

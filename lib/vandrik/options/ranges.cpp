/*
 * Cuts a list at its commas and reads each piece as a number or a range; a fault stays in its own
 * item, so later items are still read.
 */
#include "ranges.h"

#include <algorithm>

namespace vandrik::options {

namespace {

// The item's numbers, in the flags' own syntax.
void readItem(rangeItem& item) {
  const size_t dash = item.text.find('-');
  // Without a dash the length is npos, and substr takes the whole item.
  const parsed<uint64_t> first = parseUnsigned(item.text.substr(0, dash));
  if (!first.ok()) {
    item.fault = first.fault;
    return;
  }
  if (dash == std::string_view::npos) {
    item.first = item.last = first.value;
    return;
  }
  // "1-2-3" leaves "2-3" here, a syntax fault: a dash is no digit.
  const parsed<uint64_t> last = parseUnsigned(item.text.substr(dash + 1));
  if (!last.ok()) {
    item.fault = last.fault;
    return;
  }
  item.first = first.value;
  item.last = last.value;
}

}  // namespace

std::vector<rangeItem> splitRanges(std::string_view list) {
  std::vector<rangeItem> out;
  size_t start = 0;
  // With <=, "1," still gives its empty last item: start is then 2, the list's size.
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    rangeItem item;
    item.text = list.substr(start, comma - start);
    readItem(item);
    out.push_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace vandrik::options

#include "ranges.h"

#include <algorithm>
#include <charconv>

namespace vandrik::options {

namespace {

bool listNumber(std::string_view word, uint64_t& out) {
  if (word.empty() || word.size() > 3) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc{} && end == word.data() + word.size();
}

}  // namespace

std::vector<rangeItem> splitRanges(std::string_view list) {
  std::vector<rangeItem> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    rangeItem item;
    item.text = list.substr(start, comma - start);
    const size_t dash = item.text.find('-');
    item.number = dash == std::string_view::npos
                      ? listNumber(item.text, item.first) && (item.last = item.first, true)
                      : listNumber(item.text.substr(0, dash), item.first) &&
                            listNumber(item.text.substr(dash + 1), item.last);
    out.push_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace vandrik::options

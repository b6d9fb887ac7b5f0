// Text that the programs wrote, cut into lines.
#pragma once

#include <string>
#include <vector>

namespace vandrik::support {

// The lines that end with a line feed, without it; an unfinished last line
// is left out.
inline std::vector<std::string> completeLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

}  // namespace vandrik::support

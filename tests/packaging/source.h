// The tree's own files, which the packaging tests read: the pages, the
// READMEs, the unit.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vandrik::packaging {

inline const std::filesystem::path sourceDir = VANDRIK_SOURCE_DIR;

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` with every `from` replaced by `to`.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace vandrik::packaging

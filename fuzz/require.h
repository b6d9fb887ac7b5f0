// What the fuzz targets share: the property check, and the words of a
// command line cut out of the fuzzer's bytes.
//
// A property that does not hold aborts with its reason; libFuzzer (and the
// replay driver of the ordinary builds) report that as a finding, with the
// input that caused it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vandrik::fuzz {

inline void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Words separated by NUL bytes, as the kernel hands argv over: a word can
// hold anything else.
inline std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  for (;;) {
    const size_t nul = text.find('\0');
    words.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return words;
    text.remove_prefix(nul + 1);
  }
}

}  // namespace vandrik::fuzz

// utf8: strict UTF-8 decoding, and which characters print: what quote and
// json agree on, so that a byte one of them shows as invalid is invalid to
// the other too.
#pragma once

#include <cstddef>
#include <string_view>

namespace vandrik {

struct decodedRune {
  char32_t rune = 0;
  size_t width = 0;  // 0 means: the byte at the front is not valid UTF-8
};

// The character at the front of s (which must not be empty). Strict:
// overlong forms, surrogates (ED A0..BF ..), values past U+10FFFF and
// truncated sequences are invalid, the first byte alone.
decodedRune decodeRune(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space; not
// controls, format characters, other spaces, separators, private use or
// unassigned code points.
bool printableRune(char32_t r);

}  // namespace vandrik

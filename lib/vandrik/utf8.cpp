/*
 * Decodes the one UTF-8 character at the front of a string, its first byte settling the length and
 * the bounds of the second, and tells by utf8proc's general category whether a code point prints.
 */
#include "utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace vandrik {

decodedRune decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F;
    // E0 80 80 would be an overlong form, so the second byte starts at A0 here; after ED it stops
    // at 9F, as ED A0 would begin a surrogate.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (s.size() < need + 1) return {0, 0};
  for (size_t i = 1; i <= need; ++i) {
    const uint8_t c = b(i);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {0, 0};
    // Each later byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  return {r, need + 1};
}

bool printableRune(char32_t r) {
  // The space has a separator category, which the switch turns down, so it is let through first.
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace vandrik

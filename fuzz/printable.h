// What prints outside ASCII, as the fuzz targets judge it: by utf8proc's
// categories, written here apart from the library's own test (utf8.h), so
// that a target checks the writers against a reading that is not theirs.
#pragma once

#include <utf8proc.h>

namespace vandrik::fuzz {

// Letters, marks, numbers, punctuation and symbols; not unassigned,
// control, format, surrogate or private-use characters, nor any space or
// separator.
inline bool printableBeyondASCII(utf8proc_int32_t r) {
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace vandrik::fuzz

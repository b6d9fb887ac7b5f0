/*
 * Makes error values from errno numbers through strerror, with or without a prefix.
 */
#include "syserror.h"

#include <cctype>
#include <cstring>
#include <string>

namespace vandrik::os {

error systemError(int errnum) {
  std::string text = std::strerror(errnum);
  // tolower is undefined for negative char values, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return newError(std::move(text));
}

error systemError(std::string_view what, int errnum) {
  return errorf("{}: {}", what, std::strerror(errnum));
}

}  // namespace vandrik::os

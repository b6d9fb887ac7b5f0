#include "print.h"

namespace vandrik {

void writeText(std::FILE* out, std::string_view text) {
  // stdout is unbuffered, so this is one write(2); the flush matters only
  // for a buffered stream a caller may pass.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

}  // namespace vandrik

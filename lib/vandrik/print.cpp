#include "print.h"

#include <cerrno>

#include "vandrik/os/syserror.h"

namespace vandrik {

void writeText(std::FILE* out, std::string_view text) {
  // stdout is unbuffered, so this is one write(2); the flush matters only
  // for a buffered stream a caller may pass.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

void writeText(reportStream& report, std::string_view text) {
  errno = 0;
  const bool whole = std::fwrite(text.data(), 1, text.size(), report.out) == text.size();
  // Nothing is left to flush on an unbuffered stream: no system call.
  const bool flushed = std::fflush(report.out) == 0;
  if (whole && flushed) return;
  // A stream of a caller's own may fail without saying why.
  const int e = errno != 0 ? errno : EIO;
  if (e == EPIPE || report.failed) return;
  report.failed = errorf("write standard output: {}", wrap(os::systemError(e)));
}

}  // namespace vandrik

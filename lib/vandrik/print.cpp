#include "print.h"

#include <cerrno>

#include "vandrik/os/syserror.h"
#include "vandrik/os/write.h"

namespace vandrik {

namespace {

// Writes text to out and flushes it: 0, or the error number of the failure
// (EIO for a stream of a caller's own that fails without saying why).
int writeWhole(std::FILE* out, std::string_view text) {
  errno = 0;
  // stdout is unbuffered, so this is one write(2); the flush matters only
  // for a buffered stream a caller may pass, and costs no system call
  // otherwise.
  const bool whole = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool flushed = std::fflush(out) == 0;
  if (whole && flushed) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace

void writeText(std::FILE* out, std::string_view text) { (void)writeWhole(out, text); }

void writeText(reportStream& report, std::string_view text) {
  if (report.cancelled && !os::roomNow(fileno(report.out))) return;
  const int e = writeWhole(report.out, text);
  if (e == 0 || e == EPIPE || report.failed) return;
  report.failed =
      withKind(errorf("write standard output: {}", wrap(os::systemError(e))), errorKind::output);
}

}  // namespace vandrik

/*
 * Creates or empties the transcript file and appends lines to it; with no file open, writing a
 * line does nothing, so callers need no check.
 */
#include "transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vandrik/os/syserror.h"

namespace vandrik::sim {

error openTranscript(const std::string& path, transcript& out) {
  out.file.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!out.file) return os::systemError("open transcript " + path, errno);
  return {};
}

void writeLine(const transcript& t, std::string_view line) {
  if (!t.file) return;
  std::string text(line);
  text += '\n';
  size_t done = 0;
  // One write may take only part of the text, so the loop resumes at the first unwritten byte.
  while (done < text.size()) {
    const ssize_t n = write(t.file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses lines; it must not stop the module
    done += static_cast<size_t>(n);
  }
}

}  // namespace vandrik::sim

// A regular file of the test's own, for a path that opens but is no
// terminal. Not /dev/null: an open of a serial port takes an advisory
// lock on the device, and tests running side by side would find
// /dev/null locked by each other ("Serial port busy").
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace vandrik::support {

struct scratchFile {
  std::string path;  // empty when it could not be made

  scratchFile() {
    char name[] = "/tmp/vandrik-not-a-tty-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    path = name;
  }
  scratchFile(const scratchFile&) = delete;
  scratchFile& operator=(const scratchFile&) = delete;
  ~scratchFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace vandrik::support

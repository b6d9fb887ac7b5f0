// A pseudo-terminal made by the test itself: the test holds the master as
// the far end of the line, and the slave's path is the device to open. The
// master is raw (no line editing turns 0x03 or 0x0A into something else)
// and the slave open to every user, for tests that run as another.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace vandrik::support {

struct pty {
  int master = -1;
  std::string slavePath;  // empty when the pty could not be made

  pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    slavePath = ptsname(master);
    chmod(slavePath.c_str(), 0666);
  }
  pty(const pty&) = delete;
  pty& operator=(const pty&) = delete;
  ~pty() { closeMaster(); }
  void closeMaster() {
    if (master >= 0) close(master);
    master = -1;
  }
};

}  // namespace vandrik::support

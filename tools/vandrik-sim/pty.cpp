#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "vandrik/os/syserror.h"

namespace vandrik::sim {

using os::systemError;

error openPty(pty& out) {
  // O_CLOEXEC: a child that inherited the master would keep it open, and the
  // line would never hang up.
  os::uniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return systemError("posix_openpt", errno);
  if (grantpt(master.get()) != 0) return systemError("grantpt", errno);
  if (unlockpt(master.get()) != 0) return systemError("unlockpt", errno);
  std::array<char, 128> name{};
  if (ptsname_r(master.get(), name.data(), name.size()) != 0) return systemError("ptsname", errno);

  // Raw at once: a cooked line would take 0x03 for Ctrl-C, turn 0x0A into
  // 0D 0A and echo the replies back at us.
  struct termios t {};
  if (tcgetattr(master.get(), &t) != 0) return systemError("tcgetattr", errno);
  cfmakeraw(&t);
  if (tcsetattr(master.get(), TCSANOW, &t) != 0) return systemError("tcsetattr", errno);

  os::uniqueFd slave(open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return systemError(fmt::format("open {}", name.data()), errno);
  // devpts creates the slave 0600 (or 0620): others could not open it.
  if (chmod(name.data(), 0666) != 0) return systemError(fmt::format("chmod {}", name.data()), errno);

  // Non-blocking: a reply nobody reads must not freeze the event loop.
  const int flags = fcntl(master.get(), F_GETFL);
  if (flags < 0 || fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return systemError("fcntl O_NONBLOCK", errno);
  }

  out.master = std::move(master);
  out.slave = std::move(slave);
  out.slavePath = name.data();
  return {};
}

error publishLink(const std::string& target, const std::string& link) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return errorf("{} exists and is not a symlink; not replacing it", link);
  }
  // Made under a temporary name and renamed over the old link, so the path
  // never names a half-made or missing link once it existed.
  const std::string temporary = fmt::format("{}.{}.tmp", link, getpid());
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    return systemError(fmt::format("symlink {}", temporary), errno);
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    error err = systemError(fmt::format("rename {} to {}", temporary, link), errno);
    unlink(temporary.c_str());
    return err;
  }
  return {};
}

void withdrawLink(const std::string& target, const std::string& link) {
  std::array<char, 4096> points{};
  const ssize_t n = readlink(link.c_str(), points.data(), points.size() - 1);
  if (n < 0 || std::string(points.data(), static_cast<size_t>(n)) != target) return;
  unlink(link.c_str());
}

}  // namespace vandrik::sim

// Only <asm/termbits.h> here: it redefines struct termios of <termios.h>.
#include "termios2.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstddef>
#include <sys/ioctl.h>

namespace vandrik::os {

static_assert(sizeof lineFlags::c_cc == NCCS, "the kernel's control characters");

int readLine(int fd, lineFlags& flags) {
  struct termios t {};
  if (ioctl(fd, TCGETS, &t) != 0) return errno;
  copyLine(t, flags);
  return 0;
}

int applyLine(int fd, const lineFlags& flags) {
  struct termios t {};
  copyLine(flags, t);
  return ioctl(fd, TCSETS, &t) == 0 ? 0 : errno;
}

uint32_t withoutSpeedFields(uint32_t c_cflag) { return c_cflag & ~(CBAUD | CIBAUD); }

int applyLineWithCustomSpeed(int fd, const lineFlags& flags, uint32_t baud) {
  struct termios2 t {};
  copyLine(flags, t);
  // Both speed fields: a stale CIBAUD would leave the input speed at
  // whatever rate the line had before.
  t.c_cflag = withoutSpeedFields(t.c_cflag) | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int readSpeeds(int fd, uint32_t& input, uint32_t& output) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  input = t.c_ispeed;
  output = t.c_ospeed;
  return 0;
}

int readSpeed(int fd, uint32_t& baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  baud = t.c_ospeed;
  return 0;
}

}  // namespace vandrik::os

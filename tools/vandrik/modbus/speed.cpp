// Only <asm/termbits.h> here: it redefines struct termios of <termios.h>.
#include "speed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstddef>
#include <sys/ioctl.h>

namespace vandrik::modbus {

static_assert(sizeof(lineFlags::cc) == NCCS, "the kernel's control characters");

namespace {

// Copies everything but the speed fields, which only termios2 has.
template <typename kernelTermios>
void copyTo(const lineFlags& flags, kernelTermios& t) {
  t.c_iflag = flags.iflag;
  t.c_oflag = flags.oflag;
  t.c_cflag = flags.cflag;
  t.c_lflag = flags.lflag;
  t.c_line = flags.line;
  for (std::size_t i = 0; i < NCCS; ++i) t.c_cc[i] = flags.cc[i];
}

}  // namespace

int readLine(int fd, lineFlags& flags) {
  struct termios t {};
  if (ioctl(fd, TCGETS, &t) != 0) return errno;
  flags.iflag = t.c_iflag;
  flags.oflag = t.c_oflag;
  flags.cflag = t.c_cflag;
  flags.lflag = t.c_lflag;
  flags.line = t.c_line;
  for (std::size_t i = 0; i < NCCS; ++i) flags.cc[i] = t.c_cc[i];
  return 0;
}

int applyLine(int fd, const lineFlags& flags) {
  struct termios t {};
  copyTo(flags, t);
  return ioctl(fd, TCSETS, &t) == 0 ? 0 : errno;
}

int applyLineWithCustomSpeed(int fd, const lineFlags& flags, uint32_t baud) {
  struct termios2 t {};
  copyTo(flags, t);
  // Clear both speed fields: a stale CIBAUD would leave the input speed
  // at whatever rate the line had before.
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int readSpeed(int fd, uint32_t& baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  baud = t.c_ospeed;
  return 0;
}

int readInputSpeed(int fd, uint32_t& baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  baud = t.c_ispeed;
  return 0;
}

}  // namespace vandrik::modbus

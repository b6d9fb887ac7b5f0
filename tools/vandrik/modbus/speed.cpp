// Only <asm/termbits.h> here: it redefines struct termios of <termios.h>.
#include "speed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace vandrik::modbus {

int setCustomSpeed(int fd, uint32_t baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  // Clear both speed fields: a stale CIBAUD would leave the input speed
  // at whatever rate the line had before.
  t.c_cflag &= ~(CBAUD | CIBAUD);
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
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

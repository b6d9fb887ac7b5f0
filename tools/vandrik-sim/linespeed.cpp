/*
 * Fetches both line rates with one ioctl and reduces them to one.
 */
#include "linespeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vandrik::sim {

lineSpeeds readLineSpeeds(int fd) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return {};
  return {t.c_ispeed, t.c_ospeed};
}

uint32_t commonSpeed(lineSpeeds speeds) {
  // The two zeros of a failed read match, giving 0 too.
  return speeds.input == speeds.output ? speeds.output : 0;
}

}  // namespace vandrik::sim

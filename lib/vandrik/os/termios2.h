// The kernel's own terminal calls. Its termios2 interface is the only way
// to set a rate that has no B-constant, and its header cannot share a
// translation unit with <termios.h>; this file keeps it apart behind plain
// calls. Each call here is one ioctl: glibc's tcgetattr and tcsetattr add
// more, and on a USB adapter a settings call is a control request to the
// chip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vandrik::os {

// The settings a terminal holds besides the speed fields of termios2: the
// four flag words (speed bits included), the line discipline and the
// control characters the kernel knows (its NCCS). The values are those of
// <termios.h>; the names those of every termios struct, so that one copy
// serves them all.
struct lineFlags {
  uint32_t c_iflag = 0, c_oflag = 0, c_cflag = 0, c_lflag = 0;
  uint8_t c_line = 0;
  uint8_t c_cc[19] = {};

  bool operator==(const lineFlags&) const = default;
};

// Copies the fields of lineFlags between it and a termios struct of glibc
// or of the kernel (whose control characters are at least as many).
template <typename from, typename to>
void copyLine(const from& f, to& t) {
  t.c_iflag = f.c_iflag;
  t.c_oflag = f.c_oflag;
  t.c_cflag = f.c_cflag;
  t.c_lflag = f.c_lflag;
  t.c_line = f.c_line;
  for (std::size_t i = 0; i < sizeof lineFlags::c_cc; ++i) t.c_cc[i] = f.c_cc[i];
}

// Each returns 0 or the errno of the failed ioctl.
// Reads the settings (TCGETS).
int readLine(int fd, lineFlags& flags);
// Applies the settings as they are, speed bits included (TCSETS).
int applyLine(int fd, const lineFlags& flags);
// Applies the settings with input and output speed exactly `baud`
// (BOTHER, TCSETS2).
int applyLineWithCustomSpeed(int fd, const lineFlags& flags, uint32_t baud);

// The control flags without their two speed fields (CBAUD, CIBAUD).
uint32_t withoutSpeedFields(uint32_t c_cflag);

// Reads the input and the output speed in bits per second, in one call.
int readSpeeds(int fd, uint32_t& input, uint32_t& output);
// Reads the output speed in bits per second, as the kernel holds it.
int readSpeed(int fd, uint32_t& baud);

}  // namespace vandrik::os

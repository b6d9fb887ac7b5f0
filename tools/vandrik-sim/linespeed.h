// The speed the tool set on the line, read from the pty master.
//
// glibc cannot report custom rates, so this goes through termios2, and
// <asm/termbits.h> clashes with <termios.h>: the only file that includes it
// is linespeed.cpp.
#pragma once

#include <cstdint>

namespace vandrik::sim {

struct lineSpeeds {
  uint32_t input = 0;
  uint32_t output = 0;
};

// Both speeds of the terminal behind fd; zeros when they cannot be read.
lineSpeeds readLineSpeeds(int fd);

// The one speed the line runs at, or 0 when input and output differ: a
// device on such a line could not understand the sender in both directions.
uint32_t commonSpeed(lineSpeeds speeds);

}  // namespace vandrik::sim

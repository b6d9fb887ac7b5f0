// The line settings an attempt applies, as pure functions of the settings
// the device had: termios in, termios out, no I/O. Kept pure because a pty
// ignores some of these bits (it forces CS8 and drops PARENB), so only a
// test of the values themselves shows that every one is right.
#pragma once

#include <termios.h>

#include <string>

namespace vandrik::serial {

// Raw mode: receiver on, modem-status lines ignored, no hardware flow
// control, no input, output or local processing of any kind, and a read
// that completes at one byte with no inter-byte timer. HUPCL and every
// bit not named here stay as the line had them.
termios rawMode(termios t);

// 8 data bits, no parity of any kind, one stop bit.
termios eightNoneOne(termios t);

// The character format the settings give, as a line is described: data
// bits, parity (N none, E even, O odd, M mark, S space), stop bits: "8N1".
std::string characterFormat(const termios& t);

}  // namespace vandrik::serial

// Custom line speeds. The kernel's termios2 interface is the only way to set
// a rate that has no B-constant, and its header cannot share a translation
// unit with <termios.h>; this file keeps it apart behind plain calls.
#pragma once

#include <cstdint>

namespace vandrik::modbus {

// Sets input and output speed of the terminal fd to exactly baud (BOTHER).
// Returns 0 or the errno of the failed ioctl.
int setCustomSpeed(int fd, uint32_t baud);

// Reads the output speed in bits per second, as the kernel holds it.
// Returns 0 and stores the speed, or the errno of the failed ioctl.
int readSpeed(int fd, uint32_t& baud);
// The same for the input speed.
int readInputSpeed(int fd, uint32_t& baud);

}  // namespace vandrik::modbus

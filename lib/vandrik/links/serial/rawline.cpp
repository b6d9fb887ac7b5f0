#include "rawline.h"

namespace vandrik::serial {

termios rawMode(termios t) {
  // Input: no break handling (IGNBRK, BRKINT), no parity marking, checking
  // or dropping (PARMRK, INPCK, IGNPAR: a byte with a framing error must
  // still reach us, or a wrong baud rate looks like silence), no stripping
  // to 7 bits, no CR/NL translation, no case mapping and no XON/XOFF: a
  // Modbus frame is binary and every byte value must arrive unchanged.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | INPCK | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL |
                 IUCLC | IXON | IXOFF | IXANY);
  // Output: sent exactly as written.
  t.c_oflag &= ~OPOST;
  // Local: not a line editor; no echo of any kind, no signal characters,
  // no extended processing.
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG |
                 IEXTEN);
  // Control: receiver on, modem-status lines ignored (most adapters have
  // no carrier), no RTS/CTS handshake. HUPCL and the modem outputs are
  // left as the line had them.
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~CRTSCTS;
  // A read returns as soon as one byte is there; poll() bounds the wait.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

termios eightNoneOne(termios t) {
  // No parity bit generated (PARENB), none checked (INPCK), no odd, mark or
  // space parity, one stop bit.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= CS8;
  t.c_iflag &= ~INPCK;
  return t;
}

std::string characterFormat(const termios& t) {
  char bits = '8';
  switch (t.c_cflag & CSIZE) {
    case CS5: bits = '5'; break;
    case CS6: bits = '6'; break;
    case CS7: bits = '7'; break;
    default: break;
  }
  // CMSPAR turns odd and even into mark and space: the parity bit is then
  // always 1 (PARODD) or always 0.
  char parity = 'N';
  if (t.c_cflag & PARENB) {
    if (t.c_cflag & CMSPAR) {
      parity = (t.c_cflag & PARODD) ? 'M' : 'S';
    } else {
      parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    }
  }
  const char stop = (t.c_cflag & CSTOPB) ? '2' : '1';
  return std::string{bits, parity, stop};
}

}  // namespace vandrik::serial

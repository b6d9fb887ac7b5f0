#include "serial.h"

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "speed.h"

namespace vandrik::modbus {

serialPort::serialPort(serialPort&& other) noexcept
    : fd(other.fd), readTimeout(other.readTimeout) {
  other.fd = -1;
}

serialPort& serialPort::operator=(serialPort&& other) noexcept {
  if (this != &other) {
    closePort(*this);
    fd = other.fd;
    readTimeout = other.readTimeout;
    other.fd = -1;
  }
  return *this;
}

serialPort::~serialPort() { closePort(*this); }

error systemError(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return newError(std::move(text));
}

namespace {

error openError(int errnum) {
  if (errnum == EBUSY) return newError("Serial port busy");
  if (errnum == EACCES) return newError("Permission denied");
  return systemError(errnum);
}

error invalidPort(error cause) { return errorf("Invalid serial port: {}", wrap(std::move(cause))); }

speed_t standardSpeed(int64_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

void makeRaw(termios& t) {
  // Input: no break handling, no parity marking or checking, no stripping
  // to 7 bits, no CR/NL translation, no case mapping and no XON/XOFF; a
  // Modbus frame is binary and every byte value must arrive unchanged.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                 IXON | IXOFF | IXANY);
  // Output: sent exactly as written.
  t.c_oflag &= ~OPOST;
  // Local: not a line editor; no echo of any kind, no signal characters.
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ISIG | IEXTEN);
  // Control: receiver on, modem-status lines ignored (most adapters have
  // no carrier), no RTS/CTS handshake. HUPCL and the modem outputs are
  // left as the line had them.
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~CRTSCTS;
  // A read returns as soon as one byte is there; poll() bounds the wait.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void makeFraming(termios& t) {
  // 8 data bits, no parity (none generated, none checked, no mark/space),
  // one stop bit.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= CS8;
  t.c_iflag &= ~INPCK;
}

// Applies framing and speed. Standard rates go through plain termios (it
// also works where termios2 is not available, as under user-mode
// emulation); other rates through termios2.
int configureLine(int fd, termios t, int64_t baud) {
  makeFraming(t);
  const speed_t standard = standardSpeed(baud);
  if (standard != B0) {
    // A custom rate set earlier leaves CIBAUD behind; clearing it makes
    // the input speed follow the output speed.
    t.c_cflag &= ~CIBAUD;
    if (cfsetospeed(&t, standard) != 0 || cfsetispeed(&t, standard) != 0) return errno;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
  }
  if (baud <= 0 || baud > UINT32_MAX) return EINVAL;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return setCustomSpeed(fd, static_cast<uint32_t>(baud));
}

}  // namespace

bool standardRate(int64_t baud) { return standardSpeed(baud) != B0; }

result<serialPort> openSerialPort(const std::string& path, int64_t baud) {
  result<serialPort> out;
  // O_NONBLOCK only so that the open does not wait for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.err = openError(errno);
    return out;
  }
  serialPort port;
  port.fd = fd;  // from here on, any failure closes it

  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    out.err = invalidPort(errorf("error getting term settings: {}", wrap(systemError(errno))));
    return out;
  }
  makeRaw(t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    out.err = invalidPort(errorf("error setting term settings: {}", wrap(systemError(errno))));
    return out;
  }
  if (const int e = configureLine(fd, t, baud); e != 0) {
    out.err = invalidPort(errorf("error configuring port: {}", wrap(systemError(e))));
    return out;
  }

  // Back to blocking reads (poll bounds them) and exclusive use of the
  // line; neither failure stops the attempt.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  (void)ioctl(fd, TIOCEXCL);

  out.value = std::move(port);
  return out;
}

void setPortReadTimeout(serialPort& port, std::chrono::nanoseconds timeout) {
  port.readTimeout = timeout;
}

error flushPortInput(serialPort& port) {
  if (tcflush(port.fd, TCIFLUSH) != 0) return systemError(errno);
  return {};
}

ioResult writePort(serialPort& port, std::span<const uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(port.fd, bytes.data(), bytes.size());
    if (n >= 0) return {static_cast<size_t>(n), {}};
    // Interrupted before anything was taken: the write has not happened yet.
    if (errno == EINTR) continue;
    return {0, systemError(errno)};
  }
}

ioResult readPort(serialPort& port, std::span<uint8_t> buffer) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + port.readTimeout;
  for (;;) {
    const auto left = std::max(end - clock::now(), clock::duration::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    pollfd p{port.fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;  // resume with the same end time
      return {0, systemError(errno)};
    }
    if (ready == 0) return {0, {}};

    const ssize_t n = ::read(port.fd, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, newError("Port has been closed")};
    if (errno == EINTR) continue;
    return {0, systemError(errno)};
  }
}

error closePort(serialPort& port) {
  if (port.fd < 0) return {};
  const int fd = port.fd;
  port.fd = -1;
  // Give exclusivity back first: on a pty it outlives the descriptor.
  (void)ioctl(fd, TIOCNXCL);
  if (::close(fd) != 0) return systemError(errno);
  return {};
}

}  // namespace vandrik::modbus

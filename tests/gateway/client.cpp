/*
 * A TCP client for tests against a server on loopback. A request is built as a seven-byte header
 * and a PDU, sent whole, and its response read in two steps: the header first, then as many bytes
 * as its length field announces. Sends and reads do not block in the socket call; poll does the
 * waiting, with what is left of a deadline. A connection owns its descriptor, and the functions
 * that take one only borrow it.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vandrik::gateway_test {

namespace {

using clock = std::chrono::steady_clock;

int leftMs(clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left waits 1 ms instead of polling with 0 and timing out early. A
  // passed deadline gives 0, because poll takes a negative timeout as no limit.
  const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

enum class got { data, closed, timeout };

// Reads exactly out.size() bytes by `deadline`.
got readExact(int fd, std::span<uint8_t> out, clock::time_point deadline, std::string* why) {
  size_t have = 0;
  while (have < out.size()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, leftMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (why) *why = fmt::format("timeout with {}/{} bytes", have, out.size());
      return got::timeout;
    }
    const ssize_t n = recv(fd, out.data() + have, out.size() - have, MSG_DONTWAIT);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    // Readiness can be gone by the time of the recv; the loop then polls again with the time that
    // is left.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (why) {
      *why = n == 0 ? fmt::format("closed by the peer after {}/{} bytes", have, out.size())
                    : fmt::format("{} after {}/{} bytes", std::strerror(errno), have, out.size());
    }
    // An end of stream and a socket error both come back as closed; only the text in `why` tells
    // them apart.
    return got::closed;
  }
  return got::data;
}

}  // namespace

connection::connection(connection&& other) noexcept
    : fd(std::exchange(other.fd, -1)), local(std::move(other.local)) {}

connection& connection::operator=(connection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the self check above keeps
    // this from closing the one being assigned.
    close();
    fd = std::exchange(other.fd, -1);
    local = std::move(other.local);
  }
  return *this;
}

connection::~connection() { close(); }

void connection::close() {
  if (fd >= 0) ::close(fd);
  // With -1 a second close does nothing, as when connectTo closes after a failure and the
  // destructor follows.
  fd = -1;
}

connection connectTo(uint16_t port, int receiveBuffer) {
  connection c;
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return c;
  }
  if (receiveBuffer > 0) {
    // Set before connect, because the window scale is settled in the handshake from the buffer's
    // size.
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // A request goes out as it is sent: held back by Nagle's rule behind an
  // unacknowledged one, it would reach the gateway after a later client's.
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect 127.0.0.1:" << port << ": " << std::strerror(errno);
    c.close();
    return c;
  }
  // The kernel picks the local port during connect, so it can be asked for only now.
  sockaddr_in me{};
  socklen_t size = sizeof me;
  getsockname(c.fd, reinterpret_cast<sockaddr*>(&me), &size);
  c.local = fmt::format("127.0.0.1:{}", ntohs(me.sin_port));
  return c;
}

bool sendAll(const connection& c, std::span<const uint8_t> data, milliseconds limit) {
  const clock::time_point deadline = clock::now() + limit;
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error and a false return; SIGPIPE would
    // end the test process.
    const ssize_t n = send(c.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{c.fd, POLLOUT, 0};
      // The deadline counts only here, when the socket's buffer is full: data that fits at once is
      // sent whatever the limit.
      if (poll(&p, 1, leftMs(deadline)) == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bytes request(uint16_t transaction, uint8_t unit, const bytes& pdu, uint16_t protocol,
              std::optional<uint16_t> length) {
  // By default the length counts the unit byte and the PDU, so a 5-byte PDU gives 6. A length
  // passed in is written as it stands, even if it disagrees with the bytes that follow.
  const uint16_t len = length.value_or(static_cast<uint16_t>(pdu.size() + 1));
  bytes out;
  out.reserve(7 + pdu.size());
  for (const uint16_t field : {transaction, protocol, len}) {
    // High byte first: 0x0102 goes out as 01 02.
    out.push_back(static_cast<uint8_t>(field >> 8));
    out.push_back(static_cast<uint8_t>(field));
  }
  out.push_back(unit);
  for (const uint8_t b : pdu) out.push_back(b);
  return out;
}

std::optional<response> readResponse(const connection& c, milliseconds limit, std::string* why) {
  // One deadline spans both reads, so a slow header leaves less time for the PDU.
  const clock::time_point deadline = clock::now() + limit;
  std::array<uint8_t, 7> head{};
  if (readExact(c.fd, head, deadline, why) != got::data) return std::nullopt;
  response r;
  r.transaction = static_cast<uint16_t>(head[0] << 8 | head[1]);
  r.protocol = static_cast<uint16_t>(head[2] << 8 | head[3]);
  r.length = static_cast<uint16_t>(head[4] << 8 | head[5]);
  r.unit = head[6];
  // The length includes the unit byte already read: 6 leaves 5 bytes of PDU, and 0 would wrap in
  // the subtraction below.
  if (r.length < 1) {
    if (why) *why = "a response with length 0";
    return std::nullopt;
  }
  r.pdu.resize(r.length - 1u);
  if (readExact(c.fd, r.pdu, deadline, why) != got::data) {
    if (why) *why = "in the PDU: " + *why;
    return std::nullopt;
  }
  return r;
}

std::optional<response> ask(const connection& c, uint16_t transaction, uint8_t unit,
                            const bytes& pdu, milliseconds limit) {
  // The limit applies to the send and to the response separately, so a call can take up to twice
  // as long.
  if (!sendAll(c, request(transaction, unit, pdu), limit)) return std::nullopt;
  return readResponse(c, limit);
}

bool closedByPeer(const connection& c, milliseconds limit, bytes* before) {
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    pollfd p{c.fd, POLLIN, 0};
    const int ready = poll(&p, 1, leftMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    uint8_t buffer[4096];
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      // Pending bytes must be read off before the end of the stream shows; they are appended to
      // `before` when the caller wants them.
      if (before) before->insert(before->end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An end of stream and an error such as a reset both count as closed.
    return true;
  }
}

bool silentFor(const connection& c, milliseconds limit) {
  pollfd p{c.fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // A hang-up makes the socket readable too, so it counts as a break of the silence just as data
  // does.
  return ready == 0;
}

std::string hexOf(std::span<const uint8_t> data) {
  std::string out;
  for (const uint8_t b : data) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace vandrik::gateway_test

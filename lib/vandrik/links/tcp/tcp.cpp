#include "tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vandrik/os/read.h"
#include "vandrik/os/syserror.h"
#include "vandrik/os/write.h"

namespace vandrik::net {

tcpLink::tcpLink(tcpLink&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      readTimeout(other.readTimeout),
      remote(other.remote),
      localPort(other.localPort) {}

tcpLink& tcpLink::operator=(tcpLink&& other) noexcept {
  if (this != &other) {
    closePort(*this);
    fd = std::exchange(other.fd, -1);
    readTimeout = other.readTimeout;
    remote = other.remote;
    localPort = other.localPort;
  }
  return *this;
}

tcpLink::~tcpLink() { closePort(*this); }

namespace {

const sockaddr* asSockaddr(const socketAddress& a) {
  return reinterpret_cast<const sockaddr*>(a.bytes.data());
}

int familyOf(const socketAddress& a) { return asSockaddr(a)->sa_family; }

// The resolver's text, lower case first (the casing rule: error.h).
std::string resolverText(int code) {
  std::string text = code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int lookUp(const endpoint& where, int flags, addrinfo** found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  const std::string service = std::to_string(where.port);
  return getaddrinfo(where.host.c_str(), service.c_str(), &hints, found);
}

// A connect's failure, the two a busy server gives as themselves.
error connectError(int errnum) {
  if (errnum == ECONNREFUSED) return connectionRefused();
  if (errnum == ECONNRESET) return connectionReset();
  return os::systemError(errnum);
}

// How long an attempt in progress has the field to itself before the next
// address starts beside it (RFC 8305's Connection Attempt Delay): a first
// address that drops packets costs this much, not the whole -timeout.
constexpr std::chrono::milliseconds connectionAttemptDelay{250};

// One address's connect, started: the link in progress (or connected
// already, `done`), or why it failed at once.
struct startedConnect {
  tcpLink link;
  bool done = false;
  error err;
};

startedConnect startConnect(const socketAddress& address) {
  startedConnect out;
  out.link.fd = ::socket(familyOf(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (out.link.fd < 0) {
    out.err = os::systemError(errno);
    return out;
  }
  out.link.remote = address;
  // A request is one small write waiting for its answer: Nagle's delay
  // would only hold it back.
  const int one = 1;
  (void)setsockopt(out.link.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(out.link.fd, asSockaddr(address), address.length) == 0) {
    out.done = true;
  } else if (errno != EINPROGRESS) {
    out.err = connectError(errno);
  }
  return out;
}

// The winner, with this end's port for the trace.
result<tcpLink> connected(tcpLink link) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(link.fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    link.localPort = ntohs(local.ss_family == AF_INET6
                               ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                               : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  }
  return {std::move(link), {}};
}

}  // namespace

std::string addressText(const socketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (familyOf(address) == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.bytes.data());
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.bytes.data());
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  }
  return hostPort(text, port);
}

result<std::vector<socketAddress>> resolvePeer(const endpoint& where) {
  addrinfo* found = nullptr;
  // A numeric host first: no lookup, no file read.
  int code = lookUp(where, AI_NUMERICHOST, &found);
  if (code == EAI_NONAME) code = lookUp(where, 0, &found);
  if (code != 0) {
    return {{}, withKind(errorf("resolve {}: {}", where.host, resolverText(code)),
                         errorKind::network)};
  }

  std::vector<socketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (a->ai_addrlen > sizeof(socketAddress::bytes)) continue;
    socketAddress s;
    std::memcpy(s.bytes.data(), a->ai_addr, a->ai_addrlen);
    s.length = static_cast<uint32_t>(a->ai_addrlen);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  freeaddrinfo(found);
  if (out.empty()) {
    return {{}, withKind(errorf("resolve {}: no IPv4 or IPv6 address", where.host),
                         errorKind::network)};
  }
  return {std::move(out), {}};
}

result<tcpLink> connectPeer(const peer& p, os::deadline end, std::vector<connectFailure>* failed) {
  using clock = std::chrono::steady_clock;
  error last = newError("no address to connect to");
  const auto fail = [&](const socketAddress& address, const error& err) {
    if (failed != nullptr) failed->push_back({address, err});
    last = errorf("{}: {}", addressText(address), wrap(err));
  };
  // The connects in progress, in the order they started; those still
  // pending when one wins are closed as they go out of scope.
  std::vector<tcpLink> pending;
  std::vector<pollfd> waits;
  size_t next = 0;
  clock::time_point nextStart = clock::now();
  for (;;) {
    const clock::time_point now = clock::now();
    // The next address: when none is in progress (the first, or the last
    // one failed) or the delay has passed; the first even past the
    // deadline, so that a run always tries one.
    if (next < p.addresses.size() && (pending.empty() || now >= nextStart) && (next == 0 || now < end)) {
      const socketAddress& address = p.addresses[next++];
      startedConnect started = startConnect(address);
      if (started.err) {
        fail(address, started.err);
        nextStart = now;
        continue;
      }
      if (started.done) return connected(std::move(started.link));
      pending.push_back(std::move(started.link));
      nextStart = now + connectionAttemptDelay;
      continue;
    }
    if (pending.empty()) return {{}, last};

    const os::deadline until = next < p.addresses.size() && nextStart < end ? nextStart : end;
    waits.clear();
    for (const tcpLink& link : pending) waits.push_back({link.fd, POLLOUT, 0});
    const timespec wait = os::timeLeft(until);
    const int ready = ppoll(waits.data(), waits.size(), &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const error err = os::systemError(errno);
      for (const tcpLink& link : pending) fail(link.remote, err);
      return {{}, last};
    }
    if (ready == 0) {
      if (clock::now() < end) continue;  // the next address's turn
      // Those still in progress time out together, in the order they started.
      for (const tcpLink& link : pending) fail(link.remote, newError("timed out"));
      return {{}, last};
    }
    // Each that ended, in the order started: the first to connect wins;
    // one that failed makes room for the next address at once.
    std::vector<tcpLink> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (waits[i].revents == 0) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      int failure = 0;
      socklen_t size = sizeof failure;
      if (getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
      if (failure == 0) return connected(std::move(pending[i]));
      fail(pending[i].remote, failure == ETIMEDOUT ? newError("timed out") : connectError(failure));
      nextStart = clock::now();
    }
    pending = std::move(still);
  }
}

void setPortReadTimeout(tcpLink& link, std::chrono::nanoseconds timeout) {
  link.readTimeout = timeout;
}

error flushPortInput(tcpLink& link) {
  uint8_t discard[256];
  // Bounded: a peer that keeps sending cannot hold the attempt here.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(link.fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return newError("connection closed by the peer");
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return connectionReset();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os::systemError(errno);
    break;
  }
  return {};
}

os::ioResult writePort(tcpLink& link, std::span<const uint8_t> bytes, os::deadline end) {
  const os::writeResult out = os::sendBefore(link.fd, bytes, end);
  if (out.errnum == ECONNRESET) return {out.count, connectionReset()};
  return {out.count, out.err};
}

os::ioResult readPort(tcpLink& link, std::span<uint8_t> buffer) {
  const os::readResult r = os::readWithin(link.fd, buffer, link.readTimeout);
  if (r.ended) return {0, newError("connection closed by the peer")};
  if (r.errnum == ECONNRESET) return {r.count, connectionReset()};
  return {r.count, r.err};
}

links::rtsSwitch beginSend(tcpLink&) { return {}; }

links::rtsSwitch endSend(tcpLink&, os::deadline) { return {}; }

error closePort(tcpLink& link) {
  if (link.fd < 0) return {};
  const int fd = std::exchange(link.fd, -1);
  if (::close(fd) != 0) return os::systemError(errno);
  return {};
}

error connectionRefused() {
  static const error refused = withKind(os::systemError(ECONNREFUSED), errorKind::network);
  return refused;
}

error connectionReset() {
  static const error reset = withKind(os::systemError(ECONNRESET), errorKind::network);
  return reset;
}

}  // namespace vandrik::net

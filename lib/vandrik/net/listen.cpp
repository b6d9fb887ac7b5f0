#include "listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "vandrik/os/syserror.h"

namespace vandrik::net {

namespace {

using os::systemError;

std::string addressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(v4.sin_port));
}

int setFlag(int fd, int level, int name) {
  const int on = 1;
  return setsockopt(fd, level, name, &on, sizeof on);
}

}  // namespace

error parseListenAddress(std::string_view text, listenAddress& out) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return newError("missing ] after the IPv6 address");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return newError("want [ADDRESS]:PORT");
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return newError("want HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return newError("an IPv6 address goes in brackets: [ADDRESS]:PORT");
    }
  }
  if (host.empty()) return newError("no host");
  // Decimal only: a port is written so everywhere, and 0x1f6 would hide it.
  uint32_t value = 0;
  if (port.empty() || port.size() > 5) return newError("port must be a number from 0 to 65535");
  for (char c : port) {
    if (c < '0' || c > '9') return newError("port must be a number from 0 to 65535");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return newError("port must be a number from 0 to 65535");
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return {};
}

error openListener(const listenAddress& at, os::uniqueFd& out, std::string& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(at.port);
  if (const int rc = getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errorf("resolve {}: {}", at.host, rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  sockaddr_storage wanted{};
  std::memcpy(&wanted, found->ai_addr, found->ai_addrlen);
  const std::string where = addressText(wanted);

  os::uniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return systemError("socket", errno);
  if (setFlag(fd.get(), SOL_SOCKET, SO_REUSEADDR) != 0) {
    return systemError("setsockopt SO_REUSEADDR", errno);
  }
  if (found->ai_family == AF_INET6 && setFlag(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY) != 0) {
    return systemError("setsockopt IPV6_V6ONLY", errno);
  }
  if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return systemError("bind " + where, errno);
  }
  if (listen(fd.get(), SOMAXCONN) != 0) return systemError("listen " + where, errno);
  sockaddr_storage got{};
  socklen_t size = sizeof got;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &size) != 0) {
    return systemError("getsockname", errno);
  }
  bound = addressText(got);
  out = std::move(fd);
  return {};
}

error acceptConnection(int listener, os::uniqueFd& out, std::string& peer) {
  sockaddr_storage from{};
  socklen_t size = sizeof from;
  for (;;) {
    out.reset(accept4(listener, reinterpret_cast<sockaddr*>(&from), &size,
                      SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (out) break;
    // A client that gave up before we took it, or none waiting: nothing.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return systemError("accept", errno);
  }
  // Loopback clients only in tests, but a reply in pieces must leave as
  // pieces: Nagle would hold a piece back until the last is acknowledged.
  setFlag(out.get(), IPPROTO_TCP, TCP_NODELAY);
  // A gateway holds little for a client: one that stops reading meets a
  // full queue after a few replies (or one flood), and the write's bound
  // then acts, not megabytes of the kernel's buffer on the loopback.
  const int queue = 16 * 1024;
  setsockopt(out.get(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
  peer = addressText(from);
  return {};
}

void resetConnection(os::uniqueFd& fd) {
  const linger now{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  fd.reset();
}

}  // namespace vandrik::net

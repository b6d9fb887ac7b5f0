// The network -port on random text.
//
// Input: the text of a -port.
// Properties: the parse is a function of the text; only text with a scheme
// is parsed at all; a refusal is one line (when the text has none) and one
// of the reasons the parser has; an accepted endpoint has a host, a port
// in 1..65535 (502 where tcp:// leaves it out), and written back as
// SCHEME://HOST:PORT it parses to itself; a host taken for a name is not
// one the resolver reads as an address (inet_aton's "0x7f.1", "127.1").
#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <string>

#include "require.h"
#include "vandrik/net/address.h"

namespace {

using vandrik::fuzz::require;
namespace net = vandrik::net;

constexpr std::array reasons = {
    "no scheme",        "unknown scheme ",          "no host",
    "IPv6 address without its closing ]",            "an IPv6 address goes in brackets",
    "rtu+tcp:// needs a port", "port must be between 1 and 65535",
};
// Reasons that quote the text: they end with what they say of it.
constexpr std::array quotedEndings = {
    " is not an IPv6 address", " is not an IPv4 address", " is not an address or a host name",
    " is not a number", " after the host",
};

bool knownReason(const std::string& text) {
  for (const char* r : reasons) {
    if (text.starts_with(r)) return true;
  }
  for (const char* e : quotedEndings) {
    if (text.starts_with("\"") || text.starts_with("port \"") || text.starts_with("unexpected \"")) {
      if (text.ends_with(e)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string port(vandrik::fuzz::bytesOf(data, size));
  const vandrik::result<net::endpoint> got = net::parseEndpoint(port);
  const vandrik::result<net::endpoint> again = net::parseEndpoint(port);
  require(got.err.message() == again.err.message() && got.value == again.value,
          "two parses of the same text differ");
  if (!net::isNetworkPort(port)) return 0;  // a device path: never parsed

  if (got.err) {
    const std::string text = got.err.message();
    require(knownReason(text), "a reason the parser does not have: " + text);
    require(port.find('\n') != std::string::npos || text.find('\n') == std::string::npos,
            "a refusal of more than one line");
    return 0;
  }
  const net::endpoint& e = got.value;
  require(!e.host.empty(), "an endpoint without a host");
  require(e.port >= 1, "port 0 accepted");
  require(port.starts_with(e.kind == net::framing::mbap ? "tcp://" : "rtu+tcp://"),
          "the scheme does not match the framing");
  const std::string back =
      std::string(e.kind == net::framing::mbap ? "tcp://" : "rtu+tcp://") + net::hostPort(e.host, e.port);
  in6_addr numeric{};
  if (inet_pton(AF_INET, e.host.c_str(), &numeric) != 1 && inet_pton(AF_INET6, e.host.c_str(), &numeric) != 1) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = getaddrinfo(e.host.c_str(), "502", &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    require(code != 0, "a name the resolver reads as an address: " + e.host);
  }
  const vandrik::result<net::endpoint> round = net::parseEndpoint(back);
  require(!round.err && round.value == e, "an endpoint does not round-trip: " + back);
  return 0;
}

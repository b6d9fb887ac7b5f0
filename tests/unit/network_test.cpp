// Network ports: the address a -port names, the
// flags that do not apply to a network port, and the TCP link's own
// operations against sockets the test holds on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "vandrik/commands/commands.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/net/address.h"
#include "vandrik/links/tcp/tcp.h"
#include "vandrik/os/fd.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using words = std::vector<std::string>;

TEST(NetworkPort, OnlyAWordBeforeTheMarkIsAScheme) {
  const std::pair<std::string, bool> rows[] = {
      {"/dev/ttyUSB0", false},     {"tcp://127.0.0.1", true}, {"rtu+tcp://h:1", true},
      {"udp://h", true},           {"TCP://h", true},         {"./dir://x", false},
      {"://h", false},             {"/tmp/a b://c", false},   {"tcp:/h", false},
      {"/dev/serial/by-id/usb-FTDI_RS485-if00-port0", false},
  };
  for (const auto& [port, network] : rows) EXPECT_EQ(net::isNetworkPort(port), network) << port;
}

TEST(NetworkPort, WellFormedAddresses) {
  using net::framing;
  struct row {
    std::string port;
    net::endpoint want;
  };
  const row rows[] = {
      {"tcp://127.0.0.1", {framing::mbap, "127.0.0.1", 502}},
      {"tcp://127.0.0.1:1502", {framing::mbap, "127.0.0.1", 1502}},
      {"tcp://[::1]", {framing::mbap, "::1", 502}},
      {"rtu+tcp://[::1]:4001", {framing::rtu, "::1", 4001}},
      {"rtu+tcp://serial-server.lab_3.example:65535", {framing::rtu, "serial-server.lab_3.example", 65535}},
      {"tcp://localhost:00502", {framing::mbap, "localhost", 502}},
      {"rtu+tcp://127.0.0.1:1", {framing::rtu, "127.0.0.1", 1}},
  };
  for (const row& r : rows) {
    const result<net::endpoint> got = net::parseEndpoint(r.port);
    EXPECT_FALSE(got.err) << r.port << ": " << got.err.message();
    EXPECT_EQ(got.value, r.want) << r.port;
  }
}

TEST(NetworkPort, MalformedAddressesSayWhy) {
  const std::pair<std::string, std::string> rows[] = {
      {"tcp://", "no host"},
      {"tcp://:502", "no host"},
      {"rtu+tcp://", "no host"},
      {"tcp://[]:502", "no host"},
      {"udp://127.0.0.1:502", "unknown scheme \"udp\" (want tcp or rtu+tcp)"},
      {"TCP://127.0.0.1", "unknown scheme \"TCP\" (want tcp or rtu+tcp)"},
      {"rtu://h:1", "unknown scheme \"rtu\" (want tcp or rtu+tcp)"},
      {"rtu+tcp://127.0.0.1", "rtu+tcp:// needs a port: serial servers use many"},
      {"tcp://h:0", "port must be between 1 and 65535"},
      {"tcp://h:65536", "port must be between 1 and 65535"},
      {"tcp://h:999999999999", "port must be between 1 and 65535"},
      {"tcp://h:", "port \"\" is not a number"},
      {"tcp://h:-1", "port \"-1\" is not a number"},
      {"tcp://h:502/x", "port \"502/x\" is not a number"},
      {"tcp://h:0x1f6", "port \"0x1f6\" is not a number"},
      {"tcp://::1", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"tcp://fe80::1:502", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"tcp://[::1", "IPv6 address without its closing ]"},
      {"tcp://[::g]:1", "\"::g\" is not an IPv6 address"},
      {"tcp://[::1]x", "unexpected \"x\" after the host"},
      {"tcp://256.1.1.1", "\"256.1.1.1\" is not an IPv4 address"},
      {"tcp://1.2.3", "\"1.2.3\" is not an IPv4 address"},
      {"tcp://a b", "\"a b\" is not an address or a host name"},
      {"tcp://user@host", "\"user@host\" is not an address or a host name"},
      {"tcp://a..b", "\"a..b\" is not an address or a host name"},
      {"tcp://h/path", "\"h/path\" is not an address or a host name"},
  };
  for (const auto& [port, want] : rows) {
    EXPECT_EQ(net::parseEndpoint(port).err.message(), want) << port;
  }
}

TEST(NetworkPort, HostPortBracketsIPv6) {
  EXPECT_EQ(net::hostPort("127.0.0.1", 502), "127.0.0.1:502");
  EXPECT_EQ(net::hostPort("::1", 1502), "[::1]:1502");
  EXPECT_EQ(net::hostPort("plc", 1), "plc:1");
}

// What every command that talks to a module makes of a network -port.
struct networkParse {
  std::string error;
  std::optional<net::endpoint> network;
};
// The settings carry the endpoint alone: its addresses are the run's,
// resolved once it starts, never by a parse.
static_assert(std::is_same_v<decltype(modbus::lineSettings::network), std::optional<net::endpoint>>);
template <typename T>
networkParse networkOf(const result<T>& r, const std::optional<net::endpoint>& n) {
  return {r.err.message(), n};
}
using networkParser = networkParse (*)(const words&);

const std::pair<const char*, networkParser> networkParsers[] = {
    {"status", [](const words& w) { auto r = commands::parseStatus(w); return networkOf(r, r.value.line.network); }},
    {"set", [](const words& w) { auto r = commands::parseSet(w); return networkOf(r, r.value.line.network); }},
    {"set-temporary",
     [](const words& w) { auto r = commands::parseTemporary(w); return networkOf(r, r.value.write.line.network); }},
    {"sequence",
     [](const words& w) { auto r = commands::parseSequence(w); return networkOf(r, r.value.line.network); }},
    {"probe", [](const words& w) { auto r = commands::parseProbe(w); return networkOf(r, r.value.line.network); }},
};
const words validBase[] = {{}, {"-relay", "1", "-confirm"}, {"-relay", "1", "-confirm"}, {"-confirm"}, {}};

TEST(NetworkFlags, EveryCommandTakesANetworkPort) {
  using net::framing;
  const std::pair<std::string, net::endpoint> rows[] = {
      {"tcp://127.0.0.1", {framing::mbap, "127.0.0.1", 502}},
      {"rtu+tcp://[::1]:4001", {framing::rtu, "::1", 4001}},
  };
  size_t i = 0;
  for (const auto& [name, parse] : networkParsers) {
    const words& base = validBase[i++];
    for (const auto& [port, want] : rows) {
      words w = base;
      w.insert(w.end(), {"-port", port, "-timeout", "300ms"});
      const networkParse got = parse(w);
      EXPECT_EQ(got.error, "") << name << " " << port;
      ASSERT_TRUE(got.network.has_value()) << name << " " << port;
      EXPECT_EQ(*got.network, want) << name << " " << port;
    }
    // A device path stays a device path.
    words serial = base;
    serial.insert(serial.end(), {"-port", "/dev/ttyS3"});
    EXPECT_FALSE(parse(serial).network.has_value()) << name;
  }
}

TEST(NetworkFlags, SerialOnlySettingsAreRefused) {
  const std::string baud = "-baud does not apply to a network port: the server's own setting decides the rate";
  const std::string rs485 = "-rs485 does not apply to a network port: the server turns its own transceiver";
  const std::string echo = "-echo does not apply to tcp://: Modbus TCP carries no echo (rtu+tcp:// may)";
  struct row {
    words flags;
    std::string want;
    bool probe;  // probe has no -baud: its refusal is the parser's
  };
  const row rows[] = {
      {{"-port", "tcp://h", "-baud", "9600"}, baud, false},
      {{"-port", "rtu+tcp://h:1", "-baud=19200"}, baud, false},
      {{"-port", "tcp://h", "-rs485", "off"}, rs485, true},
      {{"-port", "rtu+tcp://h:1", "-rs485", "rts"}, rs485, true},
      {{"-port", "tcp://h", "-echo"}, echo, true},
      {{"-port", "rtu+tcp://h:1", "-echo"}, "", true},
      {{"-port", "tcp://h", "-echo=false"}, "", true},
      // A malformed address is told with the port, before the later checks.
      {{"-port", "tcp://", "-address", "0"}, "-port tcp://: no host", false},
      {{"-port", "ftp://h", "-timeout", "0s"}, "-port ftp://h: unknown scheme \"ftp\" (want tcp or rtu+tcp)", false},
      {{"-port", "ftp://h"}, "-port ftp://h: unknown scheme \"ftp\" (want tcp or rtu+tcp)", true},
      // A bad -rs485 word is the wiring's refusal, as on a line.
      {{"-port", "tcp://h", "-rs485", "x"}, "-rs485 must be off, kernel, rts or rts-inverted", true},
  };
  size_t i = 0;
  for (const auto& [name, parse] : networkParsers) {
    const words& base = validBase[i++];
    const bool probe = std::string(name) == "probe";
    for (const row& r : rows) {
      if (probe && !r.probe) continue;
      words w = base;
      w.insert(w.end(), r.flags.begin(), r.flags.end());
      const networkParse got = parse(w);
      EXPECT_EQ(got.error, r.want) << name << " " << testing::PrintToString(w);
      if (!r.want.empty()) continue;
      EXPECT_TRUE(got.network.has_value()) << name;
    }
  }
}

TEST(Resolve, NumericHostsAndLocalhost) {
  using net::framing;
  const result<std::vector<net::socketAddress>> v4 = net::resolvePeer({framing::mbap, "127.0.0.1", 502});
  ASSERT_FALSE(v4.err) << v4.err.message();
  ASSERT_EQ(v4.value.size(), 1u);
  EXPECT_EQ(net::addressText(v4.value[0]), "127.0.0.1:502");

  const result<std::vector<net::socketAddress>> v6 = net::resolvePeer({framing::rtu, "::1", 4001});
  ASSERT_FALSE(v6.err) << v6.err.message();
  ASSERT_EQ(v6.value.size(), 1u);
  EXPECT_EQ(net::addressText(v6.value[0]), "[::1]:4001");

  // A name from the hosts file; never a lookup that leaves the machine.
  const result<std::vector<net::socketAddress>> named = net::resolvePeer({framing::mbap, "localhost", 1502});
  ASSERT_FALSE(named.err) << named.err.message();
  ASSERT_FALSE(named.value.empty());
  for (const net::socketAddress& a : named.value) {
    const std::string text = net::addressText(a);
    EXPECT_TRUE(text == "127.0.0.1:1502" || text == "[::1]:1502") << text;
  }
}

// A listening socket of the test's own on 127.0.0.1, at a port the kernel
// chose.
struct listener {
  os::uniqueFd fd;
  uint16_t port = 0;
};

listener listenOnLoopback() {
  listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), size) != 0 ||
      ::listen(l.fd.get(), 4) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return l;
  }
  l.port = ntohs(a.sin_port);
  return l;
}

net::peer loopbackPeer(uint16_t port) {
  net::peer p{{net::framing::mbap, "127.0.0.1", port}, {}};
  p.addresses = net::resolvePeer(p.where).value;
  return p;
}

TEST(TCPLink, RefusedConnectIsTheSystemsText) {
  uint16_t port = 0;
  {
    // A port that was just free and is closed now: nothing listens there.
    listener l = listenOnLoopback();
    port = l.port;
  }
  std::vector<net::connectFailure> failed;
  const result<net::tcpLink> got = net::connectPeer(loopbackPeer(port), os::deadlineAfter(2s), &failed);
  EXPECT_EQ(got.err.message(), fmt::format("127.0.0.1:{}: connection refused", port));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].err.message(), "connection refused");
}

TEST(TCPLink, ReadsWritesAndTellsAPeerThatClosed) {
  listener l = listenOnLoopback();
  result<net::tcpLink> link = net::connectPeer(loopbackPeer(l.port), os::deadlineAfter(2s), nullptr);
  ASSERT_FALSE(link.err) << link.err.message();
  EXPECT_NE(link.value.localPort, 0);
  os::uniqueFd far(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(far);

  const uint8_t request[] = {1, 2, 3};
  const os::ioResult w = net::writePort(link.value, request, os::deadlineAfter(1s));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.count, 3u);
  uint8_t got[8] = {};
  ASSERT_EQ(::recv(far.get(), got, sizeof got, 0), 3);

  // Nothing sent: the read waits its timeout and comes back empty.
  net::setPortReadTimeout(link.value, 20ms);
  os::ioResult r = net::readPort(link.value, got);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 0u);

  ASSERT_EQ(::send(far.get(), "\x05\x06", 2, MSG_NOSIGNAL), 2);
  far.reset();
  net::setPortReadTimeout(link.value, 2s);
  r = net::readPort(link.value, got);
  EXPECT_EQ(r.count, 2u);
  r = net::readPort(link.value, got);
  EXPECT_EQ(r.err.message(), "connection closed by the peer");
}

TEST(TCPLink, AWriteToAResetConnectionFailsWithoutASignal) {
  // SIGPIPE keeps its default action here: were the send to raise it, the
  // test program would die.
  listener l = listenOnLoopback();
  result<net::tcpLink> link = net::connectPeer(loopbackPeer(l.port), os::deadlineAfter(2s), nullptr);
  ASSERT_FALSE(link.err) << link.err.message();
  {
    os::uniqueFd far(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(far);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(far.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  net::setPortReadTimeout(link.value, 2s);
  uint8_t got[4];
  const os::ioResult r = net::readPort(link.value, got);
  EXPECT_EQ(r.err.message(), "connection reset by peer");
  const uint8_t request[] = {1, 2, 3};
  os::ioResult w{};
  // The first send after a reset may still be taken; a later one fails.
  for (int i = 0; i < 3 && !w.err; ++i) w = net::writePort(link.value, request, os::deadlineAfter(1s));
  EXPECT_TRUE(w.err);
}

// A host of numbers alone is an address or nothing: the resolver reads
// inet_aton's short, octal and hexadecimal forms as addresses, so a name
// check that let them through would connect a typo somewhere else.
TEST(NetworkPort, HostsOfNumbersAreRefusedAsIPv4) {
  const std::string hosts[] = {
      "0x7f.1", "0x7f000001", "0X7F.0.0.1", "0x0a.1", "127.1", "0177.0.0.1", "2130706433",
      "127.0x0.0.1", "0x", "08.1", "0xfffffffff", "127.0.0.1.5", "1..2",
  };
  for (const std::string& host : hosts) {
    EXPECT_EQ(net::parseEndpoint("tcp://" + host + ":1502").err.message(),
              fmt::format("\"{}\" is not an IPv4 address", host)) << host;
  }
  // Numbers next to letters are a name, as are labels up to 63 long; a
  // longer label is neither.
  const std::string names[] = {"0x7f.example", "plc-1.0x10", "1e5", "deadbeef", "a1.2", std::string(63, 'h')};
  for (const std::string& host : names) {
    const result<net::endpoint> got = net::parseEndpoint("tcp://" + host);
    EXPECT_FALSE(got.err) << host << ": " << got.err.message();
    EXPECT_EQ(got.value.host, host);
  }
  const std::string tooLong = std::string(64, 'h') + ".example";
  EXPECT_EQ(net::parseEndpoint("tcp://" + tooLong).err.message(),
            fmt::format("\"{}\" is not an address or a host name", tooLong));
}

// What the resolver itself reads as a number, against every short host of
// digits, hex letters, x and dots: every host getaddrinfo reads as an
// address in inet_aton's legacy forms is refused as not an IPv4 address,
// never passed on as a name.
TEST(NetworkPort, NoNameIsANumberToTheResolver) {
  const std::string alphabet = "0178afxX.g";
  size_t names = 0, legacy = 0;
  std::vector<std::string> misread;  // the hosts that fail, for one message
  std::string host;
  const auto check = [&] {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool number = getaddrinfo(host.c_str(), "1502", &hints, &found) == 0;
    if (found != nullptr) freeaddrinfo(found);
    in_addr dotted{};
    const bool strict = inet_pton(AF_INET, host.c_str(), &dotted) == 1;
    const result<net::endpoint> got = net::parseEndpoint("tcp://" + host + ":1502");
    if (!got.err && !strict) ++names;
    if (number && !strict) {
      ++legacy;
      if (got.err.message() != fmt::format("\"{}\" is not an IPv4 address", host)) misread.push_back(host);
    }
  };
  // Every host of 1 to 5 characters from the alphabet.
  for (size_t length = 1; length <= 5; ++length) {
    std::vector<size_t> digit(length, 0);
    for (;;) {
      host.clear();
      for (const size_t d : digit) host.push_back(alphabet[d]);
      check();
      size_t i = 0;
      while (i < length && ++digit[i] == alphabet.size()) digit[i++] = 0;
      if (i == length) break;
    }
  }
  EXPECT_TRUE(misread.empty()) << misread.size() << " hosts the resolver reads as an address, not refused: "
                               << testing::PrintToString(misread);
  // The sweep met both kinds, names and legacy numbers.
  EXPECT_GT(names, 0u);
  EXPECT_GT(legacy, 0u);
}

// The connect over several addresses, against loopback addresses of three
// kinds. A silent one is a listener whose queue is full: a backlog of 0
// holds one connection, the test's own, never accepted, and the kernel
// drops every later SYN unanswered, as a firewall that drops would.
enum class kind { silent, refused, serving };

struct testAddress {
  listener l;          // silent, serving: the listener; refused: bound, not listening
  os::uniqueFd filler; // silent: the connection that fills the queue
};

testAddress makeAddress(kind k) {
  testAddress a;
  if (k == kind::refused) {
    a.l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof in;
    if (!a.l.fd || ::bind(a.l.fd.get(), reinterpret_cast<sockaddr*>(&in), size) != 0 ||
        ::getsockname(a.l.fd.get(), reinterpret_cast<sockaddr*>(&in), &size) != 0) {
      ADD_FAILURE() << "cannot bind on 127.0.0.1";
    }
    a.l.port = ntohs(in.sin_port);
    return a;
  }
  a.l = listenOnLoopback();
  if (k == kind::serving) return a;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(a.l.port);
  a.filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::listen(a.l.fd.get(), 0) != 0 || !a.filler ||
      ::connect(a.filler.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "cannot fill the queue of 127.0.0.1:" << a.l.port;
  }
  return a;
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(TCPLink, SeveralAddressesAreTriedSideBySide) {
  struct failure {
    size_t address;
    std::string text;
  };
  struct row {
    std::vector<kind> addresses;
    std::chrono::milliseconds timeout;  // a bound, generous: no verdict rests on it
    int winner;                         // -1: every address fails
    std::vector<failure> failed;        // in the order they failed
  };
  const row rows[] = {
      // The first drops the SYN: the next one starts beside it and wins.
      {{kind::silent, kind::serving}, 10s, 1, {}},
      {{kind::silent, kind::silent, kind::serving}, 10s, 2, {}},
      // One that fails makes way for the next at once.
      {{kind::silent, kind::refused, kind::serving}, 10s, 2, {{1, "connection refused"}}},
      {{kind::refused, kind::serving}, 10s, 1, {{0, "connection refused"}}},
      {{kind::serving, kind::silent}, 10s, 0, {}},
      // All fail: each is told, and the error is the last one's.
      {{kind::refused, kind::refused}, 10s, -1, {{0, "connection refused"}, {1, "connection refused"}}},
      // Both still in progress at the end time out together, in order.
      {{kind::silent, kind::silent}, 3s, -1, {{0, "timed out"}, {1, "timed out"}}},
  };
  for (const row& r : rows) {
    std::string kinds;
    for (const kind k : r.addresses) kinds += k == kind::silent ? "silent " : k == kind::refused ? "refused " : "serving ";
    SCOPED_TRACE(kinds);
    std::vector<testAddress> held;
    net::peer p{{net::framing::mbap, "127.0.0.1", 0}, {}};
    for (const kind k : r.addresses) {
      held.push_back(makeAddress(k));
      p.where.port = held.back().l.port;
      p.addresses.push_back(net::resolvePeer(p.where).value.at(0));
    }
    const size_t before = openDescriptors();
    std::vector<net::connectFailure> failed;
    const result<net::tcpLink> got = net::connectPeer(p, os::deadlineAfter(r.timeout), &failed);
    if (r.winner >= 0) {
      EXPECT_FALSE(got.err) << got.err.message();
      if (!got.err) {
        EXPECT_EQ(net::addressText(got.value.remote), net::addressText(p.addresses[static_cast<size_t>(r.winner)]));
        // The winner is all that is left open: the others were closed.
        EXPECT_EQ(openDescriptors(), before + 1);
      }
    } else {
      const failure& last = r.failed.back();
      EXPECT_EQ(got.err.message(), net::addressText(p.addresses[last.address]) + ": " + last.text);
      EXPECT_EQ(openDescriptors(), before);
    }
    EXPECT_EQ(failed.size(), r.failed.size());
    for (size_t i = 0; i < std::min(failed.size(), r.failed.size()); ++i) {
      EXPECT_EQ(net::addressText(failed[i].address), net::addressText(p.addresses[r.failed[i].address])) << i;
      EXPECT_EQ(failed[i].err.message(), r.failed[i].text) << i;
    }
  }
}

}  // namespace
}  // namespace vandrik

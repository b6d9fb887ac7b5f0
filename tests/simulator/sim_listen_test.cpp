// Tests of the vandrik-sim program behind a network (-listen), through the
// fixture, with plain client sockets on the loopback: what a tool meets
// over RTU-over-TCP and Modbus TCP, and what each connection fault looks
// like from the client's side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/process.h"
#include "support/sim.h"
#include "vandrik-sim/faults.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/os/fd.h"

namespace {

using namespace std::chrono_literals;
using vandrik::modbus::frame;
using vandrik::modbus::hex;
using vandrik::os::uniqueFd;
using vandrik::support::coilsReply;
using vandrik::support::fromHex;
using vandrik::support::readCoils;
using vandrik::support::simulator;
using vandrik::support::startListeningSimulator;
using vandrik::support::withCRC;
using vandrik::support::writeCoil;
using lines = std::vector<std::string>;

// Connects to HOST:PORT as the simulator printed it ("127.0.0.1:40123",
// "[::1]:40123"). `receiveBuffer` > 0 shrinks the client's buffer first.
uniqueFd connectTo(const std::string& link, int receiveBuffer = 0) {
  const size_t colon = link.rfind(':');
  const int port = std::stoi(link.substr(colon + 1));
  std::string host = link.substr(0, colon);
  sockaddr_storage a{};
  socklen_t size = 0;
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
    size = sizeof v4;
  }
  uniqueFd fd(socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (receiveBuffer > 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), size) != 0) {
    ADD_FAILURE() << "connect " << link << ": " << std::strerror(errno);
    fd.reset();
  }
  return fd;
}

void sendHex(const uniqueFd& fd, const std::string& text) {
  const frame bytes = fromHex(text);
  ASSERT_EQ(send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// What a client read: the bytes, and how the reading ended.
struct reading {
  std::string bytes;  // hex
  std::string end;    // "" (got the count), "eof", "timeout" or the error's text
};

// Reads until `count` bytes have come, the stream ends or fails, or `limit`
// passes (only to stop a hang).
reading receiveReading(const uniqueFd& fd, size_t count, std::chrono::milliseconds limit = 10s) {
  frame got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {hex(got), "timeout"};
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t n = recv(fd.get(), buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n == 0) return {hex(got), "eof"};
    if (n < 0) return {hex(got), std::strerror(errno)};
    got.insert(got.end(), buffer, buffer + n);
  }
  return {hex(got), ""};
}

// Reads to the end of the stream: what came, and how it ended.
reading receiveToEnd(const uniqueFd& fd) { return receiveReading(fd, SIZE_MAX); }

const std::string reset = std::strerror(ECONNRESET);

// The transcript without the peers' ports, which the kernel chose:
// "accept 1 127.0.0.1" for "accept 1 127.0.0.1:53211".
lines transcriptOf(const simulator& sim) {
  lines out;
  for (std::string line : sim.transcript()) {
    if (line.starts_with("accept ")) {
      const size_t colon = line.rfind(':');
      const size_t space = line.find(' ', colon);
      line.erase(colon, space == std::string::npos ? std::string::npos : space - colon);
    }
    out.push_back(line);
  }
  return out;
}

// Modbus TCP read coils to unit 1 with transaction id `tid`, and the
// reply of a module whose relays are `coils`.
std::string mbapRead(int tid) { return fmt::format("{:04x}00000006010100000004", tid); }
std::string mbapCoils(int tid, int coils) { return fmt::format("{:04x}0000000401010" "1{:02x}", tid, coils); }

TEST(SimListening, SaysWhereItListensAndTheFixtureTakesIt) {
  simulator sim = startListeningSimulator();
  EXPECT_TRUE(sim.link.starts_with("127.0.0.1:")) << sim.link;
  EXPECT_NE(sim.link, "127.0.0.1:0") << "the port bound, not the one asked for";
  EXPECT_EQ(sim.output(), "listening " + sim.link + "\n");
  EXPECT_EQ(sim.stop(), "00");
}

TEST(SimListening, AnswersRTUAndModbusTCPAndRecordsTheRTUForm) {
  struct row {
    const char* framing;
    std::string read, readReply, write, writeReply;
  };
  const row rows[] = {
      {"rtu", readCoils, coilsReply(0x05), writeCoil(2, true), writeCoil(2, true)},
      {"mbap", mbapRead(7), mbapCoils(7, 0x05), "beef0000000601050001ff00",
       "beef0000000601050001ff00"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.framing);
    simulator sim = startListeningSimulator({"-framing", r.framing, "-coils", "0x5"});
    {
      uniqueFd c = connectTo(sim.link);
      sendHex(c, r.read);
      EXPECT_EQ(receiveReading(c, r.readReply.size() / 2).bytes, r.readReply);
      sendHex(c, r.write);
      EXPECT_EQ(receiveReading(c, r.writeReply.size() / 2).bytes, r.writeReply);
    }
    ASSERT_TRUE(sim.waitForLine("close 1"));
    EXPECT_EQ(sim.received(), (lines{readCoils, writeCoil(2, true)}));
    EXPECT_EQ(sim.stop(), "07");
    EXPECT_EQ(transcriptOf(sim), (lines{"accept 1 127.0.0.1", "rx 1 " + readCoils,
                                        "tx " + r.readReply, "rx 2 " + writeCoil(2, true),
                                        "tx " + r.writeReply, "close 1", "coils 07"}));
  }
}

// TCP is a stream: a request may come a byte at a time. An RTU request
// still ends at a silence of 3.5 characters at -baud: 700 ms at 50 baud,
// a margin no loaded machine spends between two sends.
TEST(SimListening, ReassemblesARequestSentAByteAtATime) {
  struct row {
    std::vector<std::string> flags;
    std::string request, reply;
  };
  const row rows[] = {
      {{"-framing", "rtu", "-baud", "50"}, readCoils, coilsReply(0x03)},
      {{"-framing", "mbap"}, mbapRead(0x1234), mbapCoils(0x1234, 0x03)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.flags[1]);
    std::vector<std::string> flags = r.flags;
    flags.insert(flags.end(), {"-coils", "0x3"});
    simulator sim = startListeningSimulator(flags);
    uniqueFd c = connectTo(sim.link);
    for (size_t i = 0; i < r.request.size(); i += 2) {
      sendHex(c, r.request.substr(i, 2));
      std::this_thread::sleep_for(1ms);  // a read of its own, most likely
    }
    EXPECT_EQ(receiveReading(c, r.reply.size() / 2).bytes, r.reply);
    EXPECT_EQ(sim.received(), lines{readCoils});
    EXPECT_EQ(sim.stop(), "03");
    for (const std::string& line : sim.transcript()) {
      EXPECT_FALSE(line.starts_with("rx-ignored")) << line;
    }
  }
}

TEST(SimListening, EchoesOnTheConnectionBeforeTheReply) {
  simulator sim = startListeningSimulator({"-echo", "-coils", "0x9"});
  uniqueFd c = connectTo(sim.link);
  sendHex(c, readCoils);
  EXPECT_EQ(receiveReading(c, 8 + 6).bytes, readCoils + coilsReply(0x09));
  EXPECT_EQ(sim.stop(), "09");
  const lines t = transcriptOf(sim);
  EXPECT_EQ(lines(t.begin() + 1, t.begin() + 4),
            (lines{"rx 1 " + readCoils, "echo " + readCoils, "tx " + coilsReply(0x09)}));
}

TEST(SimListening, ConnectionFaultsAsAClientSeesThem) {
  struct row {
    const char* what;
    std::vector<std::string> flags;
    std::string request;  // what the first connection sends, if anything
    reading first;        // what it reads then
    lines recorded;  // its transcript lines
  };
  const std::string read = mbapRead(1);
  const row rows[] = {
      {"refuse: a reset at once", {"-fault", "refuse@1:1"}, "", {"", reset},
       {"accept 1 127.0.0.1 fault=refuse", "close 1"}},
      {"drop: an orderly close at once", {"-fault", "drop@1:1"}, "", {"", "eof"},
       {"accept 1 127.0.0.1 fault=drop", "close 1"}},
      {"reset: half the reply, then a reset", {"-fault", "reset@1:1"}, read, {"0001000000", reset},
       {"accept 1 127.0.0.1", "rx 1 " + readCoils + " fault=reset", "tx 0001000000", "close 1"}},
      {"a header not taken: recorded, then an orderly close",
       {},
       "000100010006010100000004",
       {"", "eof"},
       {"accept 1 127.0.0.1", "rx-ignored 000100010006010100000004 mbap", "close 1"}},
      {"hangup: half the reply, the connection closed, the module gone",
       {"-fault", "hangup@1:1", "-hangup-delay", "0"}, read, {"0001000000", "eof"},
       {"accept 1 127.0.0.1", "rx 1 " + readCoils + " fault=hangup", "tx 0001000000", "close 1",
        "coils 00"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> flags = {"-framing", "mbap"};
    flags.insert(flags.end(), r.flags.begin(), r.flags.end());
    simulator sim = startListeningSimulator(flags);
    {
      uniqueFd c = connectTo(sim.link);
      // Nothing is sent where the module closes at once: bytes sent to a
      // closed socket draw a reset, and an orderly close would read as one.
      if (!r.request.empty()) sendHex(c, r.request);
      const reading got = receiveToEnd(c);
      EXPECT_EQ(got.bytes, r.first.bytes);
      EXPECT_EQ(got.end, r.first.end);
    }
    ASSERT_TRUE(sim.waitForLine("close 1"));
    const bool ends = r.recorded.back().starts_with("coils");
    if (!ends) {
      // The module goes on: the next connection is served.
      uniqueFd c = connectTo(sim.link);
      sendHex(c, mbapRead(2));
      EXPECT_EQ(receiveReading(c, 10).bytes, mbapCoils(2, 0));
    }
    sim.stop();
    const lines t = transcriptOf(sim);
    ASSERT_GE(t.size(), r.recorded.size());
    EXPECT_EQ(lines(t.begin(), t.begin() + static_cast<ptrdiff_t>(r.recorded.size())), r.recorded);
    if (ends) {
      EXPECT_EQ(t.size(), r.recorded.size()) << "the module ended with the hang-up";
    }
  }
}

TEST(SimListening, OneClientAtATime) {
  simulator sim = startListeningSimulator({"-framing", "mbap", "-fault", "one-client"});
  uniqueFd first = connectTo(sim.link);
  sendHex(first, mbapRead(1));
  ASSERT_EQ(receiveReading(first, 10).bytes, mbapCoils(1, 0)) << "connection 1 is taken";
  {
    uniqueFd busy = connectTo(sim.link);
    EXPECT_EQ(receiveToEnd(busy).end, reset) << "a second client while the first is there";
  }
  ASSERT_TRUE(sim.waitForLine("close 2"));
  sendHex(first, mbapRead(2));
  EXPECT_EQ(receiveReading(first, 10).bytes, mbapCoils(2, 0)) << "the first goes on";
  first.reset();
  ASSERT_TRUE(sim.waitForLine("close 1"));
  uniqueFd next = connectTo(sim.link);
  sendHex(next, mbapRead(3));
  EXPECT_EQ(receiveReading(next, 10).bytes, mbapCoils(3, 0)) << "once it has gone, the next is taken";
  next.reset();
  ASSERT_TRUE(sim.waitForLine("close 3"));
  sim.stop();
  EXPECT_EQ(transcriptOf(sim),
            (lines{"accept 1 127.0.0.1", "rx 1 " + readCoils, "tx " + mbapCoils(1, 0),
                   "accept 2 127.0.0.1 fault=one-client", "close 2", "rx 2 " + readCoils,
                   "tx " + mbapCoils(2, 0), "close 1", "accept 3 127.0.0.1",
                   "rx 3 " + readCoils, "tx " + mbapCoils(3, 0), "close 3", "coils 00"}));
}

TEST(SimListening, SilentAndFragmentsOverTCP) {
  // Silent: the connection is taken, the request recorded, nothing comes
  // back; the reply that does come is the next request's.
  {
    simulator sim = startListeningSimulator({"-framing", "mbap", "-fault", "silent@1:1"});
    uniqueFd c = connectTo(sim.link);
    sendHex(c, mbapRead(1));
    ASSERT_TRUE(sim.waitForRequest(1));
    sendHex(c, mbapRead(2));
    EXPECT_EQ(receiveReading(c, 10).bytes, mbapCoils(2, 0));
    sim.stop();
  }
  // Fragments: the reply a byte at a time, whole in the end.
  simulator sim = startListeningSimulator({"-framing", "mbap", "-coils", "0x2", "-fault",
                                           "fragments", "-fragment-size", "1",
                                           "-fragment-delay", "10ms"});
  uniqueFd c = connectTo(sim.link);
  sendHex(c, mbapRead(9));
  EXPECT_EQ(receiveReading(c, 10).bytes, mbapCoils(9, 0x02));
  EXPECT_EQ(sim.stop(), "02");
  EXPECT_EQ(transcriptOf(sim)[1], "rx 1 " + readCoils + " fault=fragments");
}

// The flood goes out without waiting forever: a client that takes none of
// it holds the module a bounded while, and the next client is answered.
TEST(SimListening, FloodIsGarbageWrittenWithABound) {
  simulator sim = startListeningSimulator({"-fault", "flood@1:2"});
  {
    uniqueFd reader = connectTo(sim.link);
    sendHex(reader, readCoils);
    const reading got = receiveReading(reader, vandrik::sim::floodSize);
    EXPECT_EQ(got.end, "");
    EXPECT_EQ(got.bytes.size(), 2 * vandrik::sim::floodSize);
    EXPECT_NE(got.bytes.substr(0, 12), coilsReply(0)) << "garbage, not the reply";
  }
  uniqueFd stalled = connectTo(sim.link, 1024);
  sendHex(stalled, readCoils);
  ASSERT_TRUE(sim.waitForRequest(2));
  uniqueFd next = connectTo(sim.link);
  sendHex(next, readCoils);
  EXPECT_EQ(receiveReading(next, 6).bytes, coilsReply(0));
  sim.stop();
  const lines t = transcriptOf(sim);
  EXPECT_NE(std::find(t.begin(), t.end(), "tx-flood 65536"), t.end());
  EXPECT_EQ(std::count(t.begin(), t.end(), "tx-flood 65536"), 2);
  EXPECT_NE(std::find(t.begin(), t.end(), "rx 3 " + readCoils), t.end());
}

// A client may connect again before the module has read the end of the
// last, or keep two connections open: each has its own framer, the module
// behind them, its coils and request numbers, is one.
TEST(SimListening, ConnectionsShareTheModule) {
  const std::string write = "000100000006" "01050002ff00";
  simulator sim = startListeningSimulator({"-framing", "mbap"});
  {
    uniqueFd first = connectTo(sim.link);
    sendHex(first, write);
    EXPECT_EQ(receiveReading(first, 12).bytes, write);
  }
  uniqueFd again = connectTo(sim.link);
  sendHex(again, mbapRead(2));
  EXPECT_EQ(receiveReading(again, 10).bytes, mbapCoils(2, 0x04)) << "the write of connection 1";

  // Half a request on one, a whole one on another, then the other half.
  uniqueFd other = connectTo(sim.link);
  const std::string read = mbapRead(3);
  sendHex(again, read.substr(0, 10));
  ASSERT_TRUE(sim.waitForLine("accept 3 "));
  sendHex(other, mbapRead(4));
  EXPECT_EQ(receiveReading(other, 10).bytes, mbapCoils(4, 0x04));
  sendHex(again, read.substr(10));
  EXPECT_EQ(receiveReading(again, 10).bytes, mbapCoils(3, 0x04));
  EXPECT_EQ(sim.stop(), "04");
  EXPECT_EQ(sim.received(), (lines{writeCoil(3, true), readCoils, readCoils, readCoils}));
  const lines t = transcriptOf(sim);
  for (const char* line : {"accept 1 127.0.0.1", "close 1", "accept 2 127.0.0.1",
                           "accept 3 127.0.0.1", "close 2", "close 3"}) {
    EXPECT_EQ(std::count(t.begin(), t.end(), line), 1) << line;
  }
}

// SIGTERM with connections open: the input already taken is finished
// (half a request recorded as partial), every connection closed, the
// coils written, exit 0; the clients read the end of the stream.
TEST(SimListening, EndsOnSIGTERMWithConnectionsOpen) {
  struct row {
    const char* framing;
    std::string half;
    lines tail;  // of the transcript
  };
  const row rows[] = {
      {"mbap", "0001000000", {"close 1", "rx-ignored 0001000000 partial", "close 2", "coils 0a"}},
      {"rtu", "010100", {"rx-ignored 010100 partial", "close 1", "close 2", "coils 0a"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.framing);
    simulator sim = startListeningSimulator({"-framing", r.framing, "-coils", "0xa"});
    uniqueFd idle = connectTo(sim.link);
    uniqueFd busy = connectTo(sim.link);
    ASSERT_TRUE(sim.waitForLine("accept 2 "));
    sendHex(busy, r.half);
    if (std::string(r.framing) == "rtu") {
      // Taken in: an RTU partial ends at the silence, 3.6 ms at 9600 baud.
      ASSERT_TRUE(sim.waitForLine("rx-ignored " + r.half + " partial"));
    }
    // Modbus TCP has no silence rule: the half waits, and is read before
    // the signal is (it was queued first), then recorded at the end.
    EXPECT_EQ(sim.stop(), "0a");
    EXPECT_EQ(receiveToEnd(idle).end, "eof");
    EXPECT_EQ(receiveToEnd(busy).end, "eof");
    const lines t = transcriptOf(sim);
    EXPECT_EQ(std::count(t.begin(), t.end(), "rx-ignored " + r.half + " partial"), 1);
    ASSERT_GE(t.size(), r.tail.size());
    EXPECT_EQ(lines(t.end() - static_cast<ptrdiff_t>(r.tail.size()), t.end()), r.tail);
  }
}

TEST(SimListening, ListensOnIPv6Loopback) {
  {
    uniqueFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (!probe || bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(errno);
    }
  }
  simulator sim = startListeningSimulator({"-listen", "[::1]:0", "-framing", "mbap", "-coils", "1"});
  EXPECT_TRUE(sim.link.starts_with("[::1]:")) << sim.link;
  uniqueFd c = connectTo(sim.link);
  sendHex(c, mbapRead(5));
  EXPECT_EQ(receiveReading(c, 10).bytes, mbapCoils(5, 0x01));
  EXPECT_EQ(sim.stop(), "01");
  EXPECT_TRUE(sim.transcript()[0].starts_with("accept 1 [::1]:")) << sim.transcript()[0];
}

// It listens only where it is told: on 127.0.0.1, not on the other
// loopback addresses.
TEST(SimListening, ListensOnlyWhereItIsTold) {
  simulator sim = startListeningSimulator({"-listen", "127.0.0.1:0"});
  const std::string port = sim.link.substr(sim.link.rfind(':'));
  uniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port.substr(1))));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_NE(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(sim.stop(), "00");
}

TEST(SimListening, CannotListenWhereItIsNotAllowed) {
  // A port taken: by a listener of the test's own.
  uniqueFd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  socklen_t size = sizeof a;
  ASSERT_EQ(getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const vandrik::support::processResult r =
      vandrik::support::runProgram(vandrik::support::simulatorBinary(), {"-listen", where}, 10s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vandrik-sim: bind " + where + ": Address already in use\n");
}

}  // namespace

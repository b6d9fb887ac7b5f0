// vandrik over TCP against libmodbus, end to end: the built tool at
// tcp://127.0.0.1:PORT against libmodbus's own Modbus TCP server, and at
// rtu+tcp://127.0.0.1:PORT against libmodbus's RTU server on a bridged wire
// behind socat, which stands for an Ethernet serial server in transparent
// mode (interop/peer.h). The server's final coils prove what really
// switched, its transcript what it took as requests (in their RTU form
// either way), and the connections it accepted that each attempt had one of
// its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "interop/peer.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/sequence.h"
#include "support/startfailure.h"

namespace vandrik {
namespace {

using support::networkPeer;
using support::processResult;
using support::runVandrik;
using support::scheme;
using support::startNetworkPeer;
using frames = std::vector<std::string>;

// How the tool reaches the server: the scheme, the wire's speed behind a
// serial server (rtu+tcp only), and the server's unit.
struct target {
  scheme how;
  int baud;
  int unit;
};

using support::readCoilsAt;
using support::writeCoilAt;

networkPeer startAt(const target& t, const std::string& coils) {
  return startNetworkPeer(t.how, {"-address", std::to_string(t.unit), "-coils", coils}, t.baud);
}

// The tool's command line for that server: -port and -address set; no
// -baud, which a network port refuses.
std::vector<std::string> on(const networkPeer& p, const target& t, const std::string& command,
                            const std::vector<std::string>& flags) {
  std::vector<std::string> args = {command, "-port", p.port, "-address", std::to_string(t.unit)};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// What the server took: `want`, each on a connection of its own; over
// tcp:// each under a header with protocol 0, the length of a 5-byte PDU
// and its unit, and no transaction identifier twice in the run.
void expectTook(const networkPeer& p, const target& t, const frames& want) {
  EXPECT_EQ(p.peer.received(), want);
  EXPECT_EQ(support::connectionsTaken(p), want.size()) << "one connection per attempt";
  if (t.how != scheme::tcp) return;
  const std::vector<std::string> headers = support::mbapHeaders(p.peer);
  ASSERT_EQ(headers.size(), want.size());
  std::set<std::string> ids;
  for (const std::string& h : headers) {
    EXPECT_EQ(h.substr(4), fmt::format("00000006{:02x}", t.unit)) << h;
    ids.insert(h.substr(0, 4));
  }
  EXPECT_EQ(ids.size(), headers.size()) << "a transaction identifier repeats within the run";
}

class LibmodbusOverTCP : public ::testing::TestWithParam<target> {};

TEST_P(LibmodbusOverTCP, StatusReadsTheServersCoils) {
  const target t = GetParam();
  struct row {
    std::string coils;
    std::string out;
  };
  const row rows[] = {
      {"0x05", "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n"},
      {"0x0a", "relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("coils {}", c.coils));
    networkPeer p = startAt(t, c.coils);
    const processResult r = runVandrik(on(p, t, "status", {}));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    expectTook(p, t, {readCoilsAt(t.unit)});
    EXPECT_EQ(p.stop(), c.coils.substr(2));
  }
}

// Over a network, probe makes one round at the server's rate: the read at
// -address answers, and the report names the port without a baud.
TEST_P(LibmodbusOverTCP, ProbeFindsTheServerInOneRound) {
  const target t = GetParam();
  networkPeer p = startAt(t, "0x06");
  const processResult r = runVandrik(on(p, t, "probe", {"-timeout", "700ms"}));
  EXPECT_EQ(r.out, fmt::format("detected: port={} address={}\n", p.port, t.unit) +
                       "relay_1=OFF relay_2=ON relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  expectTook(p, t, {readCoilsAt(t.unit)});
  EXPECT_EQ(p.stop(), "06");
}

TEST_P(LibmodbusOverTCP, SetSwitchesOnAndOffAndReadsBack) {
  const target t = GetParam();
  struct row {
    std::string coils;
    int relay;
    bool on;
    std::string out;
    std::string final;
  };
  const row rows[] = {
      {"0x00", 2, true, "relay_2: on=true verified\n", "02"},
      {"0x0f", 4, false, "relay_4: on=false verified\n", "07"},
      {"0x09", 1, false, "relay_1: on=false verified\n", "08"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("coils {} relay {} on={}", c.coils, c.relay, c.on));
    networkPeer p = startAt(t, c.coils);
    std::vector<std::string> flags = {"-relay", std::to_string(c.relay), "-confirm"};
    if (c.on) flags.push_back("-on");
    const processResult r = runVandrik(on(p, t, "set", flags));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    expectTook(p, t, {writeCoilAt(t.unit, c.relay, c.on), readCoilsAt(t.unit)});
    EXPECT_EQ(p.stop(), c.final);
  }
}

TEST_P(LibmodbusOverTCP, SetTemporaryHoldsThenRestores) {
  const target t = GetParam();
  networkPeer p = startAt(t, "0x04");
  const processResult r = runVandrik(
      on(p, t, "set-temporary", {"-relay", "3", "-restore-after", "1s", "-confirm"}));
  EXPECT_EQ(r.out,
            "relay_3: temporary on=false verified; restoring on=true in 1s\n"
            "relay_3: restored on=true and verified\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  const std::string read = readCoilsAt(t.unit);
  expectTook(p, t, {read, writeCoilAt(t.unit, 3, false), read, writeCoilAt(t.unit, 3, true), read});
  EXPECT_EQ(p.stop(), "04");
}

TEST_P(LibmodbusOverTCP, SequenceExercisesAllRelaysAndRestores) {
  const target t = GetParam();
  networkPeer p = startAt(t, "0x09");
  const processResult r = runVandrik(
      on(p, t, "sequence", {"-cycles", "1", "-step-delay", "200ms", "-confirm"}));
  EXPECT_EQ(r.out, support::sequenceReport("relay_1=ON relay_2=OFF relay_3=OFF relay_4=ON", 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  const frames want = support::oneCycleSequence(t.unit, 0x09);
  expectTook(p, t, want);
  EXPECT_EQ(p.stop(), "09");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LibmodbusOverTCP,
    ::testing::Values(target{scheme::tcp, 0, 1}, target{scheme::tcp, 0, 17},
                      target{scheme::tcp, 0, 247}, target{scheme::rtuOverTCP, 9600, 1},
                      target{scheme::rtuOverTCP, 115200, 17},
                      target{scheme::rtuOverTCP, 19200, 247}),
    [](const ::testing::TestParamInfo<target>& info) {
      const target& t = info.param;
      return t.how == scheme::tcp ? fmt::format("tcp_unit{}", t.unit)
                                  : fmt::format("rtu_over_tcp_baud{}_unit{}", t.baud, t.unit);
    });

// Over tcp:// there is no parser to clear: the retry is the request again,
// on a new connection, under a transaction identifier of its own, so that a
// late reply to the first cannot pass for the second's.
TEST(LibmodbusOverTCPRetry, RetriesThePlainRequestOnANewConnection) {
  struct row {
    int unanswered;
    std::string out;
    std::string err;
    frames received;
  };
  const std::string silent = "timeout after reading 0/9 bytes";
  const row rows[] = {
      {1, "relay_1=OFF relay_2=ON relay_3=ON relay_4=OFF\n", "", {readCoilsAt(1)}},
      {2, "",
       "vandrik: normal attempt: " + silent + "; plain retry (no parser to clear over Modbus TCP): " +
           silent + "\n",
       {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} unanswered", c.unanswered));
    networkPeer p = startNetworkPeer(
        scheme::tcp, {"-coils", "0x06", "-unanswered", std::to_string(c.unanswered)});
    // The retry's answer must come within it however busy the machine.
    const processResult r = runVandrik({"status", "-port", p.port, "-timeout", "1s"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(p.peer.received(), c.received);
    EXPECT_EQ(support::connectionsTaken(p), 2u);
    // Every request, answered or not: the same read, with two identifiers.
    std::vector<std::string> ids;
    for (const std::string& line : p.peer.transcript()) {
      const size_t at = line.find(" mbap=");
      if (at == std::string::npos) continue;
      EXPECT_NE(line.find(readCoilsAt(1)), std::string::npos) << line;
      ids.push_back(line.substr(at + 6, 4));
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(p.stop(), "06");
  }
}

// Over rtu+tcp:// the clear retry goes through the serial server as on a
// line, and libmodbus reads it as on a line (libmodbus_test.cpp): the first
// half of CR LF CR LF CR LF CR LF as a frame for unit 13, the next 5 bytes
// skipped as that unit's reply at any other unit, so the request after the
// sequence is served only at unit 13. Each attempt has its own connection.
TEST(LibmodbusOverTCPClearRetry, ServesTheRequestAfterTheSequenceOnlyAtUnit13) {
  struct row {
    int unit;
    std::string out;
    std::string err;
    frames received;
  };
  const row rows[] = {
      {1, "", "vandrik: " + support::noAnswer + "\n", {}},
      {17, "", "vandrik: " + support::noAnswer + "\n", {}},
      {13, "relay_1=OFF relay_2=ON relay_3=ON relay_4=OFF\n", "", {readCoilsAt(13)}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("unit {}", c.unit));
    // The wire behind the serial server loses the first request whole.
    networkPeer p = startNetworkPeer(
        scheme::rtuOverTCP,
        {"-address", std::to_string(c.unit), "-coils", "0x06", "-lose-bytes", "8"});
    // The retry's answer must come within it however busy the machine.
    const processResult r = runVandrik(
        {"status", "-port", p.port, "-address", std::to_string(c.unit), "-timeout", "1s"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(p.peer.received(), c.received);
    EXPECT_EQ(support::connectionsTaken(p), 2u);
    EXPECT_EQ(p.stop(), "06");
  }
}

// A server that does not start fails the test and ends it, over TCP too:
// the tests above need no check of p.port.
TEST(LibmodbusOverTCPPeer, AStartThatFailsFailsTheTestAndEndsIt) {
  support::expectStartFailsAndEnds(
      [] { startNetworkPeer(scheme::tcp, {"-lose-bytes", "8"}); },
      "libmodbus-peer exited with status 2 before its link appeared\n"
      "libmodbus-peer: -lose-bytes needs the bridged wire, not -tcp\n");
}

}  // namespace
}  // namespace vandrik

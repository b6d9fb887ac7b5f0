// vandrik against libmodbus, end to end, by each of the three ways a module
// is reached: on a line (the built tool on one end of a bridged wire,
// libmodbus's RTU server with its modbus_receive / modbus_reply loop on the
// other), at rtu+tcp://127.0.0.1:PORT (the same server and wire behind
// socat, which stands for an Ethernet serial server in transparent mode),
// and at tcp://127.0.0.1:PORT (libmodbus's own Modbus TCP server); see
// interop/peer.h. The server's final coils prove what really switched, its
// transcript what it took as requests (in their RTU form every way), and
// over a network the connections it accepted that each attempt had one of
// its own.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ostream>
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

using support::modbusPeer;
using support::processResult;
using support::reachedPeer;
using support::readCoilsAt;
using support::runVandrik;
using support::startPeer;
using support::startPeerBy;
using support::way;
using support::writeCoilAt;
using frames = std::vector<std::string>;

// How the tool reaches the server: the way, the wire's speed (on a line and
// behind socat; none over tcp://), and the server's unit.
struct target {
  way how;
  int baud;
  int unit;
};

// Every row of behaviour below runs against each of these.
const target targets[] = {
    {way::line, 9600, 1},          {way::line, 115200, 1},
    {way::line, 19200, 17},        {way::line, 115200, 247},
    {way::rtuOverTCP, 9600, 1},    {way::rtuOverTCP, 115200, 17},
    {way::rtuOverTCP, 19200, 247}, {way::tcp, 0, 1},
    {way::tcp, 0, 17},             {way::tcp, 0, 247},
};

std::vector<target> networkTargets() {
  std::vector<target> out;
  for (const target& t : targets) {
    if (t.how != way::line) out.push_back(t);
  }
  return out;
}

std::string nameOf(const target& t) {
  if (t.how == way::tcp) return fmt::format("tcp_unit{}", t.unit);
  return fmt::format("{}_baud{}_unit{}", support::wayName(t.how), t.baud, t.unit);
}
std::string targetName(const ::testing::TestParamInfo<target>& info) { return nameOf(info.param); }
// A failure names its target, not its bytes.
void PrintTo(const target& t, std::ostream* os) { *os << nameOf(t); }

reachedPeer startAt(const target& t, const std::string& coils) {
  return startPeerBy(t.how, {"-address", std::to_string(t.unit), "-coils", coils}, t.baud);
}

// The tool's command line for that server: -port and -address set, and
// -baud on a line only, as a network port refuses it.
std::vector<std::string> on(const reachedPeer& p, const target& t, const std::string& command,
                            const std::vector<std::string>& flags) {
  std::vector<std::string> args = {command, "-port", p.port};
  if (t.how == way::line) args.insert(args.end(), {"-baud", std::to_string(t.baud)});
  args.insert(args.end(), {"-address", std::to_string(t.unit)});
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// What the server took: `want`; over a network each on a connection of its
// own; over tcp:// each under a header with protocol 0, the length of a
// 5-byte PDU and its unit, and no transaction identifier twice in the run.
void expectTook(const reachedPeer& p, const target& t, const frames& want) {
  EXPECT_EQ(p.peer.received(), want);
  if (t.how == way::line) return;
  EXPECT_EQ(support::connectionsTaken(p), want.size()) << "one connection per attempt";
  if (t.how != way::tcp) return;
  const std::vector<std::string> headers = support::mbapHeaders(p.peer);
  ASSERT_EQ(headers.size(), want.size());
  std::set<std::string> ids;
  for (const std::string& h : headers) {
    EXPECT_EQ(h.substr(4), fmt::format("00000006{:02x}", t.unit)) << h;
    ids.insert(h.substr(0, 4));
  }
  EXPECT_EQ(ids.size(), headers.size()) << "a transaction identifier repeats within the run";
}

class Libmodbus : public ::testing::TestWithParam<target> {};

TEST_P(Libmodbus, StatusReadsTheServersCoils) {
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
    reachedPeer p = startAt(t, c.coils);
    const processResult r = runVandrik(on(p, t, "status", {}));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    expectTook(p, t, {readCoilsAt(t.unit)});
    EXPECT_EQ(p.stop(), c.coils.substr(2));
  }
}

TEST_P(Libmodbus, SetSwitchesOnAndOffAndReadsBack) {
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
    reachedPeer p = startAt(t, c.coils);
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

TEST_P(Libmodbus, SetTemporaryHoldsThenRestores) {
  const target t = GetParam();
  reachedPeer p = startAt(t, "0x04");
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

TEST_P(Libmodbus, SequenceExercisesAllRelaysAndRestores) {
  const target t = GetParam();
  reachedPeer p = startAt(t, "0x09");
  const processResult r = runVandrik(
      on(p, t, "sequence", {"-cycles", "1", "-step-delay", "200ms", "-confirm"}));
  EXPECT_EQ(r.out, support::sequenceReport("relay_1=ON relay_2=OFF relay_3=OFF relay_4=ON", 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  expectTook(p, t, support::oneCycleSequence(t.unit, 0x09));
  EXPECT_EQ(p.stop(), "09");
}

INSTANTIATE_TEST_SUITE_P(Targets, Libmodbus, ::testing::ValuesIn(targets), targetName);

// Over a network, probe makes one round at the server's rate: the read at
// -address answers, and the report names the port without a baud. On a
// line it searches the rates instead (LibmodbusProbe below).
class LibmodbusNetwork : public ::testing::TestWithParam<target> {};

TEST_P(LibmodbusNetwork, ProbeFindsTheServerInOneRound) {
  const target t = GetParam();
  reachedPeer p = startAt(t, "0x06");
  const processResult r = runVandrik(on(p, t, "probe", {"-timeout", "700ms"}));
  EXPECT_EQ(r.out, fmt::format("detected: port={} address={}\n", p.port, t.unit) +
                       "relay_1=OFF relay_2=ON relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  expectTook(p, t, {readCoilsAt(t.unit)});
  EXPECT_EQ(p.stop(), "06");
}

INSTANTIATE_TEST_SUITE_P(Targets, LibmodbusNetwork, ::testing::ValuesIn(networkTargets()),
                         targetName);

std::string noResponse(int baud) {
  return fmt::format(
      "baud={} no_response status_error={} discovery_error=timeout after reading 0/7 bytes\n",
      baud, support::noAnswer);
}

// On a line only. libmodbus frames requests by their length, not by the
// silence between them, and drops a partial frame only when no byte comes
// for its byte timeout (500 ms by default). Garbage from the rates tried
// before leaves it out of step until then: the probe finds it only with a
// -timeout that keeps the line silent longer than that between rates.
// Against such a server, every rate tried faster fails (see the README).
TEST(LibmodbusProbe, FindsTheRateAndUnitTheServerListensAt) {
  struct row {
    std::vector<std::string> peer;
    std::vector<std::string> flags;
    std::vector<int> silentRates;  // reported as no_response, in table order
    std::string detected;          // after "detected: port=<link> "
    std::string relays;
    frames received;
    std::string coils;
  };
  const std::string slow = "700ms";
  const row rows[] = {
      {{"-baud", "19200", "-coils", "0x05"},
       {"-timeout", slow},
       {9600, 38400},
       "baud=19200 address=1",
       "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF",
       {readCoilsAt(1)},
       "05"},
      {{"-baud", "9600", "-address", "17", "-coils", "0x0a"},
       {"-timeout", slow, "-address", "17"},
       {},
       "baud=9600 address=17",
       "relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON",
       {readCoilsAt(17)},
       "0a"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(
        fmt::format("peer {} / probe {}", fmt::join(c.peer, " "), fmt::join(c.flags, " ")));
    modbusPeer peer = startPeer(c.peer);
    std::vector<std::string> args = {"probe", "-port", peer.link};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const processResult r = runVandrik(args);
    std::string want;
    for (int baud : c.silentRates) want += noResponse(baud);
    EXPECT_EQ(r.out, want + "detected: port=" + peer.link + " " + c.detected + "\n" + c.relays + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    // The garbage of the wrong rates never passed for a request.
    EXPECT_EQ(peer.received(), c.received);
    EXPECT_EQ(peer.stop(), c.coils);
  }
}

// The clear retry after a request lost on the wire, on a line and through
// the serial server alike (the sequence has no place on tcp://: the plain
// retry below). libmodbus reads the first half of CR LF CR LF CR LF CR LF
// as a 4-byte frame for unit 13. At any other unit it then takes the next 5
// bytes for that unit's reply and skips them: the rest of the sequence and
// the first byte of the request, which is lost with them. At unit 13 the
// halves fail their CRC and the request after them is served. Over
// rtu+tcp:// each attempt has its own connection.
TEST(LibmodbusClearRetry, ServesTheRequestAfterTheSequenceOnlyAtUnit13) {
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
  for (const way how : {way::line, way::rtuOverTCP}) {
    for (const row& c : rows) {
      SCOPED_TRACE(fmt::format("{} unit {}", support::wayName(how), c.unit));
      // The wire loses the first request whole.
      reachedPeer p = startPeerBy(
          how, {"-address", std::to_string(c.unit), "-coils", "0x06", "-lose-bytes", "8"});
      // No -baud: the tool's default meets the wire's 9600. The retry's
      // answer must come within it however busy the machine.
      const processResult r = runVandrik(
          {"status", "-port", p.port, "-address", std::to_string(c.unit), "-timeout", "1s"});
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(p.peer.received(), c.received);
      if (how == way::rtuOverTCP) {
        EXPECT_EQ(support::connectionsTaken(p), 2u);
      }
      EXPECT_EQ(p.stop(), "06");
    }
  }
}

// Over tcp:// only: there is no parser to clear, and the retry is the
// request again, on a new connection, under a transaction identifier of its
// own, so that a late reply to the first cannot pass for the second's.
TEST(LibmodbusTCPRetry, RetriesThePlainRequestOnANewConnection) {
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
    reachedPeer p =
        startPeerBy(way::tcp, {"-coils", "0x06", "-unanswered", std::to_string(c.unanswered)});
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

// A server that does not start fails the test and ends it, on the wire and
// over TCP: the tests above need no check of the link or the port.
TEST(LibmodbusPeer, AStartThatFailsFailsTheTestAndEndsIt) {
  struct row {
    way how;
    std::vector<std::string> args;
    int baud;
    std::string report;
  };
  const std::string exited = "libmodbus-peer exited with status 2 before its link appeared\n";
  const row rows[] = {
      {way::line, {}, 12345, exited + "libmodbus-peer: -baud 12345 is not a rate libmodbus knows\n"},
      {way::tcp, {"-lose-bytes", "8"}, 0,
       exited + "libmodbus-peer: -lose-bytes needs the bridged wire, not -tcp\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(support::wayName(c.how));
    support::expectStartFailsAndEnds([&c] { startPeerBy(c.how, c.args, c.baud); }, c.report);
  }
}

}  // namespace
}  // namespace vandrik

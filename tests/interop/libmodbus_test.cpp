// vandrik against a Modbus RTU server written with libmodbus, end to end:
// the built tool on one end of a bridged wire, libmodbus's modbus_receive /
// modbus_reply loop on the other. The server's final coils prove what really
// switched, and its transcript what it took as requests.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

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
using support::runVandrik;
using support::startPeer;
using frames = std::vector<std::string>;

// The line the tool and the server share: speed and the server's unit.
struct line {
  int baud;
  int unit;
};

using support::readCoilsAt;
using support::writeCoilAt;

modbusPeer startAt(const line& l, const std::string& coils) {
  return startPeer({"-baud", std::to_string(l.baud), "-address", std::to_string(l.unit),
                    "-coils", coils});
}

// The tool's command line for that line: -port, -baud and -address set.
std::vector<std::string> on(const modbusPeer& peer, const line& l, const std::string& command,
                            const std::vector<std::string>& flags) {
  std::vector<std::string> args = {command, "-port", peer.link, "-baud", std::to_string(l.baud),
                                   "-address", std::to_string(l.unit)};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

class Libmodbus : public ::testing::TestWithParam<line> {};

TEST_P(Libmodbus, StatusReadsTheServersCoils) {
  const line l = GetParam();
  modbusPeer peer = startAt(l, "0x05");
  const processResult r = runVandrik(on(peer, l, "status", {}));
  EXPECT_EQ(r.out, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(peer.received(), frames{readCoilsAt(l.unit)});
  EXPECT_EQ(peer.stop(), "05");
}

TEST_P(Libmodbus, SetSwitchesOnAndOffAndReadsBack) {
  const line l = GetParam();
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
    modbusPeer peer = startAt(l, c.coils);
    std::vector<std::string> flags = {"-relay", std::to_string(c.relay), "-confirm"};
    if (c.on) flags.push_back("-on");
    const processResult r = runVandrik(on(peer, l, "set", flags));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(peer.received(), (frames{writeCoilAt(l.unit, c.relay, c.on), readCoilsAt(l.unit)}));
    EXPECT_EQ(peer.stop(), c.final);
  }
}

TEST_P(Libmodbus, SetTemporaryHoldsThenRestores) {
  const line l = GetParam();
  modbusPeer peer = startAt(l, "0x04");
  const processResult r = runVandrik(
      on(peer, l, "set-temporary", {"-relay", "3", "-restore-after", "1s", "-confirm"}));
  EXPECT_EQ(r.out,
            "relay_3: temporary on=false verified; restoring on=true in 1s\n"
            "relay_3: restored on=true and verified\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  const std::string read = readCoilsAt(l.unit);
  EXPECT_EQ(peer.received(),
            (frames{read, writeCoilAt(l.unit, 3, false), read, writeCoilAt(l.unit, 3, true), read}));
  EXPECT_EQ(peer.stop(), "04");
}

TEST_P(Libmodbus, SequenceExercisesAllRelaysAndRestores) {
  const line l = GetParam();
  modbusPeer peer = startAt(l, "0x09");
  const processResult r = runVandrik(
      on(peer, l, "sequence", {"-cycles", "1", "-step-delay", "200ms", "-confirm"}));
  EXPECT_EQ(r.out, support::sequenceReport("relay_1=ON relay_2=OFF relay_3=OFF relay_4=ON", 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  const frames want = support::oneCycleSequence(l.unit, 0x09);
  EXPECT_EQ(peer.received(), want);
  EXPECT_EQ(peer.stop(), "09");
}

INSTANTIATE_TEST_SUITE_P(Lines, Libmodbus,
                         ::testing::Values(line{9600, 1}, line{115200, 1}, line{19200, 17},
                                           line{115200, 247}),
                         [](const ::testing::TestParamInfo<line>& info) {
                           return fmt::format("baud{}_unit{}", info.param.baud, info.param.unit);
                         });

std::string noResponse(int baud) {
  return fmt::format(
      "baud={} no_response status_error={} discovery_error=timeout after reading 0/7 bytes\n",
      baud, support::noAnswer);
}

// libmodbus frames requests by their length, not by the silence between
// them, and drops a partial frame only when no byte comes for its byte
// timeout (500 ms by default). Garbage from the rates tried before leaves
// it out of step until then: the probe finds it only with a -timeout that
// keeps the line silent longer than that between rates. Against such a
// server, every rate tried faster fails (see the README).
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

// The clear retry after a request lost on the wire. libmodbus reads the
// first half of CR LF CR LF CR LF CR LF as a 4-byte frame for unit 13. At
// any other unit it then takes the next 5 bytes for that unit's reply and
// skips them: the rest of the sequence and the first byte of the request,
// which is lost with them. At unit 13 the halves fail their CRC and the
// request after them is served.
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
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("unit {}", c.unit));
    // The wire loses the first request whole.
    modbusPeer peer = startPeer({"-address", std::to_string(c.unit), "-coils", "0x06",
                                 "-lose-bytes", "8"});
    // The retry's answer must come within it however busy the machine.
    const processResult r = runVandrik({"status", "-port", peer.link, "-address",
                                        std::to_string(c.unit), "-timeout", "1s"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(peer.received(), c.received);
    EXPECT_EQ(peer.stop(), "06");
  }
}

// A peer that does not start fails the test and ends it: the tests above
// need no check of peer.link.
TEST(LibmodbusPeer, AStartThatFailsFailsTheTestAndEndsIt) {
  support::expectStartFailsAndEnds([] { startPeer({"-baud", "12345"}); },
                                   "libmodbus-peer exited with status 2 before its link appeared\n"
                                   "libmodbus-peer: -baud 12345 is not a rate libmodbus knows\n");
}

}  // namespace
}  // namespace vandrik

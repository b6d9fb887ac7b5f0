// vandrik-gateway between Modbus TCP clients and the module: mbpoll,
// libmodbus's client and vandrik itself reach the simulator through it,
// with the simulator on a pseudo-terminal and behind a serial server
// (rtu+tcp://) alike (interop/gateway.h). The simulator's transcript shows
// each request in the RTU form the gateway gave it, its final coils what
// really switched; the gateway is ended by each test and must stop cleanly.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "interop/gateway.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/sequence.h"
#include "support/startfailure.h"

#ifndef MBPOLL_BIN
#error "MBPOLL_BIN must be defined by the build"
#endif
#ifndef LIBMODBUS_CLIENT_BIN
#error "LIBMODBUS_CLIENT_BIN must be defined by the build"
#endif

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::backEnd;
using support::gatewayed;
using support::processResult;
using support::readCoils;
using support::readCoilsAt;
using support::runVandrik;
using support::withCRC;
using support::writeCoil;
using support::writeCoilAt;
using frames = std::vector<std::string>;
using words = std::vector<std::string>;

const backEnd backEnds[] = {backEnd::pty, backEnd::serialServer};

std::string backEndName(const ::testing::TestParamInfo<backEnd>& info) {
  return support::backEndName(info.param);
}

class Gateway : public ::testing::TestWithParam<backEnd> {};

// mbpoll's one poll (-1) in TCP mode through the gateway. Its timeout is
// generous: a gateway under emulation on a busy machine is slow, and no
// verdict here depends on it.
processResult mbpoll(const gatewayed& g, const words& flags, const words& values = {}) {
  words args = {"-m", "tcp", "-p", g.tcpPort(), "-a", "1", "-1", "-o", "5"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("127.0.0.1");
  args.insert(args.end(), values.begin(), values.end());
  return support::runProgram(MBPOLL_BIN, args);
}

TEST_P(Gateway, MbpollReadsAndWritesCoils) {
  struct poll {
    words flags;
    words values;       // a write's
    std::string ending;  // of mbpoll's report
  };
  struct row {
    std::string coils;
    std::vector<poll> polls;  // one after the other, each its own connection
    frames received;
    std::string final;
  };
  const std::string four = "-- Polling slave 1...\n[1]: \t1\n[2]: \t0\n[3]: \t1\n[4]: \t0\n\n";
  const std::string written = "Written 1 references.\n\n";
  const row rows[] = {
      {"0x05", {{{"-t", "0", "-r", "1", "-c", "4"}, {}, four}}, {readCoils}, "05"},
      // The write, then a read through the gateway that sees it.
      {"0x05",
       {{{"-t", "0", "-r", "2"}, {"1"}, written},
        {{"-t", "0", "-r", "1", "-c", "4"}, {}, "[1]: \t1\n[2]: \t1\n[3]: \t1\n[4]: \t0\n\n"}},
       {writeCoil(2, true), readCoils},
       "07"},
      {"0x05", {{{"-t", "0", "-0", "-r", "2"}, {"0"}, written}}, {writeCoil(3, false)}, "01"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("from {}, first {}", c.coils, fmt::join(c.polls.front().flags, " ")));
    gatewayed g = support::startGatewayed(GetParam(), {"-coils", c.coils});
    for (const poll& p : c.polls) {
      const processResult r = mbpoll(g, p.flags, p.values);
      EXPECT_TRUE(r.out.ends_with(p.ending)) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitCode, 0);
    }
    EXPECT_EQ(g.sim.received(), c.received);
    EXPECT_EQ(g.stop(), c.final);
  }
}

// libmodbus-client with `operations` on one connection to the gateway.
processResult libmodbusClient(const gatewayed& g, const words& operations) {
  words args = {"-connect", g.gateway.address};
  args.insert(args.end(), operations.begin(), operations.end());
  return support::runProgram(LIBMODBUS_CLIENT_BIN, args);
}

TEST_P(Gateway, LibmodbusReadsAndWritesCoils) {
  struct row {
    std::string coils;
    words operations;
    std::string out;
    frames received;
    std::string final;
  };
  const row rows[] = {
      {"0x05",
       {"read-coils:0:4", "write-coil:1:1", "read-coils:0:4"},
       "coils 1 0 1 0\nwritten 1=1\ncoils 1 1 1 0\n",
       {readCoils, writeCoil(2, true), readCoils},
       "07"},
      {"0x0f",
       {"write-coil:3:0", "write-coil:0:0", "read-coils:0:4"},
       "written 3=0\nwritten 0=0\ncoils 0 1 1 0\n",
       {writeCoil(4, false), writeCoil(1, false), readCoils},
       "06"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("from {}: {}", c.coils, fmt::join(c.operations, " ")));
    gatewayed g = support::startGatewayed(GetParam(), {"-coils", c.coils});
    const processResult r = libmodbusClient(g, c.operations);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(g.sim.received(), c.received);
    EXPECT_EQ(g.stop(), c.final);
  }
}

// Any function goes to its unit as it came and back, the module's
// exceptions as the module sent them: on a bus of two modules, functions
// the module does not carry (among them ones the gateway knows nothing of
// either) to each unit. Function 0x41 is nobody's: the module cannot tell
// where such a request ends and drops it, and the gateway, having sent it
// whole, answers exception 0x0B after its -timeout; so it does for unit 5,
// where no module is. One connection carries them all.
TEST_P(Gateway, LibmodbusReachesAnyUnitWithAnyFunction) {
  // What the module made of the request: answered it, or dropped it.
  enum class taken { answered, partial, address };
  struct row {
    std::string operation;  // after a unit:N; a raw request names its unit itself
    int unit;
    std::string out;
    std::string request;  // as the module took it
    taken how = taken::answered;
  };
  const row rows[] = {
      {"read-coils:0:4", 3, "coils 1 0 1 0\n", readCoilsAt(3)},
      {"read-registers:0:1", 17, "error Illegal function\n", withCRC("110300000001")},
      {"raw:0303000a0002", 3, "reply 038301\n", withCRC("0303000a0002")},
      // Read exception status and report server ID: a PDU of the function
      // code alone.
      {"raw:0307", 3, "reply 038701\n", withCRC("0307")},
      {"raw:1111", 17, "reply 119101\n", withCRC("1111")},
      {"raw:110f000000040105", 17, "reply 118f01\n", withCRC("110f000000040105")},
      {"write-coil:3:1", 17, "written 3=1\n", writeCoilAt(17, 4, true)},
      // Past the four coils: the module's exception 02.
      {"read-coils:2:4", 17, "error Illegal data address\n", withCRC("110100020004")},
      {"raw:0341", 3, "reply 03c10b\n", withCRC("0341"), taken::partial},
      {"read-coils:0:4", 5, "error Target device failed to respond\n", readCoilsAt(5),
       taken::address},
      {"read-coils:0:4", 17, "coils 1 0 1 1\n", readCoilsAt(17)},
  };
  words operations;
  std::string out;
  frames lines;  // the transcript's, of what came in
  size_t answered = 0;
  for (const row& c : rows) {
    operations.insert(operations.end(), {fmt::format("unit:{}", c.unit), c.operation});
    out += c.out;
    switch (c.how) {
      case taken::answered: lines.push_back(fmt::format("rx {} {}", ++answered, c.request)); break;
      case taken::partial: lines.push_back("rx-ignored " + c.request + " partial"); break;
      case taken::address: lines.push_back("rx-ignored " + c.request + " address"); break;
    }
  }
  gatewayed g = support::startGatewayed(GetParam(), {"-address", "3,17", "-coils", "0x05"},
                                        {"-timeout", "500ms"});
  const processResult r = libmodbusClient(g, operations);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 1) << "three of the operations fail";
  frames took;
  for (const std::string& line : g.sim.transcript()) {
    if (line.starts_with("rx")) took.push_back(line);
  }
  EXPECT_EQ(took, lines);
  EXPECT_EQ(g.stop(), "3=05 17=0d");
}

// Four libmodbus clients at once, each on its own connection and relay:
// every write is answered to the client that made it and every read after
// it shows it, however the four interleave on the one line.
TEST_P(Gateway, LibmodbusClientsAtOnceEachSeeTheirOwnWrites) {
  constexpr int clients = 4;
  constexpr int rounds = 25;  // odd: each relay ends ON
  gatewayed g = support::startGatewayed(GetParam(), {"-coils", "0x00"});
  std::vector<support::runningProgram> running;
  for (int coil = 0; coil < clients; ++coil) {
    running.push_back(support::startProgram(
        LIBMODBUS_CLIENT_BIN,
        {"-connect", g.gateway.address, fmt::format("toggle:{}:{}", coil, rounds)}));
  }
  for (int coil = 0; coil < clients; ++coil) {
    SCOPED_TRACE(fmt::format("client of coil {}", coil));
    const processResult r = support::finish(running[static_cast<size_t>(coil)], 60s);
    EXPECT_EQ(r.out, fmt::format("toggled {} {} times\n", coil, rounds));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
  const frames received = g.sim.received();
  EXPECT_EQ(received.size(), size_t{clients * rounds * 2});
  EXPECT_EQ(std::count(received.begin(), received.end(), readCoils), clients * rounds);
  for (int relay = 1; relay <= clients; ++relay) {
    EXPECT_EQ(std::count(received.begin(), received.end(), writeCoil(relay, true)), (rounds + 1) / 2)
        << "relay " << relay;
    EXPECT_EQ(std::count(received.begin(), received.end(), writeCoil(relay, false)), rounds / 2)
        << "relay " << relay;
  }
  const std::string log = g.gateway.stop();
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  // Four clients in front, and behind the gateway the one connection it
  // holds for its whole life.
  if (g.behind == backEnd::serialServer) {
    const frames lines = g.sim.transcript();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("accept "); }),
              1);
  }
  EXPECT_EQ(g.stop(), "0f");
}

// The time a scan took is the machine's.
std::string withoutScanTime(const std::string& out) {
  return std::regex_replace(out, std::regex(R"(addresses in [0-9]+\.[0-9]s:)"), "addresses in T:");
}

// Every command of vandrik that reaches a module, through the gateway at
// tcp://127.0.0.1:PORT. The gateway's -timeout bounds the wait at an
// address where nothing answers (the scan's); vandrik's own stays longer.
TEST_P(Gateway, VandrikRunsEveryCommandThroughIt) {
  struct row {
    std::string name;
    words simulator;
    words gateway;
    words tool;  // -port follows
    std::string out;  // "PORT" stands for the tool's -port
    frames received;
    std::string final;
  };
  const std::string original = "relay_1=ON relay_2=OFF relay_3=OFF relay_4=ON";
  const row rows[] = {
      {"status", {"-coils", "0x05"}, {}, {"status"},
       "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n", {readCoils}, "05"},
      {"set on", {"-coils", "0x00"}, {}, {"set", "-relay", "2", "-on", "-confirm"},
       "relay_2: on=true verified\n", {writeCoil(2, true), readCoils}, "02"},
      {"set off", {"-coils", "0x0f"}, {}, {"set", "-relay", "4", "-confirm"},
       "relay_4: on=false verified\n", {writeCoil(4, false), readCoils}, "07"},
      {"set-temporary", {"-coils", "0x04"}, {},
       {"set-temporary", "-relay", "3", "-restore-after", "1s", "-confirm"},
       "relay_3: temporary on=false verified; restoring on=true in 1s\n"
       "relay_3: restored on=true and verified\n",
       {readCoils, writeCoil(3, false), readCoils, writeCoil(3, true), readCoils}, "04"},
      {"sequence", {"-coils", "0x09"}, {},
       {"sequence", "-cycles", "1", "-step-delay", "200ms", "-confirm"},
       support::sequenceReport(original, 1), support::oneCycleSequence(1, 0x09), "09"},
      {"probe", {"-address", "17", "-coils", "0x06"}, {}, {"probe", "-address", "17"},
       "detected: port=PORT address=17\nrelay_1=OFF relay_2=ON relay_3=ON relay_4=OFF\n",
       {readCoilsAt(17)}, "06"},
      // Units 1, 2 and 4 are silent: the gateway answers 0x0B, which is
      // no module to the scan.
      {"scan", {"-address", "3,17", "-coils", "0x05"}, {"-timeout", "300ms"},
       {"scan", "-addresses", "1-4,17", "-timeout", "3s"},
       "found: address=3 relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n"
       "found: address=17 relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n"
       "scanned 5 addresses in T: 2 found\n",
       {readCoilsAt(3), readCoilsAt(17)}, "3=05 17=05"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    gatewayed g = support::startGatewayed(GetParam(), c.simulator, c.gateway);
    words args = c.tool;
    args.insert(args.end(), {"-port", g.port()});
    const processResult r = runVandrik(args);
    const std::string out = std::regex_replace(c.out, std::regex("PORT"), g.port());
    EXPECT_EQ(withoutScanTime(r.out), out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(g.sim.received(), c.received);
    EXPECT_EQ(g.stop(), c.final);
  }
}

// SIGINT mid-run: the sequence stops, writes the states it found back
// through the gateway and verifies them. Only that restore turns the
// relays from 0x03 (relays 1 and 2 switched ON) back into 0x05.
TEST_P(Gateway, AnInterruptedSequenceRestoresThroughIt) {
  const std::string original = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF";
  gatewayed g = support::startGatewayed(GetParam(), {"-coils", "0x05"});
  support::runningProgram tool = support::startVandrik(
      {"sequence", "-port", g.port(), "-cycles", "2", "-step-delay", "200ms", "-confirm"});
  ASSERT_TRUE(support::waitForOutput(tool, "relay_2=ON\n", 20s));
  support::signalProgram(tool, SIGINT);
  const processResult r = support::finish(tool);
  // A switch under way when the signal came finishes first.
  EXPECT_TRUE(r.out.starts_with(support::sequenceUpTo(original, 2, {1, true, 2}))) << r.out;
  EXPECT_TRUE(r.out.ends_with(support::restoredLine)) << r.out;
  EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
  EXPECT_EQ(r.exitCode, 1);
  const frames received = g.sim.received();
  const frames restore = {writeCoil(1, true),  readCoils, writeCoil(2, false), readCoils,
                          writeCoil(3, true),  readCoils, writeCoil(4, false), readCoils};
  ASSERT_GE(received.size(), restore.size());
  EXPECT_EQ(frames(received.end() - static_cast<std::ptrdiff_t>(restore.size()), received.end()),
            restore);
  EXPECT_EQ(g.stop(), "05");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Gateway, ::testing::ValuesIn(backEnds), backEndName);

// A gateway that does not start fails the test with its own words and ends
// it, in front of either back end: the tests above need no check of ADDR.
TEST(GatewayFixture, AStartThatFailsFailsTheTestAndEndsIt) {
  for (const backEnd behind : backEnds) {
    SCOPED_TRACE(support::backEndName(behind));
    support::expectStartFailsAndEnds(
        [behind] { support::startGatewayed(behind, {}, {"-max-clients", "0"}); },
        "vandrik-gateway exited with status 1 before it was listening\n"
        "vandrik-gateway: -max-clients must be between 1 and 1024\n");
  }
}

}  // namespace
}  // namespace vandrik

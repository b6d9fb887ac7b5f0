// mbpoll, a Modbus master built on libmodbus, against vandrik-sim: the
// stand-in module must serve a client nobody here wrote, by each of the
// three ways a module is reached: on its line (RTU), behind a serial server
// (rtu+tcp; mbpoll speaks RTU only on a line, so it goes through a virtual
// serial port, interop/peer.h) and as a Modbus TCP gateway. The
// simulator's transcript shows the frames mbpoll sent (in their RTU form
// every way), its final coils what they did.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "interop/peer.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/sim.h"

#ifndef MBPOLL_BIN
#error "MBPOLL_BIN must be defined by the build"
#endif

namespace vandrik::mbpoll {
namespace {

using support::processResult;
using support::simulator;
using support::way;
using support::withCRC;
using frames = std::vector<std::string>;

// How mbpoll reaches the module: the way, the line's speed (on a line
// only), and the unit. `unitByDefault`: neither mbpoll nor the simulator
// is told the unit, and both take 1.
struct target {
  way how;
  int baud;
  int unit;
  bool unitByDefault = false;
};

// Every row below runs against each of these.
const target targets[] = {
    {way::line, 9600, 1},      {way::line, 19200, 17},    {way::line, 115200, 247},
    {way::rtuOverTCP, 0, 1},   {way::rtuOverTCP, 0, 17},  {way::rtuOverTCP, 0, 247},
    {way::tcp, 0, 1, true},    {way::tcp, 0, 9},          {way::tcp, 0, 247},
};

std::string nameOf(const target& t) {
  if (t.how == way::line) return fmt::format("line_baud{}_unit{}", t.baud, t.unit);
  return fmt::format("{}_unit{}{}", support::wayName(t.how), t.unit,
                     t.unitByDefault ? "_by_default" : "");
}
std::string targetName(const ::testing::TestParamInfo<target>& info) { return nameOf(info.param); }
// A failure names its target, not its bytes.
void PrintTo(const target& t, std::ostream* os) { *os << nameOf(t); }

std::string readCoils(int unit) { return withCRC(fmt::format("{:02x}0100000004", unit)); }
std::string writeCoil(int unit, int coil, bool on) {
  return withCRC(fmt::format("{:02x}0500{:02x}{}", unit, coil, on ? "ff00" : "0000"));
}

// The module, and the virtual port mbpoll reaches it through behind a
// serial server (declared after the simulator, so ended first).
struct module {
  simulator sim;
  std::optional<support::virtualPort> port;
  std::string device;  // mbpoll's device or host argument
  std::string tcpPort;  // mbpoll's -p over Modbus TCP
  std::string stop() {
    if (port) port->socat.stop();
    return sim.stop();
  }
};

module startAt(const target& t, const std::string& coils) {
  std::vector<std::string> args = {"-coils", coils};
  if (!t.unitByDefault) args.insert(args.end(), {"-address", std::to_string(t.unit)});
  module m;
  switch (t.how) {
    case way::line:
      args.insert(args.end(), {"-baud", std::to_string(t.baud)});
      m.sim = support::startSimulator(args);
      m.device = m.sim.link;
      break;
    case way::rtuOverTCP:
      m.sim = support::startListeningSimulator(args);
      m.port = support::startVirtualPort(m.sim.directory, m.sim.link);
      m.device = m.port->link;
      break;
    case way::tcp: {
      args.insert(args.end(), {"-framing", "mbap"});
      m.sim = support::startListeningSimulator(args);
      const std::string& where = m.sim.link;  // 127.0.0.1:PORT
      m.device = where.substr(0, where.rfind(':'));
      m.tcpPort = where.substr(where.rfind(':') + 1);
      break;
    }
  }
  return m;
}

// One poll (-1) of the module: in RTU mode on a line (mbpoll's parity
// default is even, the module's none; a virtual port carries no speed, so
// it gets none), in TCP mode over Modbus TCP. `flags` choose the data,
// `values` make it a write.
processResult mbpoll(const module& m, const target& t, const std::vector<std::string>& flags,
                     const std::vector<std::string>& values = {}) {
  std::vector<std::string> args;
  if (t.how == way::tcp) {
    args = {"-m", "tcp", "-p", m.tcpPort};
  } else {
    args = {"-m", "rtu", "-P", "none"};
    if (t.how == way::line) args.insert(args.end(), {"-b", std::to_string(t.baud)});
  }
  if (!t.unitByDefault) args.insert(args.end(), {"-a", std::to_string(t.unit)});
  args.insert(args.end(), {"-1", "-o", "1"});
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(m.device);
  args.insert(args.end(), values.begin(), values.end());
  return support::runProgram(MBPOLL_BIN, args);
}

class Mbpoll : public ::testing::TestWithParam<target> {};

TEST_P(Mbpoll, ReadsTheFourCoils) {
  const target t = GetParam();
  struct row {
    std::vector<std::string> flags;
    std::string values;  // the end of mbpoll's report
  };
  // References count from 1 unless -0 is given; both read coils 0..3.
  const row rows[] = {
      {{"-t", "0", "-r", "1", "-c", "4"}, "[1]: \t1\n[2]: \t0\n[3]: \t1\n[4]: \t0\n\n"},
      {{"-t", "0", "-0", "-r", "0", "-c", "4"}, "[0]: \t1\n[1]: \t0\n[2]: \t1\n[3]: \t0\n\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.flags, " ")));
    module m = startAt(t, "0x05");
    const processResult r = mbpoll(m, t, c.flags);
    EXPECT_TRUE(r.out.ends_with(fmt::format("-- Polling slave {}...\n", t.unit) + c.values))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(m.sim.received(), frames{readCoils(t.unit)});
    EXPECT_EQ(m.stop(), "05");
  }
}

TEST_P(Mbpoll, WritesOneCoil) {
  const target t = GetParam();
  struct row {
    std::vector<std::string> flags;
    std::string value;
    int coil;
    bool on;
    std::string coils;
  };
  // From 0x05; -r counts from 1 unless -0 is given.
  const row rows[] = {
      {{"-t", "0", "-r", "2"}, "1", 1, true, "07"},
      {{"-t", "0", "-r", "1"}, "0", 0, false, "04"},
      {{"-t", "0", "-r", "4"}, "1", 3, true, "0d"},
      {{"-t", "0", "-0", "-r", "3"}, "1", 3, true, "0d"},
      {{"-t", "0", "-0", "-r", "2"}, "0", 2, false, "01"},
      {{"-t", "0", "-0", "-r", "0"}, "0", 0, false, "04"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} = {}", fmt::join(c.flags, " "), c.value));
    module m = startAt(t, "0x05");
    const processResult r = mbpoll(m, t, c.flags, {c.value});
    EXPECT_TRUE(r.out.ends_with("Written 1 references.\n\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(m.sim.received(), frames{writeCoil(t.unit, c.coil, c.on)});
    EXPECT_EQ(m.stop(), c.coils);
  }
}

// What the module does not carry is refused with exception 01 at once,
// whatever the request's length, and nothing switches.
TEST_P(Mbpoll, IsRefusedWhatTheModuleDoesNotCarry) {
  const target t = GetParam();
  struct row {
    std::vector<std::string> flags;
    std::vector<std::string> values;
    std::string err;
    int exitCode;  // mbpoll's own: it reports a failed -u but exits 0
    std::string request;  // after the unit
    bool rtuOnly;         // mbpoll asks it only in RTU mode
  };
  const row rows[] = {
      // Write multiple coils: 10 bytes with its byte count.
      {{"-t", "0", "-r", "1"}, {"1", "0", "1", "0"},
       "Write discrete output (coil) failed: Illegal function\n", 1, "0f000000040105", false},
      {{"-t", "4", "-r", "1"}, {}, "Read output (holding) register failed: Illegal function\n", 1,
       "0300000001", false},
      // Report server ID: 4 bytes, no data.
      {{"-u"}, {}, "Report slave ID failed(-1): Illegal function\n", 0, "11", true},
  };
  for (const row& c : rows) {
    if (c.rtuOnly && t.how == way::tcp) continue;
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.flags, " "), fmt::join(c.values, " ")));
    module m = startAt(t, "0x06");
    const processResult r = mbpoll(m, t, c.flags, c.values);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(m.sim.received(), frames{withCRC(fmt::format("{:02x}", t.unit) + c.request)});
    EXPECT_EQ(m.stop(), "06");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Mbpoll, ::testing::ValuesIn(targets), targetName);

}  // namespace
}  // namespace vandrik::mbpoll

// mbpoll, a Modbus master built on libmodbus, against vandrik-sim: the
// stand-in module must serve a client nobody here wrote, on the line (RTU)
// and behind a network (Modbus TCP). The simulator's
// transcript shows the frames mbpoll sent, its final coils what they did.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frames.h"
#include "support/process.h"
#include "support/sim.h"

#ifndef MBPOLL_BIN
#error "MBPOLL_BIN must be defined by the build"
#endif

namespace vandrik {
namespace {

using support::processResult;
using support::simulator;
using support::startListeningSimulator;
using support::startSimulator;
using support::withCRC;
using frames = std::vector<std::string>;

struct line {
  int baud;
  int unit;
};

std::string readCoils(int unit) { return withCRC(fmt::format("{:02x}0100000004", unit)); }
std::string writeCoil(int unit, int coil, bool on) {
  return withCRC(fmt::format("{:02x}0500{:02x}{}", unit, coil, on ? "ff00" : "0000"));
}

simulator startAt(const line& l, const std::string& coils) {
  return startSimulator({"-baud", std::to_string(l.baud), "-address", std::to_string(l.unit),
                         "-coils", coils});
}

// One poll (-1) in RTU mode on the simulator's line; mbpoll's parity
// default is even, the module's none. `flags` choose the data, `values`
// make it a write.
processResult mbpoll(const simulator& sim, const line& l, const std::vector<std::string>& flags,
                     const std::vector<std::string>& values = {}) {
  std::vector<std::string> args = {"-m", "rtu", "-b", std::to_string(l.baud), "-a",
                                   std::to_string(l.unit), "-P", "none", "-1", "-o", "1"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(sim.link);
  args.insert(args.end(), values.begin(), values.end());
  return support::runProgram(MBPOLL_BIN, args);
}

class Mbpoll : public ::testing::TestWithParam<line> {};

TEST_P(Mbpoll, ReadsTheFourCoils) {
  const line l = GetParam();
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
    simulator sim = startAt(l, "0x05");
    const processResult r = mbpoll(sim, l, c.flags);
    EXPECT_TRUE(r.out.ends_with(fmt::format("-- Polling slave {}...\n", l.unit) + c.values))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sim.received(), frames{readCoils(l.unit)});
    EXPECT_EQ(sim.stop(), "05");
  }
}

TEST_P(Mbpoll, WritesOneCoil) {
  const line l = GetParam();
  struct row {
    std::vector<std::string> flags;
    std::string value;
    std::string request;
    std::string coils;
  };
  const row rows[] = {
      {{"-t", "0", "-r", "2"}, "1", writeCoil(l.unit, 1, true), "07"},
      {{"-t", "0", "-r", "1"}, "0", writeCoil(l.unit, 0, false), "04"},
      {{"-t", "0", "-0", "-r", "3"}, "1", writeCoil(l.unit, 3, true), "0d"},
      {{"-t", "0", "-0", "-r", "2"}, "0", writeCoil(l.unit, 2, false), "01"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} = {}", fmt::join(c.flags, " "), c.value));
    simulator sim = startAt(l, "0x05");
    const processResult r = mbpoll(sim, l, c.flags, {c.value});
    EXPECT_TRUE(r.out.ends_with("Written 1 references.\n\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sim.received(), frames{c.request});
    EXPECT_EQ(sim.stop(), c.coils);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, Mbpoll,
                         ::testing::Values(line{9600, 1}, line{19200, 17}, line{115200, 247}),
                         [](const ::testing::TestParamInfo<line>& info) {
                           return fmt::format("baud{}_unit{}", info.param.baud, info.param.unit);
                         });

// What the module does not carry is refused with exception 01 at once,
// whatever the request's length, and nothing switches.
TEST(MbpollRefused, RequestsTheModuleDoesNotCarry) {
  const line l{9600, 1};
  struct row {
    std::vector<std::string> flags;
    std::vector<std::string> values;
    std::string err;
    int exitCode;  // mbpoll's own: it reports a failed -u but exits 0
    std::string request;
  };
  const row rows[] = {
      // Write multiple coils: 10 bytes with its byte count.
      {{"-t", "0", "-r", "1"}, {"1", "0", "1", "0"},
       "Write discrete output (coil) failed: Illegal function\n", 1,
       withCRC("010f000000040105")},
      {{"-t", "4", "-r", "1"}, {}, "Read output (holding) register failed: Illegal function\n", 1,
       withCRC("010300000001")},
      // Report server ID: 4 bytes, no data.
      {{"-u"}, {}, "Report slave ID failed(-1): Illegal function\n", 0, withCRC("0111")},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.flags, " "), fmt::join(c.values, " ")));
    simulator sim = startAt(l, "0x06");
    const processResult r = mbpoll(sim, l, c.flags, c.values);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(sim.received(), frames{c.request});
    EXPECT_EQ(sim.stop(), "06");
  }
}

// Modbus TCP: mbpoll against the simulator as a gateway (-framing mbap).
// The transcript shows the RTU form of each request, as on the line.
processResult mbpollTCP(const simulator& sim, const std::vector<std::string>& flags,
                        const std::vector<std::string>& values = {}) {
  const std::string& where = sim.link;  // 127.0.0.1:PORT
  std::vector<std::string> args = {"-m", "tcp", "-p", where.substr(where.rfind(':') + 1), "-1",
                                   "-o", "1"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(where.substr(0, where.rfind(':')));
  args.insert(args.end(), values.begin(), values.end());
  return support::runProgram(MBPOLL_BIN, args);
}

TEST(MbpollTCP, ReadsTheCoilsAndWritesOne) {
  {
    simulator sim = startListeningSimulator({"-framing", "mbap", "-coils", "0x05"});
    const processResult r = mbpollTCP(sim, {"-t", "0", "-r", "1", "-c", "4"});
    EXPECT_TRUE(r.out.ends_with("-- Polling slave 1...\n[1]: \t1\n[2]: \t0\n[3]: \t1\n[4]: \t0\n\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sim.received(), frames{readCoils(1)});
    EXPECT_EQ(sim.stop(), "05");
  }
  struct row {
    std::vector<std::string> flags;
    std::string value;
    std::string request;
    std::string coils;
  };
  const row rows[] = {
      {{"-t", "0", "-r", "2"}, "1", writeCoil(1, 1, true), "07"},
      {{"-t", "0", "-0", "-r", "0"}, "0", writeCoil(1, 0, false), "04"},
      {{"-a", "9", "-t", "0", "-r", "4"}, "1", writeCoil(9, 3, true), "0d"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} = {}", fmt::join(c.flags, " "), c.value));
    std::vector<std::string> flags = {"-framing", "mbap", "-coils", "0x05"};
    if (c.flags[0] == "-a") flags.insert(flags.end(), {"-address", c.flags[1]});
    simulator sim = startListeningSimulator(flags);
    const processResult r = mbpollTCP(sim, c.flags, {c.value});
    EXPECT_TRUE(r.out.ends_with("Written 1 references.\n\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sim.received(), frames{c.request});
    EXPECT_EQ(sim.stop(), c.coils);
  }
}

}  // namespace
}  // namespace vandrik

// probe end to end: the built program walks the rate table against the
// simulator, which answers only at its own speed.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/frames.h"
#include "support/sim.h"
#include "support/text.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;
using support::withCRC;

const std::string silentStatus = support::noAnswer;
const std::string silentDiscovery = "timeout after reading 0/7 bytes";
const std::string addressQuery = "00030000000185db";
const std::string notFound = "vandrik: module did not answer at any supported probe baud rate\n";
const int rates[] = {9600, 38400, 19200, 115200, 57600, 4800};
// For a probe that meets a module answering in good health: every silent
// attempt costs it, but the module's answer must come within it however
// busy the machine, so it is far above the time an answer takes.
const std::string probeTimeout = "1s";
// The same for a probe whose answer comes among a dozen and more silent
// attempts: still far above the few milliseconds an answer takes on a
// busy machine under emulation, and short enough that the silent rates do
// not stretch the run.
const std::string answerAmongSilencesTimeout = "300ms";

std::string noResponse(int baud, const std::string& status, const std::string& discovery) {
  return fmt::format("baud={} no_response status_error={} discovery_error={}\n", baud, status,
                     discovery);
}

using support::completeLines;

// The test's flags come after the link, so a later -port= replaces it with an empty path.
processResult probe(const simulator& sim, std::vector<std::string> flags) {
  std::vector<std::string> args = {"probe", "-port", sim.link};
  args.insert(args.end(), flags.begin(), flags.end());
  return runVandrik(args);
}

// A path that would break a line is quoted in the report lines and the
// trace alike.
TEST(Probe, APathWithControlBytesPrintsAsOneLineEverywhere) {
  simulator sim = startSimulator({"-coils", "0x05"});
  const std::string directory = sim.link.substr(0, sim.link.rfind('/'));
  const std::string odd = directory + "/tty\nV\x1b[2J";
  ASSERT_EQ(symlink(sim.link.c_str(), odd.c_str()), 0);
  const processResult r =
      runVandrik({"probe", "-port", odd, "-timeout", probeTimeout, "-trace"});
  unlink(odd.c_str());
  const std::string shown = "\"" + directory + R"(/tty\nV\x1b[2J")";
  EXPECT_EQ(r.out, "detected: port=" + shown + " baud=9600 address=1\n" +
                       "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  for (const std::string& line : completeLines(r.err)) {
    EXPECT_TRUE(line.starts_with("trace ")) << "a broken line: " << line;
  }
  EXPECT_NE(r.err.find(" ms open " + shown + " 9600 baud 8N1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" ms close " + shown + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Probe, FindsTheRateAModuleAnswersAt) {
  simulator sim = startSimulator({"-baud", "38400", "-coils", "0x05"});
  const processResult r = probe(sim, {"-timeout", probeTimeout});
  EXPECT_EQ(r.out, noResponse(9600, silentStatus, silentDiscovery) + "detected: port=" + sim.link +
                       " baud=38400 address=1\n" +
                       "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sim.stop(), "05") << "probe only reads";
}

TEST(Probe, DiscoversTheAddressOfAVendorModule) {
  // Reports and answers at 255; the probe starts at address 1.
  simulator sim = startSimulator({"-diustou", "-coils", "0x02"});
  const processResult r = probe(sim, {"-timeout", probeTimeout});
  EXPECT_EQ(r.out, "detected: vendor=diustou port=" + sim.link + " baud=9600 address=255\n" +
                       "relay_1=OFF relay_2=ON relay_3=OFF relay_4=OFF\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim.received(), (std::vector<std::string>{addressQuery, withCRC("ff0100000004")}));
}

TEST(Probe, AModuleAtTheGivenAddressNeedsNoDiscovery) {
  simulator sim = startSimulator({"-diustou", "-coils", "0x08"});
  const processResult r = probe(sim, {"-timeout", probeTimeout, "-address", "255"});
  EXPECT_EQ(r.out, "detected: port=" + sim.link + " baud=9600 address=255\n" +
                       "relay_1=OFF relay_2=OFF relay_3=OFF relay_4=ON\n");
  EXPECT_EQ(sim.received(), std::vector<std::string>{withCRC("ff0100000004")})
      << "no address query may be sent";
}

TEST(Probe, ADiscoveredAddressThatDoesNotAnswerEndsTheProbe) {
  // It reports 7 but answers at 9.
  simulator sim = startSimulator({"-diustou", "-diustou-address", "7", "-address", "9"});
  const processResult r = probe(sim, {"-timeout", probeTimeout});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vandrik: Diustou address 7 discovered at 9600 baud but status read failed: " +
                       silentStatus + "\n");
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> t = sim.transcript();
  EXPECT_EQ(std::count_if(t.begin(), t.end(),
                          [](const std::string& l) { return l.ends_with(" baud"); }),
            0)
      << "no later rate may be tried";
}

// Discovery replies that are refused: the first line shows why, and the
// probe goes on to fail at every rate.
TEST(Probe, RefusedDiscoveryReplies) {
  modbus::frame damaged = support::fromHex(withCRC("00030200ff"));
  damaged.back() ^= 0xFF;
  struct row {
    std::vector<std::string> sim;
    std::string discovery;
  };
  const row rows[] = {
      {{"-diustou", "-diustou-address", "0", "-address", "9"},
       "unexpected Diustou address response: " + withCRC("0003020000")},
      // The CRC is tested before the content.
      {{"-diustou", "-address", "9", "-fault", "bad-crc"},
       "invalid response CRC: " + modbus::hex(damaged)},
      // An exception reply is 5 bytes: the read waits for 7.
      {{"-diustou", "-address", "9", "-fault", "respond", "-response", "008302", "-response-crc"},
       "timeout after reading 5/7 bytes"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("simulator {}", fmt::join(c.sim, " ")));
    simulator sim = startSimulator(c.sim);
    const processResult r = probe(sim, {"-timeout", answerAmongSilencesTimeout});
    const std::vector<std::string> got = completeLines(r.out);
    ASSERT_EQ(got.size(), 6u) << r.out;
    EXPECT_EQ(got[0] + "\n", noResponse(9600, silentStatus, c.discovery));
    EXPECT_EQ(r.err, notFound);
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST(Probe, ASilentLineFailsAtEveryRateInTableOrder) {
  // 1200 baud is not in the table: nothing ever answers.
  simulator sim = startSimulator({"-baud", "1200"});
  const processResult r = probe(sim, {"-timeout", "50ms"});
  std::string want;
  for (int baud : rates) want += noResponse(baud, silentStatus, silentDiscovery);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, notFound);
  EXPECT_EQ(r.exitCode, 1);
}

TEST(Probe, AMissingDeviceFailsAtEveryRateWithTheOpenError) {
  struct stat st {};
  // This test needs the default device to be absent; one that is attached would be opened and sent
  // real requests.
  if (stat("/dev/ttyUSB0", &st) == 0) GTEST_SKIP() << "a device is attached at /dev/ttyUSB0";
  // Without -port the probe uses /dev/ttyUSB0.
  const processResult r = runVandrik({"probe", "-timeout", "50ms"});
  const std::string open = "open /dev/ttyUSB0: no such file or directory";
  std::string want;
  for (int baud : rates) {
    // The status error joins two attempts, the normal one and the retry after it, and discovery
    // opens the port once more, so the same open error shows three times.
    want += noResponse(baud, "normal attempt: " + open + "; Diustou clear retry: " + open, open);
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, notFound);
}

TEST(Probe, GarbageAtTheWrongRatesNeverPassesForAReply) {
  // The module answers every rate, but only at 57600 does its reply arrive intact.
  simulator sim = startSimulator({"-baud", "57600", "-coils", "0x0f", "-wrong-rate-reply",
                                  "-diustou", "-address", "1"});
  const processResult r = probe(sim, {"-timeout", answerAmongSilencesTimeout});
  const std::vector<std::string> got = completeLines(r.out);
  ASSERT_EQ(got.size(), 6u) << r.out;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(got[i].starts_with(fmt::format("baud={} no_response ", rates[i]))) << got[i];
  }
  EXPECT_EQ(got[4], "detected: port=" + sim.link + " baud=57600 address=1");
  EXPECT_EQ(got[5], "relay_1=ON relay_2=ON relay_3=ON relay_4=ON");
  const std::vector<std::string> t = sim.transcript();
  EXPECT_GE(std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.starts_with("tx "); }),
            4)
      << "the wrong rates drew garbage";
  EXPECT_EQ(sim.stop(), "0f");
}

TEST(Probe, EachRateIsReportedAsSoonAsItFails) {
  // The third rate in the table.
  simulator sim = startSimulator({"-baud", "19200"});
  support::runningProgram tool =
      support::startVandrik({"probe", "-port", sim.link, "-timeout", probeTimeout});
  ASSERT_TRUE(support::waitForOutput(tool, "baud=9600 no_response", 20s));
  // A silent rate of three attempts of 1 s is still to come: output held
  // back until the end would arrive all at once.
  EXPECT_EQ(completeLines(tool.outSoFar).size(), 1u) << tool.outSoFar;
  const processResult r = support::finish(tool);
  EXPECT_EQ(completeLines(r.out).size(), 4u) << r.out;
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Probe, AHugeTimeoutIsAcceptedAndWaitsWithoutOverflow) {
  simulator sim = startSimulator({"-coils", "0x01"});
  // Signed 64-bit nanoseconds end at about 2562047.79 hours, so the first value just fits and
  // adding it to the current time could overflow. A deadline that wrapped into the past would time
  // out before the module answers.
  for (const std::string timeout : {"2562047h", "30s"}) {
    SCOPED_TRACE("-timeout " + timeout);
    const processResult r = probe(sim, {"-timeout", timeout});
    EXPECT_EQ(r.out, "detected: port=" + sim.link + " baud=9600 address=1\n" +
                         "relay_1=ON relay_2=OFF relay_3=OFF relay_4=OFF\n")
        << timeout;
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(Probe, InvalidArgumentsSendNothing) {
  simulator sim = startSimulator();
  const std::string invalid = "invalid probe arguments";
  // Addresses 0 and 256 lie just outside the accepted range of 1 to 255. In the row with "--" the
  // flags end there, which leaves x as an extra word.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"-address", "0"}, invalid},
      {{"-address", "256"}, invalid},
      {{"-timeout", "0"}, invalid},
      {{"-timeout", "-1s"}, invalid},
      {{"-port="}, invalid},
      {{"extra"}, invalid},
      {{"-timeout", "50ms", "--", "x"}, invalid},
      {{"-baud", "9600"}, "flag provided but not defined: -baud"},
      {{"-address", "x"}, "invalid value \"x\" for flag -address: parse error"},
      {{"-confirm"}, "flag provided but not defined: -confirm"},
  };
  for (const auto& [flags, want] : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(flags, " ")));
    const processResult r = probe(sim, flags);
    EXPECT_EQ(r.err, "vandrik: " + want + "\n") << fmt::format("{}", fmt::join(flags, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
  }
  // One simulator serves all the rows, so a single request from any of them would show up here.
  EXPECT_EQ(sim.transcript(), std::vector<std::string>{}) << "nothing may reach the line";
}

}  // namespace
}  // namespace vandrik

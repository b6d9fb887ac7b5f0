// scan end to end: the built program asks each address of a list once,
// against the simulator serving a bus of modules, on a pty and over both
// network framings; and the address list and default timeout as units.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/pty.h"
#include "support/sim.h"
#include "support/text.h"
#include "vandrik/commands/commands.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;

// Far above what an answer takes on a busy machine under emulation, and
// short enough that the silent addresses of a small list do not stretch the
// run.
const std::string scanTimeout = "300ms";
// The bus every test serves: three modules, relays 1 and 3 ON.
const std::vector<std::string> bus = {"-address", "3,17,200", "-coils", "0x05"};
// A list around the three, so that silent addresses sit on both sides of each.
const std::string around = "2-4,16-18,199-201";
const std::string states = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF";

using support::completeLines;

// The trace lines that carry `what`, without their times.
std::vector<std::string> traced(const std::string& err, const std::string& what) {
  std::vector<std::string> out;
  for (const std::string& line : completeLines(err)) {
    const size_t at = line.find(" ms " + what);
    if (line.starts_with("trace ") && at != std::string::npos) out.push_back(line.substr(at + 4));
  }
  return out;
}

void expectSummary(const std::string& line, size_t asked, size_t found) {
  const std::regex summary(
      fmt::format(R"(scanned {} addresses in [0-9]+\.[0-9]s: {} found)", asked, found));
  EXPECT_TRUE(std::regex_match(line, summary)) << line;
}

// The report of a scan that found exactly the bus's three modules, each
// with the states it was started with.
void expectTheBusFound(const processResult& r, size_t asked) {
  const std::vector<std::string> out = completeLines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out << r.err;
  EXPECT_EQ(out[0], "found: address=3 " + states);
  EXPECT_EQ(out[1], "found: address=17 " + states);
  EXPECT_EQ(out[2], "found: address=200 " + states);
  expectSummary(out[3], asked, 3);
}

struct way {
  const char* name;
  std::vector<std::string> simFlags;  // besides the bus
  bool network;
  const char* scheme;                 // for a network way
  bool clears;                        // a parser-clear sequence goes out
};

void PrintTo(const way& w, std::ostream* os) { *os << w.name; }

class ScanWays : public testing::TestWithParam<way> {};

simulator startBus(const way& w, std::vector<std::string> more = {}) {
  std::vector<std::string> args = bus;
  args.insert(args.end(), w.simFlags.begin(), w.simFlags.end());
  args.insert(args.end(), more.begin(), more.end());
  return w.network ? support::startListeningSimulator(args) : support::startSimulator(args);
}

std::string portOf(const way& w, const simulator& sim) {
  return w.network ? std::string(w.scheme) + sim.link : sim.link;
}

// Each address once, ascending; exactly the three modules found; one clear
// before the first request where the framing has a parser.
TEST_P(ScanWays, FindsExactlyTheModulesOfABus) {
  const way& w = GetParam();
  simulator sim = startBus(w);
  const processResult r = runVandrik({"scan", "-port", portOf(w, sim), "-addresses", around,
                                      "-timeout", scanTimeout, "-trace"});
  expectTheBusFound(r, 9);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // The unit of each request written, in order.
  std::vector<int> asked;
  for (const std::string& line : traced(r.err, "write request ")) {
    const std::string hex = line.substr(std::string("write request ").size());
    // RTU: the unit is the first byte; Modbus TCP: after the 6 header bytes.
    const size_t at = std::string(w.scheme) == "tcp://" ? 12 : 0;
    asked.push_back(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  EXPECT_EQ(asked, (std::vector<int>{2, 3, 4, 16, 17, 18, 199, 200, 201})) << r.err;
  const std::vector<std::string> clears = traced(r.err, "write parser-clear sequence");
  EXPECT_EQ(clears.size(), w.clears ? 1u : 0u) << r.err;
  if (w.clears) {
    // Before the first request, none later.
    EXPECT_LT(r.err.find("write parser-clear sequence"), r.err.find("write request")) << r.err;
  }
}

// An exception reply shows a module is there: found, with its code.
TEST_P(ScanWays, AnExceptionReplyIsAModuleFound) {
  const way& w = GetParam();
  simulator sim = startBus(w, {"-fault", "exception/17", "-exception-code", "3"});
  const processResult r = runVandrik(
      {"scan", "-port", portOf(w, sim), "-addresses", around, "-timeout", scanTimeout});
  const std::vector<std::string> out = completeLines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out << r.err;
  EXPECT_EQ(out[0], "found: address=3 " + states);
  EXPECT_EQ(out[1], "found: address=17 exception=0x03");
  EXPECT_EQ(out[2], "found: address=200 " + states);
  expectSummary(out[3], 9, 3);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScanWays,
    testing::Values(way{"pty", {}, false, "", true},
                    way{"rtu_over_tcp", {}, true, "rtu+tcp://", true},
                    way{"modbus_tcp", {"-framing", "mbap"}, true, "tcp://", false}),
    [](const testing::TestParamInfo<way>& info) { return std::string(info.param.name); });

// A gateway's 0x0B ("target device failed to respond") says no module is
// there, unlike the module's own exception.
TEST(Scan, AGatewaysNoTargetIsNotAModule) {
  simulator sim = support::startListeningSimulator(
      {"-address", "3,17", "-coils", "0x05", "-framing", "mbap", "-fault", "exception/17",
       "-exception-code", "11"});
  const processResult r = runVandrik(
      {"scan", "-port", "tcp://" + sim.link, "-addresses", "3,17", "-timeout", scanTimeout});
  const std::vector<std::string> out = completeLines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out << r.err;
  EXPECT_EQ(out[0], "found: address=3 " + states);
  expectSummary(out[1], 2, 1);
}

// A module that answers late, or slowly, or floods the line, hides no
// other: each address hears its own reply past what is still arriving from
// 17, and the summary says how many replies were refused on the way. The
// times leave 300 ms on each side: 17's reply is not whole within its own
// wait, and is over well within 18's.
TEST(Scan, AModuleThatAnswersLateHidesNoOther) {
  const struct {
    const char* name;
    std::vector<std::string> fault;
    const char* summary;  // after "N found"
    const char* refusal;  // a trace line that must be among them
  } cases[] = {
      // The whole reply, 900 ms after 17's request: in 18's wait.
      {"delay", {"-fault", "delay/17", "-delay", "900ms"}, ", 1 reply refused",
       "refused 11010105954b: a reply from unit 17, not 18"},
      // A byte every 180 ms: 17's wait ends with part of its own reply
      // (a timeout, no refusal), 18's starts with the rest.
      {"fragments", {"-fault", "fragments/17", "-fragment-delay", "180ms"}, ", 1 reply refused",
       "refused [1-5] bytes? of no reply: [0-9a-f]+"},
      // 64 KiB of garbage where 17's reply should be.
      {"flood", {"-fault", "flood/17"}, ", [0-9]+ repl(y|ies) refused",
       "refused [0-9]+ bytes of no reply: [0-9a-f]{32}[.]{3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-address", "3,17,18,200", "-coils", "0x05"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    simulator sim = support::startSimulator(args);
    const processResult r = runVandrik(
        {"scan", "-port", sim.link, "-addresses", "3,17,18,19,200", "-timeout", "600ms", "-trace"});
    const std::vector<std::string> out = completeLines(r.out);
    // Each case has its say, whatever the one before it found.
    if (out.size() != 4u) {
      ADD_FAILURE() << r.out << r.err;
      continue;
    }
    EXPECT_EQ(out[0], "found: address=3 " + states);
    EXPECT_EQ(out[1], "found: address=18 " + states);
    EXPECT_EQ(out[2], "found: address=200 " + states);
    const std::regex summary(
        fmt::format(R"(scanned 5 addresses in [0-9]+\.[0-9]s: 3 found{})", c.summary));
    EXPECT_TRUE(std::regex_match(out[3], summary)) << out[3];
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::regex refusal(c.refusal);
    const std::vector<std::string> told = traced(r.err, "refused ");
    EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                            [&](const std::string& l) { return std::regex_match(l, refusal); }))
        << r.err;
  }
}

// A module whose parser is out of step until the clear sequence answers
// only thanks to the one clear that goes out before the scan.
TEST(Scan, AModuleOutOfStepIsHeardThanksToTheOneClear) {
  simulator sim = support::startSimulator({"-address", "3,17,200", "-coils", "0x05", "-fault",
                                           "clear-only/3"});
  const processResult r = runVandrik(
      {"scan", "-port", sim.link, "-addresses", "3,17", "-timeout", scanTimeout});
  const std::vector<std::string> out = completeLines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out << r.err;
  EXPECT_EQ(out[0], "found: address=3 " + states);
  EXPECT_EQ(out[1], "found: address=17 " + states);
  expectSummary(out[2], 2, 2);
}

TEST(Scan, NoModuleAnsweringFailsWithThePort) {
  simulator sim = support::startSimulator(bus);
  const processResult r =
      runVandrik({"scan", "-port", sim.link, "-addresses", "5,6", "-timeout", "50ms"});
  const std::vector<std::string> out = completeLines(r.out);
  ASSERT_EQ(out.size(), 1u) << r.out;
  expectSummary(out[0], 2, 0);
  EXPECT_EQ(r.err, "vandrik: no module answered at " + sim.link + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

// A device that is not there fails at once, not once per address.
TEST(Scan, ADeviceThatDoesNotOpenEndsTheScan) {
  const processResult r = runVandrik({"scan", "-port", "/nonexistent/ttyV9"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vandrik: open /nonexistent/ttyV9: no such file or directory\n");
  EXPECT_EQ(r.exitCode, 1);
}

// The default timeout, derived from the rate, and shown in the trace; a
// given one and the network default too.
TEST(Scan, TheTraceShowsTheTimeoutOfEachAddress) {
  simulator sim = support::startSimulator(bus);
  const processResult derived = runVandrik({"scan", "-port", sim.link, "-addresses", "3", "-trace"});
  EXPECT_EQ(traced(derived.err, "scan timeout"),
            (std::vector<std::string>{
                "scan timeout 39ms per address: 17.5 characters at 9600 baud + 20ms"}))
      << derived.err;
  const processResult given =
      runVandrik({"scan", "-port", sim.link, "-addresses", "3", "-timeout", "250ms", "-trace"});
  EXPECT_EQ(traced(given.err, "scan timeout"),
            (std::vector<std::string>{"scan timeout 250ms per address: -timeout"}))
      << given.err;

  simulator net = support::startListeningSimulator(bus);
  const processResult network =
      runVandrik({"scan", "-port", "rtu+tcp://" + net.link, "-addresses", "3", "-trace"});
  EXPECT_EQ(traced(network.err, "scan timeout"),
            (std::vector<std::string>{"scan timeout 300ms per address: the network default"}))
      << network.err;
}

// The derived default at each rate probe tries, and the slowest.
TEST(Scan, DerivedTimeoutAtEachRate) {
  const struct {
    int64_t baud;
    std::chrono::milliseconds timeout;
  } cases[] = {{1200, 166ms}, {4800, 57ms}, {9600, 39ms}, {19200, 30ms},
               {38400, 25ms}, {57600, 24ms}, {115200, 22ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(commands::derivedScanTimeout(c.baud), c.timeout) << c.baud;
  }
}

// Progress goes only to a terminal: none on a pipe.
TEST(Scan, NoProgressWhenStandardErrorIsNoTerminal) {
  simulator sim = support::startSimulator(bus);
  const processResult r =
      runVandrik({"scan", "-port", sim.link, "-addresses", "2,3", "-timeout", scanTimeout});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

// What the pty's master has, read until the tool is gone (bounded).
std::string drain(int master) {
  std::string text;
  char buf[4096];
  for (int rounds = 0; rounds < 200; ++rounds) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(Scan, ProgressIsDrawnInPlaceOnATerminalAndCleared) {
  simulator sim = support::startSimulator(bus);
  support::pty terminal;
  ASSERT_FALSE(terminal.slavePath.empty());
  const int slave = open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  support::runningProgram tool = support::startVandrik(
      {"scan", "-port", sim.link, "-addresses", "2,3,4", "-timeout", scanTimeout},
      {.errorTo = slave});
  const processResult r = support::finish(tool);
  close(slave);
  const std::string drawn = drain(terminal.master);
  // Each address drawn before it is asked; cleared before the found line,
  // which may share the terminal, and at the end.
  EXPECT_EQ(drawn,
            "\rscanning 1/3 at 9600 baud, 0 found\x1b[K"
            "\rscanning 2/3 at 9600 baud, 0 found\x1b[K"
            "\r\x1b[K"
            "\rscanning 3/3 at 9600 baud, 1 found\x1b[K"
            "\r\x1b[K");
  const std::vector<std::string> out = completeLines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "found: address=3 " + states);
  expectSummary(out[1], 3, 1);
  EXPECT_EQ(r.exitCode, 0);

  // With -trace, the trace alone.
  const int again = open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  support::runningProgram traced = support::startVandrik(
      {"scan", "-port", sim.link, "-addresses", "2,3", "-timeout", scanTimeout, "-trace"},
      {.errorTo = again});
  support::finish(traced);
  close(again);
  const std::string withTrace = drain(terminal.master);
  EXPECT_EQ(withTrace.find("scanning"), std::string::npos) << withTrace;
  EXPECT_NE(withTrace.find("trace "), std::string::npos) << withTrace;
}

// The list: good ones in ascending order, bad ones with their message.
TEST(ScanAddresses, ListsAndTheirFaults) {
  const struct {
    const char* list;
    std::vector<uint8_t> addresses;
  } good[] = {
      {"1,5,10-12", {1, 5, 10, 11, 12}},
      {"17", {17}},
      {"200,3,17", {3, 17, 200}},
      {"7-7", {7}},
      {"245-247", {245, 246, 247}},
      // Numbers as any integer flag writes them: a leading 0 is octal.
      {"0x11", {17}},
      {"017", {15}},
      {"0x10-0x12,0b11,0o7", {3, 7, 16, 17, 18}},
      {"1_0", {10}},
      {"0xF7", {247}},
  };
  for (const auto& g : good) {
    const result<std::vector<uint8_t>> r = commands::parseAddressList(g.list);
    EXPECT_FALSE(r.err) << g.list << ": " << r.err.message();
    EXPECT_EQ(r.value, g.addresses) << g.list;
  }
  const result<std::vector<uint8_t>> all = commands::parseAddressList("1-247");
  ASSERT_EQ(all.value.size(), 247u);
  EXPECT_EQ(all.value.front(), 1);
  EXPECT_EQ(all.value.back(), 247);

  const struct {
    const char* list;
    const char* message;
  } bad[] = {
      {"", "-addresses must not be empty: such as 1-247 or 1,5,10-20"},
      {"0", "-addresses: 0 is the broadcast address, which no module answers"},
      {"0-5", "-addresses: 0 is the broadcast address, which no module answers"},
      {"248", "-addresses: 248 is not a unit address (1 to 247; 248 to 255 are reserved)"},
      {"240-255", "-addresses: 255 is not a unit address (1 to 247; 248 to 255 are reserved)"},
      {"999", "-addresses: 999 is not a unit address (1 to 247; 248 to 255 are reserved)"},
      {"1000", "-addresses: 1000 is not a unit address (1 to 247; 248 to 255 are reserved)"},
      {"0x100", "-addresses: 256 is not a unit address (1 to 247; 248 to 255 are reserved)"},
      {"00", "-addresses: 0 is the broadcast address, which no module answers"},
      {"99999999999999999999",
       "-addresses: \"99999999999999999999\" is not an address or a range FIRST-LAST"},
      {"08", "-addresses: \"08\" is not an address or a range FIRST-LAST"},
      {"0x", "-addresses: \"0x\" is not an address or a range FIRST-LAST"},
      {"1_", "-addresses: \"1_\" is not an address or a range FIRST-LAST"},
      {"0x11,17", "-addresses: 17 is listed twice"},
      {"010-0x10,16", "-addresses: 16 is listed twice"},
      {"20-10", "-addresses: range 20-10 must be ascending"},
      {"1,,2", "-addresses: \"\" is not an address or a range FIRST-LAST"},
      {"1,", "-addresses: \"\" is not an address or a range FIRST-LAST"},
      {"a", "-addresses: \"a\" is not an address or a range FIRST-LAST"},
      {"1-2-3", "-addresses: \"1-2-3\" is not an address or a range FIRST-LAST"},
      {"-3", "-addresses: \"-3\" is not an address or a range FIRST-LAST"},
      {"+3", "-addresses: \"+3\" is not an address or a range FIRST-LAST"},
      {" 3", "-addresses: \" 3\" is not an address or a range FIRST-LAST"},
      {"5,1-9", "-addresses: 5 is listed twice"},
      {"3,3", "-addresses: 3 is listed twice"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(commands::parseAddressList(b.list).err.message(), b.message) << b.list;
  }
}

// The simulator's bus and scan's list in the numbers of any flag, in
// other bases than the bus of the other tests: the same three modules.
TEST(ScanAddresses, AListInHexAndOctalFindsTheBus) {
  simulator sim = support::startSimulator({"-address", "0x3,021,0310", "-coils", "0x05"});
  const processResult r = runVandrik({"scan", "-port", sim.link, "-addresses",
                                      "0x2-04,0x10-0x12,0307-0311", "-timeout", scanTimeout});
  expectTheBusFound(r, 9);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The flags are checked before the line is touched.
TEST(ScanAddresses, TheCommandRefusesBeforeTouchingTheLine) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-port", "/nonexistent/x", "-addresses", "0"},
       "vandrik: -addresses: 0 is the broadcast address, which no module answers\n"},
      {{"-port", "/nonexistent/x", "-timeout", "0s"},
       "vandrik: -timeout must be greater than zero and at most 10s\n"},
      {{"-port", "/nonexistent/x", "-baud", "300"},
       "vandrik: -baud must be between 1200 and 115200\n"},
      {{"-port", "tcp://localhost:1502", "-echo"},
       "vandrik: -echo does not apply to tcp://: Modbus TCP carries no echo (rtu+tcp:// may)\n"},
      {{"-port", "/nonexistent/x", "stray"}, "vandrik: unexpected arguments: [stray]\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const processResult r = runVandrik(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
  }
}

}  // namespace
}  // namespace vandrik

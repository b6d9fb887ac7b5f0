// Tests of vandrik-sim: its module logic as pure functions (tables of frames
// in, replies, coil states and transcript lines out), then the program on a
// real pty through the fixture, as the tool's tests will use it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/sim.h"
#include "vandrik-sim/framer.h"
#include "vandrik-sim/parse.h"
#include "vandrik-sim/pty.h"
#include "vandrik-sim/settings.h"
#include "vandrik-sim/slave.h"
#include "vandrik-sim/wire.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/os/fd.h"

namespace {

using namespace std::chrono_literals;
using vandrik::modbus::appendCRC;
using vandrik::modbus::frame;
using vandrik::modbus::hex;
using namespace vandrik::sim;
using vandrik::os::uniqueFd;
using vandrik::support::processResult;
using vandrik::support::runProgram;
using vandrik::support::simulator;
using vandrik::support::simulatorBinary;
using vandrik::support::startSimulator;

using vandrik::support::fromHex;
using vandrik::support::withCRC;

// Builds a module without going through parseCommandLine, so every field but these two keeps the
// struct's own default and nothing the parser derives is applied. A test that wants a Diustou
// module must therefore set both the flag and the unit by hand. The link gets a dummy name because
// the slave functions these settings are passed to work on bytes and open no line.
settings moduleAt(uint8_t unit) {
  settings s;
  s.link = "unused";
  s.unit = unit;
  return s;
}

// ---------------------------------------------------------------------------
// Command line

struct parseCase {
  // What would follow the program's name on the command line, already split into words; no shell
  // quoting takes place.
  std::vector<std::string> args;
  std::string error;  // exact message; empty: must parse
};

// Each row is the smallest command line that shows one refusal, and the whole message is compared,
// so rewording a message in the parser means changing it here too. Two kinds of failure stay
// apart: text that is no number at all ("fast", "0x") is reported with the offending value, while
// a well-formed number outside its range (4294967296 for -baud) is reported with the range.
TEST(SimCommandLine, RefusesWhatItCannotHonour) {
  // A parameter is accepted when at least one of the rules is of its fault, even if that rule acts
  // late: "silent@1:1,stuck@3" takes -stuck-relays although stuck starts at request 3. An empty
  // value such as "-link=" or "-response=" counts as a missing one, and gives the same message as
  // leaving the flag out.
  const parseCase cases[] = {
      {{}, "-link is required"},
      {{"-baud", "9600"}, "-link is required"},
      {{"-link="}, "-link is required"},
      {{"-link", "l", "-transcript="}, "-transcript needs a file name"},
      {{"-link", "l", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-link", "l", "-baud"}, "flag needs an argument: -baud"},
      {{"-link", "l", "-baud", "0"}, "-baud must be between 1 and 4294967295"},
      {{"-link", "l", "-baud", "4294967296"}, "-baud must be between 1 and 4294967295"},
      {{"-link", "l", "-baud", "fast"}, "invalid value \"fast\" for flag -baud: parse error"},
      {{"-link", "l", "-address", "0"}, "-address must be between 1 and 255"},
      {{"-link", "l", "-address", "256"}, "-address must be between 1 and 255"},
      {{"-link", "l", "-coils", "0x100"}, "-coils must be between 0 and 255"},
      {{"-link", "l", "-coils", "0x"}, "invalid value \"0x\" for flag -coils: parse error"},
      {{"-link", "l", "-diustou", "-diustou-address", "256"},
       "-diustou-address must be between 0 and 255"},
      {{"-link", "l", "-fault", "exception", "-exception-code", "256"},
       "-exception-code must be between 0 and 255"},
      {{"-link", "l", "-fault", "fragments", "-fragment-size", "0"},
       "-fragment-size must be between 1 and 4096"},
      {{"-link", "l", "-fault", "trailing", "-trailing-bytes", "4097"},
       "-trailing-bytes must be between 1 and 4096"},
      {{"-link", "l", "-fault", "drift", "-drift-relay", "5"},
       "-drift-relay must be between 1 and 4"},
      {{"-link", "l", "-fault", "drift", "-drift-relay", "0"},
       "-drift-relay must be between 1 and 4"},
      {{"-link", "l", "-fault", "flaky"},
       "invalid value \"flaky\" for flag -fault: unknown fault \"flaky\""},
      {{"-link", "l", "-fault="}, "invalid value \"\" for flag -fault: empty rule"},
      {{"-link", "l", "-fault", "silent@0"},
       "invalid value \"silent@0\" for flag -fault: \"silent@0\": requests are numbered from 1"},
      // A fault's parameters need a rule of that fault, wherever it acts.
      {{"-link", "l", "-fragment-size", "2"}, "-fragment-size belongs to -fault fragments"},
      {{"-link", "l", "-fault", "delay", "-stuck-relays", "2"},
       "-stuck-relays belongs to -fault stuck"},
      {{"-link", "l", "-fault", "stuck@3:1", "-drift-relay", "2"},
       "-drift-relay belongs to -fault drift"},
      {{"-link", "l", "-response-crc=false"}, "-response-crc belongs to -fault respond"},
      {{"-link", "l", "-chaos-clean", "50"}, "-chaos-clean belongs to -fault chaos"},
      {{"-link", "l", "-fault", "chaos", "-chaos-clean", "101"},
       "-chaos-clean must be between 0 and 100"},
      {{"-link", "l", "-fault", "silent@1:1,stuck@3", "-stuck-relays", "2"}, ""},
      {{"-link", "l", "-fault", "respond"}, "-fault respond needs -response"},
      {{"-link", "l", "-fault", "respond", "-response="}, "-fault respond needs -response"},
      {{"-link", "l", "-fault", "respond", "-response", "0g"},
       "invalid value \"0g\" for flag -response: not hex: 0g"},
      {{"-link", "l", "-fault", "respond", "-response", "010"},
       "invalid value \"010\" for flag -response: odd number of hex digits"},
      {{"-link", "l", "-clear-reply", "0d0"},
       "invalid value \"0d0\" for flag -clear-reply: odd number of hex digits"},
      {{"-link", "l", "-clear-reply", "zz"},
       "invalid value \"zz\" for flag -clear-reply: not hex: zz"},
      {{"-link", "l", "-fault", "stuck", "-stuck-relays", "5"},
       "invalid value \"5\" for flag -stuck-relays: \"5\": relays are 1 to 4"},
      {{"-link", "l", "-fault", "delay", "-delay", "5"},
       "invalid value \"5\" for flag -delay: parse error"},
      {{"-link", "l", "-fault", "delay", "-delay", "-1ns"}, "-delay must not be negative"},
      {{"-link", "l", "-fault", "hangup", "-hangup-delay", "-1s"},
       "-hangup-delay must not be negative"},
      // The old way of counting is gone: -fault bad-crc@1:2 says it.
      {{"-link", "l", "-fault", "bad-crc", "-fault-count", "2"},
       "flag provided but not defined: -fault-count"},
      {{"-link", "l", "-diustou-address", "5"}, "-diustou-address needs -diustou"},
      {{"-link", "l", "-diustou=maybe"}, "invalid boolean value \"maybe\" for -diustou: parse error"},
      {{"-link", "l", "extra"}, "unexpected arguments: [extra]"},
      {{"-link", "l", "--", "extra"}, "unexpected arguments: [extra]"},
      {{"-link", "l", "-baud", "9600", "-address", "2"}, ""},
      {{"--link=l", "--baud=12345"}, ""},
      {{"-link", "l", "--"}, ""},
  };
  for (const parseCase& c : cases) {
    commandLine cl;
    const vandrik::error err = parseCommandLine(c.args, cl);
    // One comparison serves both kinds of row, since the message of a successful parse is empty,
    // just as the error of a row that must parse is.
    EXPECT_EQ(err.message(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(cl.help) << ::testing::PrintToString(c.args);
  }
}

// Covers the accepted side of the ranges that the refusal table tests from outside. The same
// commandLine is parsed into several times, so a check after the first parse should name a value
// its own command line sets.
TEST(SimCommandLine, TakesValuesAndDefaults) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l"}, cl));
  EXPECT_EQ(cl.s.link, "l");
  EXPECT_EQ(cl.s.baud, 9600u);
  EXPECT_EQ(cl.s.unit, 1);
  EXPECT_EQ(cl.s.coils, 0);
  EXPECT_FALSE(cl.s.diustou);
  EXPECT_FALSE(cl.s.wireTime);
  EXPECT_TRUE(cl.s.fault.rules.empty());
  EXPECT_TRUE(cl.s.clearReply.empty());
  EXPECT_TRUE(cl.s.transcript.empty());
  // The two defaults both mean relay 1 but are kept in different forms: stuckRelays is a mask with
  // bit 0 for relay 1, while driftRelay is the relay's number. For relay 3 they would be 0x04 and
  // 3.
  EXPECT_EQ(cl.s.fault.stuckRelays, 0x01);
  EXPECT_EQ(cl.s.fault.driftRelay, 1u);
  EXPECT_EQ(cl.s.fault.exceptionCode, 2);
  EXPECT_EQ(cl.s.fault.fragmentSize, 1u);
  EXPECT_EQ(cl.s.fault.fragmentDelay, 20ms);
  EXPECT_EQ(cl.s.fault.trailingBytes, 3u);
  EXPECT_EQ(cl.s.fault.delay, 2s);
  EXPECT_EQ(cl.s.fault.hangupDelay, 20ms);

  // Mixes the "-flag=value" and "-flag value" forms in one command line. 0xfa is 1111 1010 in
  // binary, and dropping the upper four bits leaves 1010, relays 2 and 4. The clear reply is typed
  // with mixed case and holds a zero byte, which must survive as data: the four bytes come back as
  // lower-case hex.
  ASSERT_FALSE(parseCommandLine({"-link=l", "-baud=12345", "-address", "0x10", "-coils", "0xfa",
                                 "-transcript", "t", "-wire-time", "-clear-reply", "0D0a00ff"},
                                cl));
  EXPECT_EQ(cl.s.baud, 12345u);
  EXPECT_EQ(cl.s.unit, 16);
  EXPECT_EQ(cl.s.coils, 0x0a) << "only bits 0..3 are coils";
  EXPECT_EQ(cl.s.transcript, "t");
  EXPECT_TRUE(cl.s.wireTime);
  EXPECT_EQ(hex(cl.s.clearReply), "0d0a00ff");

  // Numbers are written as for vandrik itself: a leading zero means octal.
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-address", "010"}, cl));
  EXPECT_EQ(cl.s.unit, 8);
  // The extremes of each range are accepted.
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-baud", "4294967295", "-address", "255"}, cl));
  EXPECT_EQ(cl.s.baud, 4294967295u);
  EXPECT_EQ(cl.s.unit, 255);
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-baud", "1", "-address", "1"}, cl));
  EXPECT_EQ(cl.s.baud, 1u);
  EXPECT_EQ(cl.s.unit, 1);
}

// Asking for help is a success, not an error, even when the rest could not be run: no link is
// given in most of these rows, and "-baud 0" would be refused for its range. That range error must
// not come out ahead of the help, whereas an unknown flag, tested last, stops the parse on the
// spot.
TEST(SimCommandLine, HelpNeedsNothingElse) {
  const std::vector<std::vector<std::string>> asks = {
      {"-help"}, {"-h"}, {"--help"}, {"-link", "l", "-h"}, {"-baud", "0", "-help"}};
  for (const auto& args : asks) {
    commandLine cl;
    EXPECT_FALSE(parseCommandLine(args, cl)) << ::testing::PrintToString(args);
    EXPECT_TRUE(cl.help) << ::testing::PrintToString(args);
  }
  // The parse ends at the first failure, so help asked for after it is not seen.
  commandLine cl;
  EXPECT_EQ(parseCommandLine({"-bogus", "-h"}, cl).message(), "flag provided but not defined: -bogus");
  EXPECT_FALSE(cl.help);
}

// An explicit -address wins over the reported one, even when it is 1, the same as the default; so
// the parser has to know that the flag was given and cannot go by its value. Without it the module
// takes the address it reports, save for 0: that is the broadcast address, which no slave answers
// at, so the unit stays 1.
TEST(SimCommandLine, DiustouModuleAnswersAtTheAddressItReports) {
  // The unit is the address at which ordinary requests are answered; the reported value is what
  // the Diustou query returns. The two may differ, as with -address 3 beside a reported 255.
  struct {
    std::vector<std::string> args;
    uint8_t unit;
    uint8_t reported;
  } const cases[] = {
      {{"-link", "l", "-diustou"}, 255, 255},
      {{"-link", "l", "-diustou", "-diustou-address", "9"}, 9, 9},
      {{"-link", "l", "-diustou", "-address", "3"}, 3, 255},
      {{"-link", "l", "-diustou", "-address", "1"}, 1, 255},
      {{"-link", "l", "-address", "3", "-diustou", "-diustou-address", "7"}, 3, 7},
      {{"-link", "l", "-diustou", "-diustou-address", "0"}, 1, 0},
  };
  for (const auto& c : cases) {
    commandLine cl;
    ASSERT_FALSE(parseCommandLine(c.args, cl)) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(cl.s.diustou);
    EXPECT_EQ(cl.s.unit, c.unit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.s.diustouAddress, c.reported) << ::testing::PrintToString(c.args);
  }
}

// All these command lines are parsed into one commandLine, so the test also proves that a parse
// starts afresh: the rules of the last one are replaced and not added to, and a parameter given
// earlier, such as -fragment-size, does not make the next line fail for lacking its fault.
TEST(SimCommandLine, FaultParameters) {
  commandLine cl;
  // The CRC is put on while parsing, so the stored response already holds the seven bytes to send:
  // five as typed and two of CRC. A rule reads as kind, first request, count; "respond@1:2" acts
  // on requests 1 and 2.
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "respond@1:2", "-response", "0101020000",
                                 "-response-crc"},
                                cl));
  EXPECT_EQ(cl.s.fault.rules, (std::vector<faultRule>{{faultKind::respond, 1, 2}}));
  EXPECT_EQ(hex(cl.s.fault.response), withCRC("0101020000"));

  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "respond", "-response", "FF0102"}, cl));
  EXPECT_EQ(hex(cl.s.fault.response), "ff0102") << "no CRC unless asked";
  ASSERT_FALSE(parseCommandLine(
      {"-link", "l", "-fault", "respond", "-response", "FF0102", "-response-crc=false"}, cl));
  EXPECT_EQ(hex(cl.s.fault.response), "ff0102");

  ASSERT_FALSE(parseCommandLine(
      {"-link", "l", "-fault=fragments", "-fragment-size", "3", "-fragment-delay", "5ms"}, cl));
  // A bare fault name means from request 1 on without end, and a count of 0 is how "without end"
  // is stored.
  EXPECT_EQ(cl.s.fault.rules, (std::vector<faultRule>{{faultKind::fragments, 1, 0}}));
  EXPECT_EQ(cl.s.fault.fragmentSize, 3u);
  EXPECT_EQ(cl.s.fault.fragmentDelay, 5ms);

  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "exception", "-exception-code", "0x0b"},
                                cl));
  EXPECT_EQ(cl.s.fault.exceptionCode, 0x0b);

  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "drift@2", "-drift-relay", "4"}, cl));
  EXPECT_EQ(cl.s.fault.driftRelay, 4u);

  // Takes each name to its kind and back, so that the parser's table and the names written in the
  // transcript cannot drift apart. The respond fault is not in the list because it is refused
  // without a -response.
  for (const char* name : {"silent", "clear-only", "bad-crc", "wrong-address", "exception",
                           "fragments", "trailing", "bad-echo", "stuck", "drift", "delay",
                           "hangup", "chaos"}) {
    ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", name}, cl)) << name;
    ASSERT_EQ(cl.s.fault.rules.size(), 1u) << name;
    EXPECT_EQ(faultName(cl.s.fault.rules[0].kind), name);
  }
}

// The list becomes a mask in which relay n is bit n-1: "4,2" gives 0x08 | 0x02 = 0x0a, whatever
// the order. A relay named twice sets its bit once, so "3,3" is 0x04.
TEST(SimCommandLine, StuckRelaysList) {
  const struct {
    std::string list;
    int mask;  // -1: refused with `error`
    std::string error = "";
  } cases[] = {
      {"1", 0x01},
      {"1,3", 0x05},
      {"4,2", 0x0a},
      {"1,2,3,4", 0x0f},
      {"3,3", 0x04},
      {"0x2", 0x02},
      {"", -1, "empty item"},
      {"1,", -1, "empty item"},
      {"1,,2", -1, "empty item"},
      {"0", -1, "\"0\": relays are 1 to 4"},
      {"1,5", -1, "\"5\": relays are 1 to 4"},
      {"x", -1, "\"x\": relay: parse error"},
      {"1 3", -1, "\"1 3\": relay: parse error"},
  };
  for (const auto& c : cases) {
    commandLine cl;
    const vandrik::error err =
        parseCommandLine({"-link", "l", "-fault", "stuck", "-stuck-relays", c.list}, cl);
    // The expected text is built in two parts: the wrapper that names the flag and quotes the
    // whole list, then the list parser's own message, which quotes just the bad item. For "1,5"
    // the first part shows "1,5" and the second "5".
    if (c.mask < 0) {
      EXPECT_EQ(err.message(),
                "invalid value \"" + c.list + "\" for flag -stuck-relays: " + c.error)
          << c.list;
    } else {
      ASSERT_FALSE(err) << c.list << ": " << err.message();
      EXPECT_EQ(cl.s.fault.stuckRelays, c.mask) << c.list;
    }
  }
}

// Tests the rule grammar directly, without the "invalid value" wrapper that the command line adds.
// A rule is a name, then optionally "@first", then optionally ":count"; rules are separated by
// commas and keep their order, which matters because they act on a reply in that order.
TEST(SimCommandLine, FaultRules) {
  using enum faultKind;
  // Numbers take the same spellings as elsewhere on the command line: 0x10 is 16, 0b11 is 3 and
  // 1_000 is 1000. The largest 64-bit value is accepted both as the first request and as the
  // count; one more is out of range, as the second table shows.
  const struct {
    std::string text;
    std::vector<faultRule> rules;
  } good[] = {
      {"silent", {{silent, 1, 0}}},
      {"silent@2", {{silent, 2, 0}}},
      {"bad-echo@5:2", {{badEcho, 5, 2}}},
      {"clear-only@0x10:0b11", {{clearOnly, 16, 3}}},
      {"wrong-address@1_000:1", {{wrongAddress, 1000, 1}}},
      {"silent@18446744073709551615:18446744073709551615",
       {{silent, 18446744073709551615u, 18446744073709551615u}}},
      {"silent@1:1,drift@4,silent@9:2", {{silent, 1, 1}, {drift, 4, 0}, {silent, 9, 2}}},
      {"trailing,bad-crc", {{trailing, 1, 0}, {badCRC, 1, 0}}},
  };
  for (const auto& c : good) {
    std::vector<faultRule> rules;
    const vandrik::error err = parseFaultRules(c.text, rules);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(rules, c.rules) << c.text;
  }

  // The name runs up to the "@", so a count without a request number ("silent:3") is taken whole
  // as an unknown fault. Names are matched exactly, with no trimming and no folding of case. A
  // typed count of 0 is refused because 0 is the stored form of "no end", and accepting it would
  // turn "no requests" into "all of them".
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "empty rule"},
      {"silent,", "empty rule"},
      {",silent", "empty rule"},
      {"silent,,bad-crc", "empty rule"},
      {"flaky", "unknown fault \"flaky\""},
      {"Silent", "unknown fault \"Silent\""},
      {"silent ", "unknown fault \"silent \""},
      {"@1", "unknown fault \"\""},
      {"silent:3", "unknown fault \"silent:3\""},
      {"silent@", "\"silent@\": request number: parse error"},
      {"silent@x", "\"silent@x\": request number: parse error"},
      {"silent@-1", "\"silent@-1\": request number: parse error"},
      {"silent@18446744073709551616", "\"silent@18446744073709551616\": request number: value out of range"},
      {"silent@0", "\"silent@0\": requests are numbered from 1"},
      {"silent@0:5", "\"silent@0:5\": requests are numbered from 1"},
      {"silent@1:", "\"silent@1:\": count: parse error"},
      {"silent@1:2:3", "\"silent@1:2:3\": count: parse error"},
      {"silent@1:0", "\"silent@1:0\": count must be at least 1"},
      {"silent@1,bad-echo@2:0", "\"bad-echo@2:0\": count must be at least 1"},
  };
  for (const auto& c : bad) {
    std::vector<faultRule> rules;
    EXPECT_EQ(parseFaultRules(c.text, rules).message(), c.error) << c.text;
  }
}

// A number needs a unit, except a plain 0, and parts add up: "1m30s" is 60 s and 30 s, 90 s in
// all. Fractions go below the unit they are written in, so "0.25ms" is 250 us. Micro is accepted
// both as "us" and with the micro sign, U+00B5.
TEST(SimCommandLine, Durations) {
  struct {
    const char* text;
    std::chrono::nanoseconds want;
  } const good[] = {
      {"0", 0ns},          {"20ms", 20ms},         {"1s", 1s},       {"500us", 500us},
      {"500\u00b5s", 500us}, {"1.5s", 1500ms},     {"1m30s", 90s},   {"2h", 7200s},
      {"250ns", 250ns},    {"0.25ms", 250us},      {"1s500ms", 1500ms},
  };
  for (const auto& c : good) {
    commandLine cl;
    const vandrik::error err = parseCommandLine({"-link", "l", "-fault", "delay", "-delay", c.text}, cl);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(cl.s.fault.delay, c.want) << c.text;
  }
  for (const char* bad : {"", "5", "s", "1x", "1.5", "ms20", "1s 2s"}) {
    commandLine cl;
    EXPECT_EQ(parseCommandLine({"-link", "l", "-fault", "delay", "-delay", bad}, cl).message(),
              "invalid value \"" + std::string(bad) + "\" for flag -delay: parse error");
  }
  // A negative duration is well formed, so it passes the parse and is refused afterwards for its
  // sign, with another message than "parse error". The smallest step, -1ns, checks that nothing is
  // rounded to zero before the sign is looked at.
  for (const char* negative : {"-1s", "-1ns", "-0.5ms"}) {
    commandLine cl;
    EXPECT_EQ(parseCommandLine({"-link", "l", "-fault", "delay", "-delay", negative}, cl).message(),
              "-delay must not be negative");
  }
}

// The list of heads below is compared whole and in order, so a flag added to the usage text, or
// moved within it, has to be added or moved here as well.
TEST(SimCommandLine, UsageListsEveryFlagOnce) {
  const std::string usage = usageText();
  // The heads of the flag entries, in order.
  std::vector<std::string> heads;
  size_t start = 0;
  // Walks the text by its newlines; a last line without one would not be looked at.
  for (size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = usage.substr(start, end - start);
    EXPECT_LE(line.size(), 79u) << line;
    // A flag entry starts with exactly two spaces and a dash; wrapped help text is indented
    // further and does not match. The head ends at the next double space, searched from column 2
    // so as to skip the indent itself: from "  -coils N              initial" it takes "-coils N".
    if (line.rfind("  -", 0) == 0) heads.push_back(line.substr(2, line.find("  ", 2) - 2));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "-link PATH",          "-baud N",
                       "-address N",          "-coils N",
                       "-diustou",            "-diustou-address N",
                       "-transcript FILE",    "-wire-time", "-wrong-rate-reply",
                       "-clear-reply HEX",    "-fault RULES",
                       "-exception-code N",   "-fragment-size N",
                       "-fragment-delay DUR", "-trailing-bytes N",
                       "-stuck-relays LIST",  "-drift-relay N",
                       "-delay DUR",          "-hangup-delay DUR",
                       "-response HEX",       "-response-crc",
                       "-seed N",             "-chaos-delay DUR",
                       "-chaos-clean PERCENT",
                       "-h, -help",
                   }));
  // Every listed name is a flag the parser knows.
  for (const std::string& head : heads) {
    // This head names two spellings, and cutting it at the first space would leave "-h," with its
    // comma, which is no flag. The help test covers both.
    if (head == "-h, -help") continue;
    const std::string name = head.substr(0, head.find(' '));
    commandLine cl;
    // The flag is given without a value, so many of these parses fail, for instance because an
    // argument is needed. That is fine: the one message that would show a name unknown to the
    // parser is "not defined".
    const std::string message = parseCommandLine({"-link", "l", name}, cl).message();
    EXPECT_EQ(message.find("not defined"), std::string::npos) << name << ": " << message;
  }
  // Defaults show unless zero; a wrapped help text lines up under its start.
  for (const char* line : {
           "\n  -fragment-delay DUR   pause between pieces (default 20ms)\n",
           "\n  -coils N              initial coil states, bit 0 = relay 1 (0x05 works)\n",
           "\n  -diustou-address N    address that query reports (default 255)\n",
           "\n  -stuck-relays LIST    relays the stuck fault holds, a LIST such as 1,3:\n"
           "                        writes to them are echoed but change nothing (default\n"
           "                        1)\n",
       }) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  // rfind with position 0 can match at the very start and nowhere else, so this reads as "starts
  // with".
  EXPECT_EQ(usage.rfind("usage: vandrik-sim -link PATH [flags]\n", 0), 0u);
}

// ---------------------------------------------------------------------------
// The correct slave

struct serveCase {
  const char* what;
  std::string request;  // hex, CRC included
  std::string reply;    // hex; empty: no reply
  uint8_t coilsAfter;
  // Why the frame was not taken as a request, "crc" or "address". It stays empty for a broadcast
  // too, which is taken but not answered, so an empty reply alone does not tell the two apart. The
  // default lets most rows leave it out.
  std::string ignored = "";
};

// Coil numbers are one below relay numbers. A read packs the coils from the first one asked for
// into bit 0 upwards: with 0x05, two coils from coil 1 are off and on, giving 0x02. An exception
// reply carries the function with its top bit set and a code: 01 for an unknown function, 02 for a
// bad address, 03 for a bad value.
TEST(SimSlave, AnswersLikeAnRTUSlaveWithFourCoils) {
  settings s = moduleAt(1);
  const uint8_t coils = 0x05;  // relays 1 and 3 on
  // Some rows fix the order of the checks. A quantity of 2001 (0x07d1) also runs past coil 3, yet
  // gives 03 and not 02, so the quantity is judged before the addresses; a bad write value on a
  // bad coil likewise gives 03. Broadcasts to unit 0 are carried out where they can be and get no
  // reply, not even an exception.
  const serveCase cases[] = {
      {"read all", "0101000000043dc9", withCRC("01010105"), 0x05},
      {"read from coil 1", withCRC("010100010002"), withCRC("01010102"), 0x05},
      {"read coil 2 alone", withCRC("010100020001"), withCRC("01010101"), 0x05},
      {"read coil 3 alone", withCRC("010100030001"), withCRC("01010100"), 0x05},
      {"read five coils", withCRC("010100000005"), withCRC("018102"), 0x05},
      {"read past coil 3", withCRC("010100030002"), withCRC("018102"), 0x05},
      {"read from coil 4", withCRC("010100040001"), withCRC("018102"), 0x05},
      {"read start 0x0100", withCRC("010101000001"), withCRC("018102"), 0x05},
      {"read quantity 0", withCRC("010100000000"), withCRC("018103"), 0x05},
      {"read quantity 2001", withCRC("0101000007d1"), withCRC("018103"), 0x05},
      {"write coil 1 on", withCRC("01050001ff00"), withCRC("01050001ff00"), 0x07},
      {"write coil 0 off", "010500000000cdca", "010500000000cdca", 0x04},
      {"write coil 0 on (already on)", "01050000ff008c3a", "01050000ff008c3a", 0x05},
      {"write coil 3 on", "01050003ff007c3a", "01050003ff007c3a", 0x0d},
      {"write coil 4", withCRC("01050004ff00"), withCRC("018502"), 0x05},
      {"write value 1234", withCRC("010500001234"), withCRC("018503"), 0x05},
      {"bad value before bad coil", withCRC("010500091234"), withCRC("018503"), 0x05},
      {"write value 00ff", withCRC("0105000000ff"), withCRC("018503"), 0x05},
      {"read holding registers", withCRC("010300000001"), withCRC("018301"), 0x05},
      {"write multiple coils", withCRC("010f000000040105"), withCRC("018f01"), 0x05},
      {"write multiple registers", withCRC("0110000000020400010002"), withCRC("019001"), 0x05},
      {"report server ID", withCRC("0111"), withCRC("019101"), 0x05},
      {"shorter than its function's length", withCRC("010f0000000401"), "", 0x05, "crc"},
      {"CRC bytes swapped", "010100000004c93d", "", 0x05, "crc"},
      {"another unit", withCRC("020100000004"), "", 0x05, "address"},
      {"broadcast write", withCRC("00050001ff00"), "", 0x07},
      {"broadcast bad write", withCRC("00050009ff00"), "", 0x05},
      {"broadcast read", withCRC("000100000004"), "", 0x05},
      {"Diustou query, not a Diustou module", "00030000000185db", "", 0x05},
  };
  for (const serveCase& c : cases) {
    // The coil states go in as a value and come back in the outcome, so each row starts again from
    // 0x05 and no row depends on the one before it.
    const outcome out = serveRequest(s, coils, fromHex(c.request));
    EXPECT_EQ(out.ignored, c.ignored) << c.what;
    EXPECT_EQ(out.answer, !c.reply.empty()) << c.what;
    EXPECT_EQ(hex(out.reply), c.reply) << c.what;
    EXPECT_EQ(out.coils, c.coilsAfter) << c.what;
  }
}

// Checks what a receiver at one speed makes of bytes sent at another, which is what
// -wrong-rate-reply sends. A byte is a low start bit, eight data bits with the lowest first, and a
// high stop bit; the receiver samples each bit in its middle, timed by its own speed from the
// falling edge.
TEST(SimSlave, MisreadAtAnotherSpeed) {
  struct row {
    std::string sent;
    uint32_t sentAt, readAt;
    std::string read;
  };
  // For 0xff at half the reader's speed, bit 0 is sampled 1.5 reader bits in, 0.75 of a sent bit,
  // still in the low start bit; bit 1, at 1.25, is already in the data: 0xfe. For 0x00 at twice
  // the reader's speed, the line is low for 4.5 reader bits, so bits 0 to 2 read low and bit 3,
  // sampled right on the rising edge, counts as high: 0xf8.
  const row rows[] = {
      {"010101005188", 9600, 9600, "010101005188"},
      {"0003020005c447", 57600, 57600, "0003020005c447"},
      // Read at twice the speed, the start bit lasts two bits: 0xFF's bit 0
      // is sampled inside it.
      {"ff", 9600, 19200, "fe"},
      // Read at half the speed, nine low bits are four and a half.
      {"00", 19200, 9600, "f8"},
      {"", 9600, 38400, ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(hex(misread(fromHex(r.sent), r.sentAt, r.readAt)), r.read)
        << r.sent << " " << r.sentAt << " -> " << r.readAt;
  }
  // A whole reply at every other probe rate: never the reply itself, never a valid frame.
  const frame reply = fromHex("010101005188");
  // These are rates other than the one the reply was sent at. If the garbage passed the CRC check
  // at one of them, a program trying rates in turn could take that rate for the module's. The size
  // test keeps frames too short to hold an address, a function and a CRC away from validCRC.
  for (uint32_t readAt : {38400u, 19200u, 115200u, 57600u, 4800u}) {
    const frame got = misread(reply, 9600, readAt);
    EXPECT_NE(got, reply) << readAt;
    EXPECT_FALSE(got.size() >= 4 && vandrik::modbus::validCRC(got)) << readAt << " " << hex(got);
  }
}

TEST(SimSlave, KnownFramesOfTheProtocol) {
  // Literal frames, independent of the CRC code.
  settings s = moduleAt(1);
  // The reply reads as unit 01, function 01, one data byte, coils 00, then the CRC with its low
  // byte first. A CRC routine that swapped the two bytes or used another start value would fail
  // here, even if it agreed with itself elsewhere.
  EXPECT_EQ(hex(serveRequest(s, 0x00, fromHex("0101000000043dc9")).reply), "010101005188");
  EXPECT_EQ(hex(serveRequest(s, 0x01, fromHex("0101000000043dc9")).reply), "010101019048");
  EXPECT_EQ(hex(serveRequest(s, 0x00, fromHex("010100000005fc09")).reply), "018102c191");
  settings at255 = moduleAt(255);
  EXPECT_EQ(hex(serveRequest(at255, 0x00, fromHex("ff01000000042817")).reply),
            withCRC("ff010100"));
}

// The query goes to unit 0, the broadcast address, and is the one request there that gets a reply.
// Matching is by the exact request, one register from register 0: asking for two registers falls
// back to the silent broadcast. The reply keeps unit 0 and carries the address as a 16-bit value,
// 255 as 00ff.
TEST(SimSlave, DiustouQuery) {
  settings s = moduleAt(255);
  s.diustou = true;
  // The module's own unit is 255 here, so the reply also shows that the query is answered whatever
  // the unit is.
  const frame query = vandrik::modbus::requestReadDiustouAddress();
  EXPECT_EQ(hex(serveRequest(s, 0, query).reply), "00030200ffc5c4");
  s.diustouAddress = 0;
  EXPECT_EQ(hex(serveRequest(s, 0, query).reply), withCRC("0003020000"));
  // Any other function 3 request to unit 0 is a broadcast like any other.
  const outcome other = serveRequest(s, 0, appendCRC(fromHex("000300000002")));
  EXPECT_FALSE(other.answer);
  EXPECT_TRUE(other.ignored.empty());
}

// ---------------------------------------------------------------------------
// Faults, line speed and the transcript line

struct reactCase {
  const char* what;
  std::vector<std::string> flags;  // after -link
  std::string request;             // hex
  // Sets the state a clear sequence leaves behind, as if it had come just before the request.
  bool clearBefore;
  std::string reply;  // hex; empty: silent
  uint8_t coilsAfter;
  // Faults are named here when they changed something about this request, not merely when their
  // rule covers it; several are joined by commas, in rule order.
  std::string tag;  // the transcript's fault=, empty: none
};

// Runs each flag set through the real parser and one request through react, and checks what goes
// out against what the module then holds. The two often disagree on purpose: a stuck relay is
// echoed as switched while its coil stays, and a bad CRC comes back for a write that did take
// place.
TEST(SimFaults, ShapeRepliesAndStates) {
  const std::string read = "0101000000043dc9";
  const std::string coil0On = "01050000ff008c3a";
  const std::string coil1On = withCRC("01050001ff00");
  const uint8_t coils = 0x04;
  // Worked from coils 0x04, relay 3 on. A bad CRC inverts the reply's last byte: 3a becomes c5.
  // Trailing bytes repeat the reply from its start, so eight after a six-byte reply are the reply
  // again and its first two bytes. Drift on relay 2 turns a write of relay 1 into 0x04 | 0x01 |
  // 0x02 = 0x07, and drift on relay 3 clears that bit, leaving 0x01.
  const reactCase cases[] = {
      {"healthy read", {}, read, false, withCRC("01010104"), 0x04, ""},
      {"healthy write", {}, coil0On, false, coil0On, 0x05, ""},
      {"silent read", {"-fault", "silent"}, read, false, "", 0x04, "silent"},
      {"silent write is not carried out", {"-fault", "silent"}, coil0On, false, "", 0x04,
       "silent"},
      {"clear-only without clear", {"-fault", "clear-only"}, coil0On, false, "", 0x04,
       "clear-only"},
      {"clear-only after clear", {"-fault", "clear-only"}, coil0On, true, coil0On, 0x05, ""},
      {"bad-crc read", {"-fault", "bad-crc"}, read, false, "0101010450b4", 0x04, "bad-crc"},
      {"bad-crc write is carried out", {"-fault", "bad-crc"}, coil0On, false, "01050000ff008cc5",
       0x05, "bad-crc"},
      {"wrong-address", {"-fault", "wrong-address"}, read, false, withCRC("02010104"), 0x04,
       "wrong-address"},
      {"exception read", {"-fault", "exception"}, read, false, withCRC("018102"), 0x04,
       "exception"},
      {"exception write is refused",
       {"-fault", "exception", "-exception-code", "4"},
       coil0On,
       false,
       withCRC("018504"),
       0x04,
       "exception"},
      {"trailing", {"-fault", "trailing"}, read, false, withCRC("01010104") + "010101", 0x04,
       "trailing"},
      {"trailing longer than the reply",
       {"-fault", "trailing", "-trailing-bytes", "8"},
       read,
       false,
       withCRC("01010104") + withCRC("01010104") + "0101",
       0x04,
       "trailing"},
      {"bad-echo on", {"-fault", "bad-echo"}, coil0On, false, "010500000000cdca", 0x04,
       "bad-echo"},
      {"bad-echo off", {"-fault", "bad-echo"}, withCRC("010500020000"), false,
       withCRC("01050002ff00"), 0x04, "bad-echo"},
      {"bad-echo leaves reads alone", {"-fault", "bad-echo"}, read, false, withCRC("01010104"),
       0x04, ""},
      {"stuck relay 2", {"-fault", "stuck", "-stuck-relays", "2"}, coil1On, false, coil1On, 0x04,
       "stuck"},
      {"stuck relay 3 stays on",
       {"-fault", "stuck", "-stuck-relays", "3"},
       withCRC("010500020000"),
       false,
       withCRC("010500020000"),
       0x04,
       "stuck"},
      {"stuck relay 2, relay 1 moves", {"-fault", "stuck", "-stuck-relays", "2"}, coil0On, false,
       coil0On, 0x05, ""},
      {"stuck relays 2 and 3, relay 2 held",
       {"-fault", "stuck", "-stuck-relays", "2,3"},
       coil1On,
       false,
       coil1On,
       0x04,
       "stuck"},
      {"stuck by default: relay 1", {"-fault", "stuck"}, coil0On, false, coil0On, 0x04, "stuck"},
      {"drift flips relay 2 on a write to relay 1",
       {"-fault", "drift", "-drift-relay", "2"},
       coil0On,
       false,
       coil0On,
       0x07,
       "drift"},
      {"drift flips relay 3 off",
       {"-fault", "drift", "-drift-relay", "3"},
       coil0On,
       false,
       coil0On,
       0x01,
       "drift"},
      {"drift leaves a write to its own relay alone",
       {"-fault", "drift", "-drift-relay", "2"},
       coil1On,
       false,
       coil1On,
       0x06,
       ""},
      {"drift leaves reads alone", {"-fault", "drift"}, read, false, withCRC("01010104"), 0x04, ""},
      {"drift needs a write that is carried out",
       {"-fault", "drift", "-drift-relay", "2"},
       withCRC("01050009ff00"),
       false,
       withCRC("018502"),
       0x04,
       ""},
      {"respond", {"-fault", "respond", "-response", "0101020000b9fc"}, read, false,
       "0101020000b9fc", 0x04, "respond"},
      {"respond, write still carried out",
       {"-fault", "respond", "-response", "01", "-response-crc"},
       coil0On,
       false,
       "017e80",
       0x05,
       "respond"},
      {"delay does not change bytes", {"-fault", "delay"}, read, false, withCRC("01010104"), 0x04,
       "delay"},
      {"wrong-address on a reply too short for a CRC",
       {"-fault", "respond,wrong-address", "-response", "01"},
       read,
       false,
       "02",
       0x04,
       "respond,wrong-address"},
  };
  for (const reactCase& c : cases) {
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    commandLine cl;
    ASSERT_FALSE(parseCommandLine(args, cl)) << c.what;
    slaveState state;
    state.coils = coils;
    state.clearSeen = c.clearBefore;
    // The last argument is the speed the line is set to. It must equal the settings' baud, 9600 by
    // default, or react discards the input as garbage before any fault comes in.
    const reaction r = react(cl.s, state, {rxKind::frame, fromHex(c.request)}, 9600);
    EXPECT_EQ(r.note, "rx 1 " + c.request + (c.tag.empty() ? "" : " fault=" + c.tag)) << c.what;
    EXPECT_EQ(hex(r.reply), c.reply) << c.what;
    EXPECT_EQ(state.coils, c.coilsAfter) << c.what;
    EXPECT_FALSE(state.clearSeen) << c.what << ": a request uses up the clear sequence";
  }
}

// "bad-crc@1:1" covers one request, starting with the first. The request number lives in the state
// and the window in the settings, so passing the same state twice is what moves the second read
// out of the window.
TEST(SimFaults, RuleWindowThenHealthy) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "bad-crc@1:1"}, cl));
  slaveState state;
  const rxEvent read{rxKind::frame, fromHex("0101000000043dc9")};
  const reaction first = react(cl.s, state, read, 9600);
  const reaction second = react(cl.s, state, read, 9600);
  EXPECT_EQ(first.faults, std::vector<faultKind>{faultKind::badCRC});
  EXPECT_FALSE(vandrik::modbus::validCRC(first.reply));
  EXPECT_TRUE(second.faults.empty());
  EXPECT_EQ(hex(second.reply), "010101005188");
  EXPECT_EQ(second.note, "rx 2 0101000000043dc9");
}

// A scripted run: inputs in order, each with the transcript line and reply
// it must give.
struct scriptStep {
  // A request is given with its CRC and not checked on the way in, so a step can hold a frame that
  // the module must refuse.
  std::string input;  // "clear", "partial <hex>" or a request in hex
  std::string note;
  std::string reply;  // hex; empty: nothing is sent
};

// One state runs through all the steps of a script, so coils and request numbers carry over from
// step to step; coilsAfter is checked once, at the end.
struct script {
  const char* what;
  std::vector<std::string> flags;  // after -link
  uint8_t coils;
  std::vector<scriptStep> steps;
  uint8_t coilsAfter;
};

const std::string readAll = "0101000000043dc9";

// The reply to readAll when the coils are as given: all four fit in one data byte, so 0x02 becomes
// 01 01 01 02 and its CRC.
std::string coilsReply(uint8_t coils) {
  return withCRC(fmt::format("010101{:02x}", coils));
}

// Relays count from 1 and coils from 0: relay 2 ON is 0105 0001 ff00 and its CRC. The coil is put
// in as a single digit after three zeros, so the relay has to be from 1 to 10; a relay of 0 would
// wrap round, the number being unsigned.
std::string writeRelay(unsigned relay, bool on) {
  return withCRC(fmt::format("0105000{}{}", relay - 1, on ? "ff00" : "0000"));
}

rxEvent inputEvent(const std::string& input) {
  // The bytes are taken from the library's own constant, so a script's clear step follows it; the
  // tests that spell the sequence out in hex fix its value.
  if (input == "clear") return {rxKind::clear, frame(vandrik::modbus::parserClearSequence.begin(),
                                                     vandrik::modbus::parserClearSequence.end())};
  if (input.rfind("partial ", 0) == 0) return {rxKind::partial, fromHex(input.substr(8))};
  return {rxKind::frame, fromHex(input)};
}

// Each script plays the requests a tool would send in some failure, such as a write that is echoed
// and then cannot be read back. The notes matter as much as the replies, since they show which
// number each request got and which rules acted on it.
TEST(SimScripts, FaultRulesActOnNumberedRequests) {
  const std::string r = readAll;
  const std::string on2 = writeRelay(2, true), on3 = writeRelay(3, true),
                    off3 = writeRelay(3, false), on1 = writeRelay(1, true),
                    off1 = writeRelay(1, false), on4 = writeRelay(4, true),
                    off2 = writeRelay(2, false), off4 = writeRelay(4, false);
  const std::string clear = "rx-clear";
  // A window counts requests taken, whether its fault found something to change or not: under
  // "bad-echo@1:2" a read uses up request 1, so one write is spoiled and the next is not. Clear
  // sequences, partial frames, bad CRCs and other units get no number. A broadcast does get one
  // although nothing is sent back, which makes the read after it request 4.
  const script scripts[] = {
      {"the write is echoed, then the read-back is silent",
       {"-fault", "silent@2"},
       0x00,
       {{on2, "rx 1 " + on2, on2},
        {r, "rx 2 " + r + " fault=silent", ""},
        {"clear", clear, ""},
        {r, "rx 3 " + r + " fault=silent", ""}},
       0x02},
      {"only the read-back's first attempt is lost",
       {"-fault", "silent@2:1"},
       0x00,
       {{on2, "rx 1 " + on2, on2},
        {r, "rx 2 " + r + " fault=silent", ""},
        {"clear", clear, ""},
        {r, "rx 3 " + r, coilsReply(0x02)}},
       0x02},
      {"the restore of relay 2 fails but relay 4's succeeds",
       {"-fault", "bad-echo@3:2"},
       0x0a,
       {{off2, "rx 1 " + off2, off2},
        {off4, "rx 2 " + off4, off4},
        {on2, "rx 3 " + on2 + " fault=bad-echo", off2},
        {"clear", clear, ""},
        {on2, "rx 4 " + on2 + " fault=bad-echo", off2},
        {on4, "rx 5 " + on4, on4}},
       0x08},
      {"fail at cycle 2 turn relay 3 ON",
       {"-fault", "exception@3:2"},
       0x00,
       {{on3, "rx 1 " + on3, on3},
        {off3, "rx 2 " + off3, off3},
        {on3, "rx 3 " + on3 + " fault=exception", withCRC("018502")},
        {"clear", clear, ""},
        {on3, "rx 4 " + on3 + " fault=exception", withCRC("018502")},
        {r, "rx 5 " + r, coilsReply(0x00)}},
       0x00},
      {"another relay changes during a write",
       {"-fault", "drift@2:1", "-drift-relay", "4"},
       0x00,
       {{on1, "rx 1 " + on1, on1},
        {on2, "rx 2 " + on2 + " fault=drift", on2},
        {r, "rx 3 " + r, coilsReply(0x0b)},
        {off1, "rx 4 " + off1, off1}},
       0x0a},
      {"drift acts only on writes to other relays, each time",
       {"-fault", "drift", "-drift-relay", "4"},
       0x00,
       {{r, "rx 1 " + r, coilsReply(0x00)},
        {on4, "rx 2 " + on4, on4},
        {on1, "rx 3 " + on1 + " fault=drift", on1},
        {off1, "rx 4 " + off1 + " fault=drift", off1}},
       0x08},
      {"the window counts requests, not only those it changed",
       {"-fault", "bad-echo@1:2"},
       0x00,
       {{r, "rx 1 " + r, coilsReply(0x00)},
        {on1, "rx 2 " + on1 + " fault=bad-echo", off1},
        {on1, "rx 3 " + on1, on1}},
       0x01},
      {"rules on one request act in the order given",
       {"-fault", "bad-crc@1:1,trailing@1:1"},
       0x00,
       {{r, "rx 1 " + r + " fault=bad-crc,trailing", "010101005177" "010101"},
        {r, "rx 2 " + r, coilsReply(0x00)}},
       0x00},
      {"the other order",
       {"-fault", "trailing@1:1,bad-crc@1:1"},
       0x00,
       {{r, "rx 1 " + r + " fault=trailing,bad-crc", "010101005188" "0101fe"}},
       0x00},
      {"a rule of the same fault twice",
       {"-fault", "silent@1:1,silent@3:1"},
       0x00,
       {{r, "rx 1 " + r + " fault=silent", ""},
        {r, "rx 2 " + r, coilsReply(0x00)},
        {r, "rx 3 " + r + " fault=silent", ""},
        {r, "rx 4 " + r, coilsReply(0x00)}},
       0x00},
      {"a silent write changes nothing, so a later rule sees no write",
       {"-fault", "silent@1:1,drift@1:1", "-drift-relay", "2"},
       0x00,
       {{on1, "rx 1 " + on1 + " fault=silent", ""}},
       0x00},
      {"held relays stay, the others move",
       {"-fault", "stuck", "-stuck-relays", "1,3"},
       0x00,
       {{on1, "rx 1 " + on1 + " fault=stuck", on1},
        {on2, "rx 2 " + on2, on2},
        {on3, "rx 3 " + on3 + " fault=stuck", on3},
        {r, "rx 4 " + r, coilsReply(0x02)}},
       0x02},
      {"only requests taken are numbered",
       {"-fault", "silent@2:1"},
       0x00,
       {{"partial 010100", "rx-ignored 010100 partial", ""},
        {"0101000000043dc8", "rx-ignored 0101000000043dc8 crc", ""},
        {withCRC("020100000004"), "rx-ignored " + withCRC("020100000004") + " address", ""},
        {"clear", clear, ""},
        {r, "rx 1 " + r, coilsReply(0x00)},
        {r, "rx 2 " + r + " fault=silent", ""},
        {withCRC("00050000ff00"), "rx 3 " + withCRC("00050000ff00"), ""},
        {r, "rx 4 " + r, coilsReply(0x01)}},
       0x01},
  };
  for (const script& sc : scripts) {
    SCOPED_TRACE(sc.what);
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), sc.flags.begin(), sc.flags.end());
    commandLine cl;
    ASSERT_FALSE(parseCommandLine(args, cl));
    slaveState state;
    state.coils = sc.coils;
    for (const scriptStep& step : sc.steps) {
      const reaction got = react(cl.s, state, inputEvent(step.input), 9600);
      EXPECT_EQ(got.note, step.note);
      EXPECT_EQ(hex(got.reply), step.reply) << step.note;
    }
    EXPECT_EQ(state.coils, sc.coilsAfter);
  }
}

// The junk is a well-formed read reply claiming coils 0x0a, relays 2 and 4 on, while the module's
// coils are all off. A tool that does not throw away what the clear sequence draws would take it
// for the answer to its next read.
TEST(SimScripts, ClearSequenceAnsweredWithJunk) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-clear-reply", withCRC("0101010a")}, cl));
  slaveState state;
  const rxEvent clear = inputEvent("clear");
  const reaction answered = react(cl.s, state, clear, 9600);
  EXPECT_EQ(answered.note, "rx-clear");
  EXPECT_EQ(hex(answered.reply), withCRC("0101010a"));
  EXPECT_EQ(planReply(cl.s, answered).steps.size(), 1u) << "sent at once";
  // At another speed the sequence is garbage and draws nothing.
  const reaction garbage = react(cl.s, state, clear, 19200);
  EXPECT_EQ(garbage.note, "rx-ignored 0d0a0d0a0d0a0d0a baud");
  EXPECT_TRUE(garbage.reply.empty());
  // The junk is no request: the next read is request 1, answered truly.
  const reaction read = react(cl.s, state, inputEvent(readAll), 9600);
  EXPECT_EQ(read.note, "rx 1 " + readAll);
  EXPECT_EQ(hex(read.reply), coilsReply(0x00));

  // Without the flag the sequence draws nothing.
  commandLine plain;
  // The same state goes on under settings without the flag: the answer to a clear sequence comes
  // from the settings, and nothing of it is kept in the state.
  ASSERT_FALSE(parseCommandLine({"-link", "l"}, plain));
  EXPECT_TRUE(react(plain.s, state, clear, 9600).reply.empty());
}

// The state holds a single mark that the sequence sets and the next request uses up, whether or
// not it is answered. Two requests after one sequence therefore get one reply, and the sequence
// has to be sent again before each try.
TEST(SimFaults, ClearOnlyNeedsTheSequenceRightBeforeEachRequest) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "clear-only"}, cl));
  slaveState state;
  const rxEvent read{rxKind::frame, fromHex("0101000000043dc9")};
  const rxEvent clear{rxKind::clear, fromHex("0d0a0d0a0d0a0d0a")};
  EXPECT_TRUE(react(cl.s, state, read, 9600).reply.empty());
  EXPECT_EQ(react(cl.s, state, clear, 9600).note, "rx-clear");
  EXPECT_FALSE(react(cl.s, state, read, 9600).reply.empty());
  EXPECT_TRUE(react(cl.s, state, read, 9600).reply.empty()) << "the clear counts once";
  // A clear at the wrong speed is garbage and does not count.
  EXPECT_EQ(react(cl.s, state, clear, 19200).note, "rx-ignored 0d0a0d0a0d0a0d0a baud");
  EXPECT_TRUE(react(cl.s, state, read, 9600).reply.empty());
}

// The speed is judged first: a partial frame at the wrong speed is noted as "baud" and not as
// "partial", because bytes received at another speed say nothing about what was sent. A speed of 0
// is treated as one more wrong speed.
TEST(SimTranscriptLines, WhatIsRecordedForEachInput) {
  settings s = moduleAt(1);
  s.baud = 19200;
  struct noteCase {
    rxKind kind;
    std::string bytes;
    uint32_t speed;
    std::string note;
  };
  const std::vector<noteCase> cases = {
      {rxKind::frame, "0101000000043dc9", 19200, "rx 1 0101000000043dc9"},
      {rxKind::frame, "0101000000043dc9", 9600, "rx-ignored 0101000000043dc9 baud"},
      {rxKind::frame, "0101000000043dc9", 0, "rx-ignored 0101000000043dc9 baud"},
      {rxKind::frame, "0101000000043dc8", 19200, "rx-ignored 0101000000043dc8 crc"},
      {rxKind::frame, withCRC("020100000004"), 19200,
       "rx-ignored " + withCRC("020100000004") + " address"},
      {rxKind::frame, withCRC("00050000ff00"), 19200, "rx 1 " + withCRC("00050000ff00")},
      {rxKind::partial, "010100", 19200, "rx-ignored 010100 partial"},
      {rxKind::partial, "010100", 9600, "rx-ignored 010100 baud"},
      {rxKind::clear, "0d0a0d0a0d0a0d0a", 19200, "rx-clear"},
  };
  for (const noteCase& c : cases) {
    // A fresh state for each case, so a request that is taken is number 1 whatever came before it
    // in the table.
    slaveState state;
    const reaction r = react(s, state, {c.kind, fromHex(c.bytes)}, c.speed);
    EXPECT_EQ(r.note, c.note);
    // The space after "rx" matters: without it "rx-ignored" and "rx-clear" would match too, and
    // the check that they draw no reply would be skipped.
    if (c.note.rfind("rx ", 0) != 0) {
      EXPECT_TRUE(r.reply.empty()) << c.note;
    }
  }
}

// ---------------------------------------------------------------------------
// Framing

std::vector<std::string> describe(const std::vector<rxEvent>& events) {
  // Turns events into short text, so that a whole sequence compares with one EXPECT_EQ and a
  // failure prints the kinds and bytes in readable form.
  std::vector<std::string> out;
  for (const rxEvent& e : events) {
    const char* kind = e.kind == rxKind::frame ? "frame" : e.kind == rxKind::clear ? "clear" : "partial";
    out.push_back(std::string(kind) + " " + hex(e.bytes));
  }
  return out;
}

// The stream has to be cut by content, since a pty hands over bytes in whatever pieces they were
// written. Each function has its own length, some fixed and some found from a byte count inside
// the request; what is still incomplete when the line goes quiet comes out as one partial event.
TEST(SimFramer, CutsTheStreamLikeAnRTUDevice) {
  struct {
    const char* what;
    std::vector<std::string> chunks;  // hex, fed in order, then the line goes quiet
    std::vector<std::string> events;
  } const cases[] = {
      {"one request", {"0101000000043dc9"}, {"frame 0101000000043dc9"}},
      {"request in pieces", {"01", "01000000", "043dc9"}, {"frame 0101000000043dc9"}},
      {"two requests back to back",
       {"0101000000043dc901050000ff008c3a"},
       {"frame 0101000000043dc9", "frame 01050000ff008c3a"}},
      {"clear sequence", {"0d0a0d0a0d0a0d0a"}, {"clear 0d0a0d0a0d0a0d0a"}},
      {"clear then request",
       {"0d0a0d0a0d0a0d0a0101000000043dc9"},
       {"clear 0d0a0d0a0d0a0d0a", "frame 0101000000043dc9"}},
      {"clear twice",
       {"0d0a0d0a0d0a0d0a", "0d0a0d0a0d0a0d0a"},
       {"clear 0d0a0d0a0d0a0d0a", "clear 0d0a0d0a0d0a0d0a"}},
      {"short clear then request",
       {"0d0a0d0a0101000000043dc9"},
       {"partial 0d0a0d0a", "frame 0101000000043dc9"}},
      {"request for unit 13", {"0d01000000043dc9"}, {"frame 0d01000000043dc9"}},
      {"pairs, then unit 13",
       {"0d0a0d", "01000000043dc9"},
       {"partial 0d0a", "frame 0d01000000043dc9"}},
      {"CR LF inside a frame is data", {"010d0a0d0a0d0a0d"}, {"frame 010d0a0d0a0d0a0d"}},
      {"cut short", {"010100"}, {"partial 010100"}},
      {"a request and a bit", {"0101000000043dc90102"}, {"frame 0101000000043dc9", "partial 0102"}},
      {"half a clear", {"0d0a0d"}, {"partial 0d0a0d"}},
      // Requests the module refuses are framed by their own length, so that
      // the next one is not misframed.
      {"write multiple coils, then a read",
       {withCRC("010f000000040105") + "0101000000043dc9"},
       {"frame " + withCRC("010f000000040105"), "frame 0101000000043dc9"}},
      {"write multiple registers cut before its byte count",
       {"011000000002", withCRC("0110000000020400010002").substr(12)},
       {"frame " + withCRC("0110000000020400010002")}},
      {"report server ID, then a read",
       {withCRC("0111") + "0101000000043dc9"},
       {"frame " + withCRC("0111"), "frame 0101000000043dc9"}},
      {"mask write register", {withCRC("011600040000ff00")}, {"frame " + withCRC("011600040000ff00")}},
      {"read/write multiple registers",
       {withCRC("011700000001000100010200ff")},
       {"frame " + withCRC("011700000001000100010200ff")}},
      {"a byte count that never arrives", {"010f00000004"}, {"partial 010f00000004"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    framer f;
    std::vector<rxEvent> events;
    for (const std::string& chunk : c.chunks) {
      for (rxEvent& e : feed(f, fromHex(chunk))) events.push_back(std::move(e));
    }
    // Stands for the pause on the line. Events that were complete have already come out of feed;
    // this call releases the leftovers, and afterwards the framer has to be empty or old bytes
    // would be put in front of the next request.
    for (rxEvent& e : endOfSilence(f)) events.push_back(std::move(e));
    EXPECT_EQ(describe(events), c.events) << c.what;
    EXPECT_TRUE(f.pending.empty()) << c.what;
  }
}

// A character is 10 bits on the wire, so at 9600 baud it takes 10/9600 s, cut to 1041666 ns. The
// silence is 3.5 characters, or 35/9600 s = 3645833 ns. That is not 3.5 times the cut value, which
// would be 3645831, so the division comes last. At 115200 baud the result would be about 304 us,
// and the floor of 2 ms applies.
TEST(SimFramer, SilenceAndCharacterTimes) {
  EXPECT_EQ(characterTime(9600), 1041666ns);
  EXPECT_EQ(characterTime(10000), 1ms);
  EXPECT_EQ(silenceLimit(9600), 3645833ns);
  EXPECT_EQ(silenceLimit(1200), 29166666ns);
  EXPECT_EQ(silenceLimit(115200), 2ms) << "floor for fast lines";
  EXPECT_EQ(silenceLimit(12345), 2835155ns);
}

// The chaos fault: what it does to a request follows from the seed and the
// request's number alone, and over a few hundred requests it does
// everything it can, each time recorded in the transcript line.
TEST(SimFaults, ChaosDrawsEveryMisbehaviourFromTheSeed) {
  const auto chaosModule = [](const std::string& seed) {
    commandLine cl;
    EXPECT_FALSE(parseCommandLine({"-link", "l", "-fault", "chaos", "-seed", seed}, cl));
    return cl.s;
  };
  const settings seven = chaosModule("7");
  // The draw's name: the note's "chaos=NAME[,...]".
  const auto drawnIn = [](const std::string& note) {
    // The tag is seven characters long, and the name ends at a comma or at the end of the note.
    // With no comma the length comes out huge and substr stops at the end of the text, so both
    // forms work without a branch.
    const size_t at = note.find(" chaos=");
    return at == std::string::npos ? std::string() : note.substr(at + 7, note.find(',', at) - at - 7);
  };
  std::set<std::string> drawn;
  bool delayed = false, inPieces = false, hungUp = false, anyDifferent = false;
  // Two states are driven by the same settings and one by another seed. Each sees the same
  // requests, so their request numbers stay in step, and a difference between the first two could
  // come from nothing but a draw that is not fixed by seed and number.
  slaveState a, b, other;
  const settings eight = chaosModule("8");
  for (int i = 0; i < 300; ++i) {
    // Odd rounds read, even rounds write. As i is even for a write, i % 4 is 0 or 2, so relays 1
    // and 3 are the ones switched: relay 1 ON at 0, relay 3 OFF at 2, relay 1 OFF at 4, relay 3 ON
    // at 6.
    const rxEvent request = inputEvent(i % 2 ? readAll : writeRelay(1 + i % 4, i % 3 == 0));
    const reaction first = react(seven, a, request, 9600);
    const reaction again = react(seven, b, request, 9600);
    const reaction otherSeed = react(eight, other, request, 9600);
    ASSERT_EQ(first.note, again.note);
    ASSERT_EQ(hex(first.reply), hex(again.reply));
    anyDifferent = anyDifferent || first.note != otherSeed.note;
    ASSERT_EQ(first.faults, std::vector<faultKind>{faultKind::chaos});
    drawn.insert(drawnIn(first.note));
    // A zero delay or piece size means that this draw left the timing or the cutting alone, so one
    // value above zero in the whole run is enough to show that the feature is reached.
    delayed = delayed || first.chaos.delay > 0ns;
    inPieces = inPieces || first.chaos.pieceSize > 0;
    const sendPlan plan = planReply(seven, first);
    hungUp = hungUp || plan.hangUp;
    if (drawnIn(first.note) == "correct") {
      // Served from coils of 0, which need not be the module's real states, so the sizes alone are
      // compared: the coil byte may differ, the length of a read reply or of an echo does not.
      const outcome served = serveRequest(seven, 0, request.bytes);
      EXPECT_EQ(first.reply.size(), served.reply.size()) << first.note;
    }
    if (drawnIn(first.note) == "silent") {
      EXPECT_TRUE(first.reply.empty()) << first.note;
    }
    if (plan.hangUp) {
      EXPECT_LT(plannedBytes(plan).size(), first.reply.size()) << "a hang-up cuts the reply short";
    }
  }
  // Compared as a whole set: a new kind of draw fails the test until it is listed here. The seed
  // is fixed, so the result does not change from run to run, but a change in how draws are made
  // may need more than 300 requests to reach all nine.
  EXPECT_EQ(drawn, (std::set<std::string>{"correct", "silent", "random", "flipped", "short",
                                          "hangup", "frame", "trailing", "exception"}));
  EXPECT_TRUE(delayed);
  EXPECT_TRUE(inPieces);
  EXPECT_TRUE(hungUp);
  EXPECT_TRUE(anyDifferent) << "another seed, other draws";
}

// -chaos-clean: that share of the requests is answered as a healthy module
// would, at once and whole; without it every seed draws as it always did.
TEST(SimFaults, ChaosCleanLeavesItsShareOfRequestsAlone) {
  const auto chaosModule = [](const std::string& clean) {
    commandLine cl;
    std::vector<std::string> args = {"-link", "l", "-fault", "chaos", "-seed", "7"};
    // An empty string leaves the flag out altogether, so that "not given" can be told apart from a
    // share of 0 below; the two must draw alike.
    if (!clean.empty()) args.insert(args.end(), {"-chaos-clean", clean});
    EXPECT_FALSE(parseCommandLine(args, cl));
    return cl.s;
  };
  const settings plain = chaosModule(""), none = chaosModule("0"), half = chaosModule("50"),
                 all = chaosModule("100");
  slaveState plainState, noneState, halfState, allState;
  slaveState healthy;
  int clean = 0, drawn = 0;
  for (int i = 0; i < 200; ++i) {
    const rxEvent request = inputEvent(i % 2 ? readAll : writeRelay(1 + i % 4, i % 3 == 0));
    const reaction unchanged = react(plain, plainState, request, 9600);
    const reaction zero = react(none, noneState, request, 9600);
    ASSERT_EQ(zero.note, unchanged.note) << "-chaos-clean 0 changes no draw";
    ASSERT_EQ(hex(zero.reply), hex(unchanged.reply));

    // A model of a healthy module runs beside the chaotic one: serveRequest is fed the coils it
    // last returned, so its reply to each read is the true one for the writes so far. This works
    // because with a share of 100 no write is lost or changed.
    const outcome served = serveRequest(all, healthy.coils, request.bytes);
    healthy.coils = served.coils;
    const reaction always = react(all, allState, request, 9600);
    // Takes the note from the tag to its end, so that "clean" must stand alone, with no delay or
    // pieces listed after it.
    ASSERT_EQ(always.note.substr(always.note.find(" chaos=")), " chaos=clean") << always.note;
    const sendPlan plan = planReply(all, always);
    EXPECT_EQ(hex(plannedBytes(plan)), hex(served.reply)) << always.note;
    ASSERT_EQ(plan.steps.size(), 1u) << "one piece";
    EXPECT_EQ(plan.steps[0].wait, 0ns) << "at once";
    EXPECT_FALSE(plan.hangUp);

    const reaction some = react(half, halfState, request, 9600);
    // The conditional picks which of the two counters goes up, so they add up to the 200 requests.
    // An even split would be 100 each; the limit of 70 leaves room for the draws of this seed
    // while still failing if the share is ignored.
    ++(some.note.ends_with(" chaos=clean") ? clean : drawn);
  }
  EXPECT_EQ(allState.coils, healthy.coils) << "every write taken as a healthy module takes it";
  // The seed fixes the draws: both kinds come up, in a share near the one asked for.
  EXPECT_GT(clean, 70);
  EXPECT_GT(drawn, 70);
}

// ---------------------------------------------------------------------------
// How replies go out

std::vector<std::pair<long, std::string>> steps(const sendPlan& plan) {
  // Each pair is the wait in nanoseconds before the piece and the piece itself in hex; the plans
  // below are written in this form, with 20'000'000 for 20 ms.
  std::vector<std::pair<long, std::string>> out;
  for (const sendStep& s : plan.steps) out.emplace_back(static_cast<long>(s.wait.count()), hex(s.bytes));
  return out;
}

TEST(SimSending, PlansDelaysPiecesWireTimeAndHangUp) {
  using stepList = std::vector<std::pair<long, std::string>>;
  using enum faultKind;
  const frame reply = fromHex("010101005188");
  // The plan for a reply on which the faults `acted` acted.
  const auto plan = [&](std::vector<std::string> flags, std::vector<faultKind> acted) {
    // The reaction is built by hand rather than by react, so the flags supply just the parameters
    // and the list of faults decides what shapes the reply. This is how a rule outside its window
    // is tested: it is named in the flags and missing from the list.
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), flags.begin(), flags.end());
    commandLine cl;
    EXPECT_FALSE(parseCommandLine(args, cl));
    return planReply(cl.s, reaction{"", reply, acted});
  };

  EXPECT_EQ(steps(plan({}, {})), (stepList{{0, "010101005188"}}));
  // Six bytes in pieces of four make one of four and one of two. The first piece goes at once; the
  // pause stands between pieces, not before them.
  EXPECT_EQ(steps(plan({"-fault", "fragments", "-fragment-size", "4"}, {fragments})),
            (stepList{{0, "01010100"}, {20'000'000, "5188"}}));
  EXPECT_EQ(steps(plan({"-fault", "fragments", "-fragment-delay", "1ms"}, {fragments})),
            (stepList{{0, "01"}, {1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "00"},
                      {1'000'000, "51"}, {1'000'000, "88"}}));
  EXPECT_EQ(steps(plan({"-fault", "fragments@2", "-fragment-size", "4"}, {})),
            (stepList{{0, "010101005188"}}))
      << "a fault outside its window sends normally";
  EXPECT_EQ(steps(plan({"-fault", "delay", "-delay", "300ms"}, {delay})),
            (stepList{{300'000'000, "010101005188"}}));
  // The delay is spent once, before the first piece, and the pauses between pieces stay as they
  // were.
  EXPECT_EQ(steps(plan({"-fault", "fragments,delay", "-fragment-size", "4", "-delay", "300ms"},
                       {fragments, delay})),
            (stepList{{300'000'000, "01010100"}, {20'000'000, "5188"}}))
      << "both act on one reply";
  EXPECT_EQ(steps(plan({"-fault", "fragments@2,delay", "-fragment-size", "4", "-delay", "300ms"},
                       {delay})),
            (stepList{{300'000'000, "010101005188"}}))
      << "only the faults that acted shape the reply";
  EXPECT_EQ(steps(plan({"-fault", "delay@2,fragments", "-fragment-size", "4", "-delay", "300ms"},
                       {fragments})),
            (stepList{{0, "01010100"}, {20'000'000, "5188"}}));
  EXPECT_EQ(steps(plan({"-fault", "hangup@2"}, {})), (stepList{{0, "010101005188"}}));
  EXPECT_FALSE(plan({"-fault", "hangup@2"}, {}).hangUp);
  // At 10000 baud a character lasts exactly 1 ms, which keeps the numbers round. Each byte becomes
  // a step of its own with its character time ahead of it, as a receiver sees a byte once its last
  // bit is in.
  EXPECT_EQ(steps(plan({"-wire-time", "-baud", "10000"}, {})),
            (stepList{{1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "00"},
                      {1'000'000, "51"}, {1'000'000, "88"}}));
  // Wire time and pauses add up: the fifth byte opens the second piece, so it waits 5 ms of pause
  // and 1 ms of its own, 6 ms in all. The pieces themselves are no longer visible as steps.
  EXPECT_EQ(steps(plan({"-wire-time", "-baud", "10000", "-fault", "fragments", "-fragment-size",
                        "4", "-fragment-delay", "5ms"},
                       {fragments})),
            (stepList{{1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "00"},
                      {6'000'000, "51"}, {1'000'000, "88"}}));

  // A hang-up sends the first half of the reply, three bytes of six, and keeps the rest back. The
  // delay is kept apart from the steps because it runs after the last byte, before the line is
  // closed.
  const sendPlan cut = plan({"-fault", "hangup", "-hangup-delay", "7ms"}, {hangup});
  EXPECT_EQ(steps(cut), (stepList{{0, "010101"}}));
  EXPECT_TRUE(cut.hangUp);
  EXPECT_EQ(cut.hangUpDelay, 7ms);
  EXPECT_EQ(hex(plannedBytes(cut)), "010101");

  // A reaction with nothing to send plans no step at all, rather than one empty step.
  EXPECT_TRUE(planReply(settings{}, reaction{"rx-clear", {}, {}}).steps.empty());
}

// ---------------------------------------------------------------------------
// Publishing the link

struct tempDir {
  std::filesystem::path path;
  // mkdtemp replaces the six X's in place, which is why the pattern is a string of its own. If it
  // fails, path stays empty: a constructor cannot use ASSERT, so each test checks path before it
  // goes on.
  tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandrik-simtest-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  // Removal goes through the error_code overload, so a failure cannot throw out of a destructor.
  // The check for an empty path keeps it from running when no directory was made.
  ~tempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The targets are plain names that need not exist, as nothing here opens them. The rule under test
// is ownership: a link counts as one's own when it still points to the device that is being
// withdrawn, so a second simulator that took over the path keeps its link.
TEST(SimLink, ReplacesOnlySymlinksAndWithdrawsOnlyItsOwn) {
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string link = dir.path / "ttyV0";

  ASSERT_FALSE(publishLink("/dev/pts/1", link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/1");
  // A stale link from an earlier run is replaced.
  ASSERT_FALSE(publishLink("/dev/pts/2", link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/2");
  // Someone else's link stays.
  withdrawLink("/dev/pts/1", link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  withdrawLink("/dev/pts/2", link);
  // symlink_status looks at the link itself. exists(link) would follow it and also say "no" for a
  // link that is still there but whose device is not, and the test would pass without the link
  // having been removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // A plain file is never replaced, nor is a directory.
  const std::string file = dir.path / "file";
  std::ofstream(file) << "keep";
  const vandrik::error err = publishLink("/dev/pts/1", file);
  EXPECT_EQ(err.message(), file + " exists and is not a symlink; not replacing it");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  // A directory is refused like a file; the returned error converts to true when there is one.
  EXPECT_TRUE(publishLink("/dev/pts/1", dir.path.string()));

  {
    // The guard is made before the link it looks after, so there is no moment at which a published
    // link has no owner. Its destructor withdraws under the same rule as above, by target.
    linkGuard guard("/dev/pts/3", link);
    ASSERT_FALSE(publishLink("/dev/pts/3", link));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// ---------------------------------------------------------------------------
// The program on a pty, through the fixture

// Opens the simulator's line as the tool does: raw, 8N1, at a standard rate.
uniqueFd openLine(const std::string& path, speed_t speed) {
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal. On failure the function
  // records the error and returns an empty descriptor, since ASSERT needs a void function; callers
  // assert on the result.
  uniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return fd;
  }
  termios t{};
  if (tcgetattr(fd.get(), &t) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  // Raw mode is needed for the bytes to pass unchanged: by default a terminal echoes its input and
  // translates line ends, which would alter the 0d and 0a of a clear sequence.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // Clears the second stop bit and hardware flow control; clearing CIBAUD leaves no separate input
  // speed. cfsetspeed below then sets the speed that the simulator compares with its own -baud. On
  // a pty it does not slow the bytes down; it is just a setting the other side can read.
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | CIBAUD);
  // A read returns as soon as one byte is there and has no timeout of its own; the time limit
  // comes from the poll in receive.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetspeed(&t, speed);
  if (tcsetattr(fd.get(), TCSANOW, &t) != 0) ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
  return fd;
}

void send(const uniqueFd& fd, const std::string& hexBytes) {
  const frame bytes = fromHex(hexBytes);
  // A failed ASSERT here ends this helper and not the test that called it; the test goes on and
  // fails at its next expectation.
  ASSERT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until `count` bytes have come or `limit` has passed.
std::string receive(const uniqueFd& fd, size_t count, std::chrono::milliseconds limit = 5s) {
  frame got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides, so a
    // signal cannot cut the wait short.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Something other than data, such as a hang-up with nothing left to read, ends the wait at
    // once instead of running to the limit.
    if (!(p.revents & POLLIN)) break;
    uint8_t buffer[300];
    // Never takes more than was asked for: bytes beyond the count stay on the line for the next
    // call. To see whether a reply is too long, a test has to ask again, as the silence checks do
    // with one byte and 200 ms.
    const ssize_t n = read(fd.get(), buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return hex(got);
}

TEST(SimProgram, AnswersReadCoilsAndRecordsIt) {
  simulator sim = startSimulator({"-coils", "0x5"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, 6), withCRC("01010105"));
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 0101000000043dc9", "tx " + withCRC("01010105")}));
  EXPECT_EQ(sim.received(), (std::vector<std::string>{"0101000000043dc9"}));
  EXPECT_EQ(sim.stop(), "05");
}

// The module starts at 0x0a, relays 2 and 4, and switching relay 1 on makes 0x0b; stop returns
// that and the transcript ends with it. The line is closed in its own scope first, so the
// simulator also has to live on after its client has gone.
TEST(SimProgram, SigtermWritesTheCoilsAndRemovesTheLink) {
  simulator sim = startSimulator({"-coils", "0x0a"});
  ASSERT_FALSE(sim.link.empty());
  {
    uniqueFd line = openLine(sim.link, B9600);
    ASSERT_TRUE(line);
    send(line, "01050000ff008c3a");
    EXPECT_EQ(receive(line, 8), "01050000ff008c3a");
  }
  EXPECT_EQ(sim.stop(), "0b");
  EXPECT_EQ(sim.transcript().back(), "coils 0b");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link)));
}

TEST(SimProgram, IgnoresRequestsAtAnotherSpeed) {
  simulator sim = startSimulator({"-baud", "19200"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "0101000000043dc9");
  // Waiting for the note proves that the request was read and judged. Only then does the silence
  // below mean "refused" and not "not yet handled".
  ASSERT_TRUE(sim.waitForLine("rx-ignored 0101000000043dc9 baud")) << ::testing::PrintToString(sim.transcript());
  EXPECT_EQ(receive(line, 1, 200ms), "");

  // The same request at its speed is answered: the line speed is read anew
  // for every input.
  uniqueFd fast = openLine(sim.link, B19200);
  send(fast, "0101000000043dc9");
  EXPECT_EQ(receive(fast, 6), "010101005188");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx-ignored 0101000000043dc9 baud",
                                                         "rx 1 0101000000043dc9",
                                                         "tx 010101005188"}));
}

TEST(SimProgram, WrongRateReplyIsGarbageAndSwitchesNothing) {
  simulator sim = startSimulator({"-baud", "19200", "-coils", "0x01", "-wrong-rate-reply"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  // The expected bytes come from the same misread function, whose own results are fixed by the
  // table further up. Its length is worked out rather than written down, since bytes can merge or
  // be lost at the wrong speed; two hex digits make one byte.
  const std::string garbage = hex(misread(fromHex(withCRC("01010101")), 19200, 9600));
  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, garbage.size() / 2), garbage);
  const std::string write = withCRC("01050001ff00");  // relay 2 ON, at the wrong speed
  // Had the write been carried out, the coils would be 03 at the end; the wait comes first so that
  // stop cannot overtake it.
  send(line, write);
  ASSERT_TRUE(sim.waitForLine("rx-ignored " + write + " baud"));
  EXPECT_EQ(sim.stop(), "01");
}

TEST(SimProgram, SilenceEndsAPartialFrame) {
  simulator sim = startSimulator();
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "010100");
  // The second request may not be sent before this line is there. Without the pause the framer
  // would see 010100 and the request as one stream and cut eight bytes from its start, a frame
  // with a wrong CRC.
  ASSERT_TRUE(sim.waitForLine("rx-ignored 010100 partial"));
  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, 6), "010101005188");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx-ignored 010100 partial",
                                                         "rx 1 0101000000043dc9",
                                                         "tx 010101005188"}));
}

TEST(SimProgram, ClearOnlyModuleAnswersAfterTheClearSequence) {
  simulator sim = startSimulator({"-fault", "clear-only"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "01050001ff00ddfa");
  // The first write must be taken, and refused, before the clear sequence goes out; otherwise the
  // test would not show that a request without the sequence goes unanswered.
  ASSERT_TRUE(sim.waitForRequest(1));
  // As the tool's clear retry does it: the sequence, a pause, the request.
  send(line, "0d0a0d0a0d0a0d0a");
  ASSERT_TRUE(sim.waitForLine("rx-clear"));
  send(line, "01050001ff00ddfa");
  EXPECT_EQ(receive(line, 8), "01050001ff00ddfa");
  EXPECT_EQ(sim.stop(), "02") << "only the answered write was carried out";
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 01050001ff00ddfa fault=clear-only", "rx-clear",
                                      "rx 2 01050001ff00ddfa", "tx 01050001ff00ddfa",
                                      "coils 02"}));
}

TEST(SimProgram, ScriptedSilenceAfterTheEcho) {
  simulator sim = startSimulator({"-fault", "silent@2:1"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  const std::string write2 = withCRC("01050001ff00");
  send(line, write2);
  EXPECT_EQ(receive(line, 8), write2);
  send(line, readAll);
  ASSERT_TRUE(sim.waitForRequest(2));
  // These waits run their full time when all is well, which is why they are short: they prove that
  // something does not happen.
  EXPECT_EQ(receive(line, 1, 200ms), "") << "request 2 is not answered";
  EXPECT_FALSE(sim.waitForRequest(3, 100ms)) << "no third request was sent";
  send(line, readAll);
  EXPECT_EQ(receive(line, 6), coilsReply(0x02));
  EXPECT_TRUE(sim.waitForRequest(3));

  EXPECT_EQ(sim.stop(), "02");
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 " + write2, "tx " + write2,
                                      "rx 2 " + readAll + " fault=silent", "rx 3 " + readAll,
                                      "tx " + coilsReply(0x02), "coils 02"}));
  EXPECT_EQ(sim.received(), (std::vector<std::string>{write2, readAll, readAll}));
}

TEST(SimProgram, ClearSequenceDrawsTheClearReply) {
  const std::string junk = withCRC("0101010a");
  simulator sim = startSimulator({"-clear-reply", junk, "-fault", "drift", "-drift-relay", "3"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);

  send(line, "0d0a0d0a0d0a0d0a");
  // Reading the junk off the line here matters: left there, its six bytes would be returned as the
  // start of the write's echo.
  EXPECT_EQ(receive(line, 6), junk);
  // A write to relay 1 flips relay 3 too, and is echoed as sent.
  const std::string write1 = withCRC("01050000ff00");
  send(line, write1);
  EXPECT_EQ(receive(line, 8), write1);
  // The write sets relay 1 and the drift flips relay 3 from off to on: 0x01 | 0x04 = 0x05. The
  // echo checked above shows relay 1 alone, so the client cannot learn of the second change
  // without a read.
  EXPECT_EQ(sim.stop(), "05");
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx-clear", "tx " + junk, "rx 1 " + write1 + " fault=drift",
                                      "tx " + write1, "coils 05"}));
}

TEST(SimProgram, FragmentedReplyArrivesWhole) {
  // Combines pieces and wire time on a real line: three pieces of two bytes with two pauses of 5
  // ms, and about 1 ms a byte, so some 16 ms in all. The test checks the bytes and not the timing,
  // which depends on the machine's load.
  simulator sim = startSimulator({"-fault", "fragments", "-fragment-size", "2", "-fragment-delay", "5ms",
                                  "-wire-time"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  send(line, "0101000000043dc9");
  EXPECT_EQ(receive(line, 6), "010101005188");
  EXPECT_TRUE(sim.waitForLine("tx 010101005188"));
}

TEST(SimProgram, HangupClosesTheLineAndExits) {
  simulator sim = startSimulator({"-fault", "hangup"});
  ASSERT_FALSE(sim.link.empty());
  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  send(line, "0101000000043dc9");

  // Wait (bounded) for the hang-up; the half reply may or may not get through.
  bool hungUp = false;
  // At most 100 polls of 50 ms, so about 5 s when nothing happens. Bytes of the half reply are
  // read and dropped on the way; the end shows as POLLHUP or as a read that returns nothing or
  // fails, depending on which is seen first.
  for (int i = 0; i < 100 && !hungUp; ++i) {
    pollfd p{line.get(), POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      uint8_t buffer[16];
      if (p.revents & POLLHUP) hungUp = true;
      else if (read(line.get(), buffer, sizeof buffer) <= 0) hungUp = true;
    }
  }
  EXPECT_TRUE(hungUp);
  // The program has already ended by itself here; stop still returns the final coils, which shows
  // that a hang-up goes through the same orderly end as a signal, with the coils recorded and the
  // link removed.
  EXPECT_EQ(sim.stop(), "00");
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx 1 0101000000043dc9 fault=hangup",
                                                         "tx 010101", "coils 00"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link)));
}

TEST(SimProgram, OthersCanOpenTheLineUnlessItIsHeldExclusively) {
  simulator sim = startSimulator();
  ASSERT_FALSE(sim.link.empty());
  // The open is tried as an unprivileged user, because on Linux a privileged process may open a
  // terminal in spite of TIOCEXCL and would never see EBUSY. The outcome comes back as text, so
  // the error's own wording is compared.
  const auto openAsOther = [&] {
    return vandrik::support::unprivileged([&] {
      const int fd = open(sim.link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      const std::string text = fd >= 0 ? "ok" : std::strerror(errno);
      if (fd >= 0) close(fd);
      return text;
    });
  };

  // Comes first on purpose: it shows that the device's permissions let others in, so that the
  // refusal below can come from nothing but the exclusive use. The last check shows that giving it
  // up restores access.
  EXPECT_EQ(openAsOther(), "ok");

  uniqueFd line = openLine(sim.link, B9600);
  ASSERT_TRUE(line);
  ASSERT_EQ(ioctl(line.get(), TIOCEXCL), 0);
  EXPECT_EQ(openAsOther(), std::strerror(EBUSY));

  ASSERT_EQ(ioctl(line.get(), TIOCNXCL), 0);
  EXPECT_EQ(openAsOther(), "ok");
}

// Help goes to standard output with status 0, and a command-line error to standard error with
// status 2, each leaving the other stream empty. The help is compared with usageText() from the
// linked code, so the program must print it with nothing added.
TEST(SimProgram, CommandLineErrorsAndHelp) {
  for (const char* ask : {"-help", "-h"}) {
    const processResult help = runProgram(simulatorBinary(), {ask}, 10s);
    EXPECT_EQ(help.exitCode, 0) << ask;
    EXPECT_EQ(help.out, usageText()) << ask;
    EXPECT_EQ(help.err, "") << ask;
  }

  const processResult rule = runProgram(simulatorBinary(), {"-link", "x", "-fault", "silent@1:0"}, 10s);
  EXPECT_EQ(rule.exitCode, 2);
  EXPECT_EQ(rule.err,
            "vandrik-sim: invalid value \"silent@1:0\" for flag -fault: \"silent@1:0\": count "
            "must be at least 1\nrun vandrik-sim -help for the flags\n");
  EXPECT_EQ(rule.out, "");

  const processResult unknown = runProgram(simulatorBinary(), {"-link", "x", "-bogus"}, 10s);
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err,
            "vandrik-sim: flag provided but not defined: -bogus\nrun vandrik-sim -help for the flags\n");
  EXPECT_EQ(unknown.out, "");
}

TEST(SimProgram, FailedOutputDoesNotEndItAbnormally) {
  // Help and a command-line error written into a full disk: the exit
  // status stays the one the command line calls for.
  struct row {
    std::vector<std::string> args;
    int exitCode;
  };
  const row rows[] = {{{"-help"}, 0}, {{"-bogus"}, 2}};
  for (const row& r : rows) {
    // /dev/full accepts an open and fails writes with "no space left on device", which makes the
    // failure certain without filling a disk.
    uniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    std::string failure;
    const pid_t pid = vandrik::support::spawnProgram(simulatorBinary(), r.args, full.get(),
                                                     full.get(), SIGKILL, failure);
    ASSERT_GT(pid, 0) << failure;
    int status = 0;
    // If the program hangs, it is killed and then waited for, so that the failed test leaves no
    // process behind; FAIL then returns before the status is looked at.
    if (!vandrik::support::waitFor(pid, 10s, status)) {
      kill(pid, SIGKILL);
      vandrik::support::waitFor(pid, 10s, status);
      FAIL() << "vandrik-sim did not end";
    }
    // The exit status means something only if the program ended by exiting; a signal, from an
    // abort for instance, is what this check would catch.
    EXPECT_TRUE(WIFEXITED(status)) << r.args[0] << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), r.exitCode) << r.args[0];
  }
}

TEST(SimProgram, LeavesAnExistingFileAlone) {
  tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path / "ttyV0";
  std::ofstream(file) << "keep";
  const processResult r = runProgram(simulatorBinary(), {"-link", file}, 10s);
  // Status 1 stands for a failure while starting up, as opposed to 2 for a command line that makes
  // no sense: here the flags are fine and the file is in the way.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vandrik-sim: " + file + " exists and is not a symlink; not replacing it\n");
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace

// Tests of vandrik-sim's command line: the flags, their checks and
// defaults, the fault rules and the usage text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/frames.h"
#include "vandrik-sim/parse.h"
#include "vandrik-sim/settings.h"
#include "vandrik/modbus/frame.h"

namespace {

using namespace std::chrono_literals;
using vandrik::modbus::hex;
using namespace vandrik::sim;

using vandrik::support::withCRC;

// One row of a command-line table. The args go straight to parseCommandLine, with no program name
// in front. The whole message is compared, so a change of wording in the parser breaks the row,
// and a row that must parse relies on a successful result having an empty message.
struct parseCase {
  std::vector<std::string> args;
  std::string error;  // exact message; empty: must parse
};

TEST(SimCommandLine, RefusesWhatItCannotHonour) {
  // A value can fail in two ways, with different messages: 0x has no digits and is a parse error,
  // while 0x100 reads as 256 and then fails the range 0 to 255. 4294967296 is 2^32, one more than
  // the highest rate accepted. In a list such as silent@1:1,stuck@3 a single stuck rule is enough
  // to allow -stuck-relays.
  const parseCase cases[] = {
      {{}, "-link or -listen is required"},
      {{"-baud", "9600"}, "-link or -listen is required"},
      {{"-link="}, "-link or -listen is required"},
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
      // A collision garbles the echo: there must be one.
      {{"-link", "l", "-fault", "collision"}, "-fault collision needs -echo"},
      {{"-link", "l", "-fault", "silent@1:1,collision@3", "-echo=false"},
       "-fault collision needs -echo"},
      {{"-link", "l", "-echo", "-fault", "silent@1:1,collision@3"}, ""},
      {{"-link", "l", "-echo=maybe"}, "invalid boolean value \"maybe\" for -echo: parse error"},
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
  // Each row gets a fresh commandLine, so help can only come from that row's own parse. The
  // arguments are printed with a failure because several rows share one message.
  for (const parseCase& c : cases) {
    commandLine cl;
    const vandrik::error err = parseCommandLine(c.args, cl);
    EXPECT_EQ(err.message(), c.error) << ::testing::PrintToString(c.args);
    // Neither a refusal nor a success in this table may pass for a request for help.
    EXPECT_FALSE(cl.help) << ::testing::PrintToString(c.args);
  }
}

// The network link: where to listen, what it carries, and what each kind
// of link cannot honour.
TEST(SimCommandLine, ListenFramingAndWhatTheyRefuse) {
  const std::vector<std::string> mbap = {"-listen", "127.0.0.1:0", "-framing", "mbap"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Where several checks could object, the row pins which one speaks: -framing mbap alone is told
  // that a link is required, not that -framing needs -listen, and mbap with both -echo and
  // collision is refused for -echo. Rows with -listen but no -framing run as rtu, which is why
  // wrong-protocol is refused there and bad-crc accepted.
  const parseCase cases[] = {
      {{"-link", "l", "-listen", "127.0.0.1:0"}, "-link and -listen exclude each other"},
      {{"-listen", "127.0.0.1:0", "-link", "l"}, "-link and -listen exclude each other"},
      {{"-link", "l", "-framing", "rtu"}, "-framing needs -listen"},
      {{"-framing", "mbap"}, "-link or -listen is required"},
      {{"-listen", "127.0.0.1:0", "-framing", "ascii"},
       "invalid value \"ascii\" for flag -framing: want rtu or mbap"},
      {{"-listen", "127.0.0.1:0", "-framing="},
       "invalid value \"\" for flag -framing: want rtu or mbap"},
      {{"-listen", "127.0.0.1"}, "invalid value \"127.0.0.1\" for flag -listen: want HOST:PORT"},
      {{"-listen="}, "invalid value \"\" for flag -listen: want HOST:PORT"},
      {{"-listen", ":502"}, "invalid value \":502\" for flag -listen: no host"},
      {{"-listen", "[]:502"}, "invalid value \"[]:502\" for flag -listen: no host"},
      {{"-listen", "::1:502"},
       "invalid value \"::1:502\" for flag -listen: an IPv6 address goes in brackets: "
       "[ADDRESS]:PORT"},
      {{"-listen", "[::1:502"},
       "invalid value \"[::1:502\" for flag -listen: missing ] after the IPv6 address"},
      {{"-listen", "[::1]502"}, "invalid value \"[::1]502\" for flag -listen: want [ADDRESS]:PORT"},
      {{"-listen", "[::1]"}, "invalid value \"[::1]\" for flag -listen: want [ADDRESS]:PORT"},
      {{"-listen", "localhost:65536"},
       "invalid value \"localhost:65536\" for flag -listen: port must be a number from 0 to 65535"},
      {{"-listen", "localhost:"},
       "invalid value \"localhost:\" for flag -listen: port must be a number from 0 to 65535"},
      {{"-listen", "localhost:0x1f6"},
       "invalid value \"localhost:0x1f6\" for flag -listen: port must be a number from 0 to 65535"},
      {{"-listen", "localhost:-1"},
       "invalid value \"localhost:-1\" for flag -listen: port must be a number from 0 to 65535"},
      // What only a network link has.
      {{"-link", "l", "-fault", "refuse"}, "-fault refuse needs -listen"},
      {{"-link", "l", "-fault", "silent@1:1,drop@2"}, "-fault drop needs -listen"},
      {{"-link", "l", "-fault", "reset@3:1"}, "-fault reset needs -listen"},
      {{"-link", "l", "-fault", "one-client"}, "-fault one-client needs -listen"},
      // What only a Modbus TCP header has.
      {{"-link", "l", "-fault", "wrong-tid"}, "-fault wrong-tid needs -framing mbap"},
      {{"-listen", "127.0.0.1:0", "-fault", "wrong-protocol"},
       "-fault wrong-protocol needs -framing mbap"},
      {{"-listen", "127.0.0.1:0", "-framing", "rtu", "-fault", "wrong-length@2:1"},
       "-fault wrong-length needs -framing mbap"},
      {{"-listen", "127.0.0.1:0", "-fault", "wrong-unit"}, "-fault wrong-unit needs -framing mbap"},
      // What only RTU bytes have.
      {with(mbap, {"-echo"}), "-echo needs -framing rtu"},
      {with(mbap, {"-fault", "bad-crc@2:1"}), "-fault bad-crc needs -framing rtu"},
      {with(mbap, {"-fault", "trailing"}), "-fault trailing needs -framing rtu"},
      {with(mbap, {"-echo", "-fault", "collision"}), "-echo needs -framing rtu"},
      // A serial server sets the rate on its own side: never a wrong one.
      {{"-listen", "127.0.0.1:0", "-wrong-rate-reply"}, "-wrong-rate-reply needs -link"},
      // The seed belongs to both faults that draw from it.
      {{"-link", "l", "-seed", "3"}, "-seed belongs to -fault chaos or flood"},
      {{"-link", "l", "-fault", "flood", "-seed", "3"}, ""},
      {{"-link", "l", "-fault", "chaos", "-seed", "3"}, ""},
      {with(mbap, {"-fault", "wrong-tid@2:1,wrong-protocol,wrong-length,wrong-unit,refuse@1:1,"
                             "drop@2:1,reset@3,one-client,flood@9"}),
       ""},
      {{"-listen", "127.0.0.1:0", "-echo", "-fault", "collision@2:1,reset@3:1,bad-crc,trailing"},
       ""},
      {{"-listen", "localhost:502", "-framing", "rtu"}, ""},
  };
  // EXPECT rather than ASSERT: a wrong message in one row does not keep the remaining rows from
  // being checked.
  for (const parseCase& c : cases) {
    commandLine cl;
    const vandrik::error err = parseCommandLine(c.args, cl);
    EXPECT_EQ(err.message(), c.error) << ::testing::PrintToString(c.args);
  }

  // The parses below share one commandLine, so they also check that each parse starts again from
  // the defaults and keeps nothing of the line before.
  commandLine cl;
  // An error converts to true when it holds a failure, hence ASSERT_FALSE for a line that must
  // parse. It ends the test at once, since the fields checked next would mean nothing after a
  // refusal.
  ASSERT_FALSE(parseCommandLine({"-link", "l"}, cl));
  EXPECT_FALSE(cl.s.listen);
  EXPECT_EQ(cl.s.framing, framingKind::rtu);
  ASSERT_FALSE(parseCommandLine({"-listen", "[::1]:1502", "-framing=mbap"}, cl));
  // The parse before this one set link to "l"; switching to -listen must leave it empty again.
  EXPECT_EQ(cl.s.link, "");
  // ASSERT, because the next line dereferences listen and needs a value to be there.
  ASSERT_TRUE(cl.s.listen);
  // The brackets only part the address from the port and are not stored: [::1]:1502 becomes host
  // ::1 and port 1502. The parentheses around the braces keep the macro from splitting its
  // arguments at the comma.
  EXPECT_EQ(*cl.s.listen, (listenAddress{"::1", 1502}));
  EXPECT_EQ(cl.s.framing, framingKind::mbap);
  ASSERT_FALSE(parseCommandLine({"--listen=relay.local:65535"}, cl));
  EXPECT_EQ(*cl.s.listen, (listenAddress{"relay.local", 65535}));
  // This line has no -framing, so the mbap of the previous parse must give way to the default.
  EXPECT_EQ(cl.s.framing, framingKind::rtu);
  // Here a leading zero does not mean octal, unlike in -address: 00502 is port 502, where an octal
  // reading would give 322.
  ASSERT_FALSE(parseCommandLine({"-listen", "127.0.0.1:00502"}, cl));
  EXPECT_EQ(*cl.s.listen, (listenAddress{"127.0.0.1", 502})) << "ports are decimal";
}

// The first parse names only the link, so the checks after it pin the defaults. The second
// overrides many of them in the same commandLine, and the later ones try octal numbers and the
// ends of the ranges.
TEST(SimCommandLine, TakesValuesAndDefaults) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l"}, cl));
  EXPECT_EQ(cl.s.link, "l");
  EXPECT_EQ(cl.s.baud, 9600u);
  EXPECT_EQ(cl.s.unit, 1);
  EXPECT_EQ(cl.s.coils, 0);
  EXPECT_FALSE(cl.s.diustou);
  EXPECT_FALSE(cl.s.wireTime);
  EXPECT_FALSE(cl.s.echo);
  EXPECT_TRUE(cl.s.fault.rules.empty());
  EXPECT_TRUE(cl.s.clearReply.empty());
  EXPECT_TRUE(cl.s.transcript.empty());
  // Fault parameters have defaults even while no rule is set. stuckRelays is a mask with bit 0 for
  // relay 1, whereas driftRelay is a plain relay number, so both values here mean relay 1.
  EXPECT_EQ(cl.s.fault.stuckRelays, 0x01);
  EXPECT_EQ(cl.s.fault.driftRelay, 1u);
  EXPECT_EQ(cl.s.fault.exceptionCode, 2);
  EXPECT_EQ(cl.s.fault.fragmentSize, 1u);
  EXPECT_EQ(cl.s.fault.fragmentDelay, 20ms);
  EXPECT_EQ(cl.s.fault.trailingBytes, 3u);
  EXPECT_EQ(cl.s.fault.delay, 2s);
  EXPECT_EQ(cl.s.fault.hangupDelay, 20ms);

  // Both spellings, -flag=value and -flag value, are mixed here. The switches -wire-time and -echo
  // take no separate value, so the argument after -wire-time has to be read as the next flag.
  ASSERT_FALSE(parseCommandLine({"-link=l", "-baud=12345", "-address", "0x10", "-coils", "0xfa",
                                 "-transcript", "t", "-wire-time", "-clear-reply", "0D0a00ff",
                                 "-echo"},
                                cl));
  EXPECT_EQ(cl.s.baud, 12345u);
  EXPECT_EQ(cl.s.unit, 16);
  // 0xfa passes the range check of 0 to 255 and is then cut to its low four bits: 1111 1010
  // becomes 1010, which is relays 2 and 4.
  EXPECT_EQ(cl.s.coils, 0x0a) << "only bits 0..3 are coils";
  EXPECT_EQ(cl.s.transcript, "t");
  EXPECT_TRUE(cl.s.wireTime);
  EXPECT_TRUE(cl.s.echo);
  // The reply is held as bytes and hex() writes lower case, so 0D comes back as 0d. The zero byte
  // inside must not cut the reply short.
  EXPECT_EQ(hex(cl.s.clearReply), "0d0a00ff");

  // Numbers are written as for vandrik itself: a leading zero means octal.
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-address", "010"}, cl));
  // Octal 010 is 1 * 8 + 0 = 8, not ten.
  EXPECT_EQ(cl.s.unit, 8);
  // The extremes of each range are accepted.
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-baud", "4294967295", "-address", "255"}, cl));
  // This is 2^32 - 1, the top of the range; the first table shows that one more is refused.
  EXPECT_EQ(cl.s.baud, 4294967295u);
  EXPECT_EQ(cl.s.unit, 255);
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-baud", "1", "-address", "1"}, cl));
  EXPECT_EQ(cl.s.baud, 1u);
  EXPECT_EQ(cl.s.unit, 1);
}

// A request for help is a successful parse with cl.help set, even without a link. Success alone
// therefore does not mean that the settings are usable: help has to be looked at first.
TEST(SimCommandLine, HelpNeedsNothingElse) {
  // In the last row 0 is a well-formed number, so reading goes on to -help, although the range
  // check would refuse that rate. An unknown flag does stop the parse, as the check after the loop
  // shows.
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

// The unit is the address the simulated module answers at, and diustouAddress is the one it
// reports. Without -address the unit follows the reported address; with -address the two are
// independent.
TEST(SimCommandLine, DiustouModuleAnswersAtTheAddressItReports) {
  // Two rows are easy to misread. -address 1 equals the plain default yet still counts as given,
  // so the unit stays 1 and does not become 255. A reported address of 0 lies outside the 1 to 255
  // that -address accepts, so the unit falls back to 1 while 0 is still reported.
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
    // The ASSERT below names no row itself; the trace adds the arguments to whatever fails during
    // this pass.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    commandLine cl;
    ASSERT_FALSE(parseCommandLine(c.args, cl));
    EXPECT_TRUE(cl.s.diustou);
    EXPECT_EQ(cl.s.unit, c.unit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.s.diustouAddress, c.reported) << ::testing::PrintToString(c.args);
  }
}

// One commandLine serves all these parses, so a parameter or rule left over from an earlier line
// would show up in a later check.
TEST(SimCommandLine, FaultParameters) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "respond@1:2", "-response", "0101020000",
                                 "-response-crc"},
                                cl));
  // A rule holds its kind, its first request and its count, in that order: respond@1:2 starts at
  // request 1 and has a count of 2.
  EXPECT_EQ(cl.s.fault.rules, (std::vector<faultRule>{{faultKind::respond, 1, 2}}));
  // The CRC is appended during the parse, so the stored response is already the complete frame,
  // the same bytes that withCRC builds.
  EXPECT_EQ(hex(cl.s.fault.response), withCRC("0101020000"));

  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "respond", "-response", "FF0102"}, cl));
  // The parse before this one had -response-crc; that must not carry over to a line without it.
  EXPECT_EQ(hex(cl.s.fault.response), "ff0102") << "no CRC unless asked";
  ASSERT_FALSE(parseCommandLine(
      {"-link", "l", "-fault", "respond", "-response", "FF0102", "-response-crc=false"}, cl));
  EXPECT_EQ(hex(cl.s.fault.response), "ff0102");

  ASSERT_FALSE(parseCommandLine(
      {"-link", "l", "-fault=fragments", "-fragment-size", "3", "-fragment-delay", "5ms"}, cl));
  // A bare name starts at request 1 with count 0. The 0 marks that no count was given and cannot
  // clash with a written one, because silent@1:0 is refused.
  EXPECT_EQ(cl.s.fault.rules, (std::vector<faultRule>{{faultKind::fragments, 1, 0}}));
  EXPECT_EQ(cl.s.fault.fragmentSize, 3u);
  EXPECT_EQ(cl.s.fault.fragmentDelay, 5ms);

  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "exception", "-exception-code", "0x0b"},
                                cl));
  EXPECT_EQ(cl.s.fault.exceptionCode, 0x0b);

  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "drift@2", "-drift-relay", "4"}, cl));
  EXPECT_EQ(cl.s.fault.driftRelay, 4u);

  // These names parse with nothing but a link. The others are left out because they need
  // -response, -echo, -listen or -framing mbap as well. faultName has to return the very text that
  // was parsed, so a name mapped to the wrong kind shows up here.
  for (const char* name : {"silent", "clear-only", "bad-crc", "wrong-address", "exception",
                           "fragments", "trailing", "bad-echo", "stuck", "drift", "delay",
                           "hangup", "chaos", "flood"}) {
    ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", name}, cl)) << name;
    // ASSERT, since the next line reads rules[0] and an empty list has no such element.
    ASSERT_EQ(cl.s.fault.rules.size(), 1u) << name;
    EXPECT_EQ(faultName(cl.s.fault.rules[0].kind), name);
  }
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-echo", "-fault", "collision"}, cl));
  EXPECT_EQ(cl.s.fault.rules, (std::vector<faultRule>{{faultKind::collision, 1, 0}}));
}

// Relay n sets bit n - 1 of the mask. 4,2 gives 0x08 | 0x02 = 0x0a, so the order does not matter,
// and 3,3 gives 0x04, since a repeated relay sets the same bit again.
TEST(SimCommandLine, StuckRelaysList) {
  const struct {
    std::string list;
    int mask;  // -1: refused with `error`
    // The default lets the accepted rows leave this out. It holds only the end of the message,
    // after the part that names the flag and quotes the list.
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
    if (c.mask < 0) {
      EXPECT_EQ(err.message(),
                "invalid value \"" + c.list + "\" for flag -stuck-relays: " + c.error)
          << c.list;
    } else {
      // A refusal ends the test here, before the mask of a failed parse is compared.
      ASSERT_FALSE(err) << c.list << ": " << err.message();
      EXPECT_EQ(cl.s.fault.stuckRelays, c.mask) << c.list;
    }
  }
}

// parseFaultRules is called directly here, so the messages lack the prefix that names the flag,
// and the checks against other flags do not apply: collision parses without -echo and refuse
// without -listen.
TEST(SimCommandLine, FaultRules) {
  using enum faultKind;
  // Numbers may be written as 0x10 (16), 0b11 (3) or 1_000 (1000), up to 2^64 - 1 for both the
  // request and the count. The rules keep the order they are written in, and one kind may appear
  // more than once, as silent does.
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
      {"collision@2:1,bad-echo", {{collision, 2, 1}, {badEcho, 1, 0}}},
      {"wrong-tid@2:1,wrong-protocol,wrong-length@3,wrong-unit@4:2",
       {{wrongTID, 2, 1}, {wrongProtocol, 1, 0}, {wrongLength, 3, 0}, {wrongUnit, 4, 2}}},
      {"refuse@1:2,drop@3,reset@2:1,one-client,flood@5:1",
       {{refuse, 1, 2}, {drop, 3, 0}, {reset, 2, 1}, {oneClient, 1, 0}, {flood, 5, 1}}},
  };
  for (const auto& c : good) {
    std::vector<faultRule> rules;
    const vandrik::error err = parseFaultRules(c.text, rules);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(rules, c.rules) << c.text;
  }

  // Without an @ the :3 of silent:3 stays part of the name. In silent@1:2:3 the count is
  // everything after the first colon, 2:3, which is no number. 18446744073709551616 is 2^64 and
  // gets a message of its own for overflow. In a list only the offending rule is quoted, not the
  // whole text.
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

// A duration is a sum of numbers with units: 1m30s is 60 s + 30 s = 90 s, and 1s500ms is 1500 ms.
// Only 0 may go without a unit.
TEST(SimCommandLine, Durations) {
  struct {
    const char* text;
    // Nanoseconds are the finest unit accepted below, so each expected value is exact, fractions
    // such as 0.25ms = 250000 ns included.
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
  // A number without a unit, a unit without a number, the two in the wrong order and a space
  // between terms are all parse errors.
  for (const char* bad : {"", "5", "s", "1x", "1.5", "ms20", "1s 2s"}) {
    commandLine cl;
    EXPECT_EQ(parseCommandLine({"-link", "l", "-fault", "delay", "-delay", bad}, cl).message(),
              "invalid value \"" + std::string(bad) + "\" for flag -delay: parse error");
  }
  // These are well-formed durations, so they get through the parse and fail a later check with
  // another message. The leading dash does not make them flags: what follows -delay is taken as
  // its value.
  for (const char* negative : {"-1s", "-1ns", "-0.5ms"}) {
    commandLine cl;
    EXPECT_EQ(parseCommandLine({"-link", "l", "-fault", "delay", "-delay", negative}, cl).message(),
              "-delay must not be negative");
  }
}

// The entries are compared as one ordered list, so an added, repeated or moved flag fails the test
// until the list below is changed too. Each name then goes back through the parser, so the usage
// text cannot offer a flag that the parser does not know.
TEST(SimCommandLine, UsageListsEveryFlagOnce) {
  const std::string usage = usageText();
  // The heads of the flag entries, in order.
  std::vector<std::string> heads;
  size_t start = 0;
  // Each step takes the text up to the next newline. Anything after the last newline is not
  // examined, so the text has to end with one.
  for (size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = usage.substr(start, end - start);
    EXPECT_LE(line.size(), 79u) << line;
    // An entry has its dash in the third column; wrapped help text is indented further and is
    // skipped. The head runs to the next double space: "  -baud N    ..." gives "-baud N". The
    // search starts at 2 to pass over the indent itself.
    if (line.rfind("  -", 0) == 0) heads.push_back(line.substr(2, line.find("  ", 2) - 2));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "-link PATH",          "-listen HOST:PORT",
                       "-framing KIND",       "-baud N",
                       "-address N",          "-coils N",
                       "-diustou",            "-diustou-address N",
                       "-transcript FILE",    "-wire-time", "-wrong-rate-reply",
                       "-echo",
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
    // This head holds two names, so cutting it at the first space would leave "-h,", which is no
    // flag.
    if (head == "-h, -help") continue;
    const std::string name = head.substr(0, head.find(' '));
    commandLine cl;
    // The name is passed without a value, so other refusals are expected, such as a missing
    // argument for -baud. Only a complaint that the flag is not defined counts.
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
    // The newlines at both ends make each entry match as whole lines, so a change in column or
    // wrapping also fails.
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  // With position 0, rfind can match only at the very start, which makes this a test of the
  // prefix.
  EXPECT_EQ(usage.rfind("usage: vandrik-sim -link PATH [flags]\n", 0), 0u);
}

}  // namespace

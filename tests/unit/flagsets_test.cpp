// The flags the commands share and the checks on them.
#include "vandrik/commands/flagsets.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace vandrik::modbus {

// Readable records in failure output.
void PrintTo(const lineSettings& o, std::ostream* os) {
  *os << "{port=" << testing::PrintToString(o.port) << " baud=" << o.baud
      << " address=" << o.address << " timeout=" << options::formatDuration(o.timeout) << "}";
}

}  // namespace vandrik::modbus

namespace vandrik::commands {
namespace {

using modbus::lineSettings;
using options::duration;
using options::flagKind;
using options::flagSet;
using options::parse;

using namespace std::chrono_literals;
using words = std::vector<std::string>;

// The expected texts in full, shared by the parsing, validation and write tables below. The limits
// named here are inclusive except for the timeout's lower one: zero fails and 1ns passes.
const char* const portMessage = "-port is required";
const char* const addressMessage = "-address must be between 1 and 255";
const char* const baudMessage = "-baud must be between 1200 and 115200";
const char* const timeoutMessage = "-timeout must be greater than zero and at most 10s";
const char* const waitMessage = "-wait must be between 0s and 10m";
const char* const relayMessage = "-relay must be between 1 and 4";
const char* const confirmMessage = "-confirm is required because this operates a physical relay";

// Fields go by position: port, baud, address, timeout, wait. The wait is left out here and stays
// zero, which the "-wait 0s" row below relies on when it expects this same record.
const lineSettings defaults{"/dev/ttyUSB0", 9600, 1, 1s};

TEST(AddCommonFlags, DefaultsOrderAndHelpTexts) {
  // Each field starts with a value that is not its default, so a registration that forgot to write
  // one would leave it behind and fail the comparison.
  lineSettings opts{"stale", 1, 2, 3s, 4s};
  flagSet set{};
  addCommonFlags(set, opts);
  EXPECT_EQ(opts, defaults);

  struct want {
    std::string name;
    flagKind kind;
    std::string help;
  };
  // The order matters, since the loop below compares by index. The kinds matter too: baud is
  // signed, so -9600 parses and is then refused by the range check, while address is unsigned, so
  // -1 already fails as a parse error.
  const std::vector<want> flags = {
      {"port", flagKind::text, "serial device"},
      {"baud", flagKind::signedInt, "baud rate (usually 9600 for S/X models, otherwise 38400)"},
      {"address", flagKind::unsignedInt, "Modbus device address (1-255; Diustou defaults to 255)"},
      {"timeout", flagKind::duration, "response timeout"},
      {"wait", flagKind::duration,
       "how long each attempt waits for a line another program holds (the hold lasts one "
       "attempt)"},
  };
  // This has to stop the test on a mismatch, because the loop indexes set.flags by the length of
  // the expected list and could read past its end.
  ASSERT_EQ(set.flags.size(), flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    SCOPED_TRACE(flags[i].name);
    EXPECT_EQ(set.flags[i].name, flags[i].name);
    EXPECT_EQ(options::kindOf(set.flags[i]), flags[i].kind);
    EXPECT_EQ(set.flags[i].help, flags[i].help);
  }
}

TEST(AddCommonFlags, ParsingWritesIntoTheRecord) {
  lineSettings opts;
  flagSet set{};
  addCommonFlags(set, opts);
  // Parsing writes through the flags into opts, so the record must still be in place when parse
  // runs, not just during registration.
  ASSERT_FALSE(parse(set, {"-port", "/dev/ttyS1", "-baud", "19200", "-address", "7", "-timeout",
                           "250ms"}));
  // Wait was not among the words, so it is left out here and must still hold its default.
  EXPECT_EQ(opts, (lineSettings{.port = "/dev/ttyS1", .baud = 19200, .address = 7, .timeout = 250ms}));
}

struct acceptedRow {
  words input;
  // A row that stops after the timeout expects a wait of zero.
  lineSettings want;
};

TEST(ParseCommon, Accepted) {
  // The integer rows reach the default 9600 by other spellings. 0x2580 is 8192 + 1280 + 128, and a
  // leading zero means octal, so 022600 is 8192 + 1024 + 384. The same rule makes 09600 a parse
  // error in the rejected table, as 9 is no octal digit.
  const std::vector<acceptedRow> rows = {
      {{}, defaults},
      // Address and baud bounds, inclusive.
      {{"-address", "255"}, {"/dev/ttyUSB0", 9600, 255, 1s}},
      {{"-address", "1"}, defaults},
      {{"-baud", "1200"}, {"/dev/ttyUSB0", 1200, 1, 1s}},
      {{"-baud", "115200"}, {"/dev/ttyUSB0", 115200, 1, 1s}},
      {{"-baud", "1201"}, {"/dev/ttyUSB0", 1201, 1, 1s}},
      // Timeout bounds.
      {{"-timeout", "10s"}, {"/dev/ttyUSB0", 9600, 1, 10s}},
      {{"-timeout", "1ns"}, {"/dev/ttyUSB0", 9600, 1, 1ns}},
      {{"-timeout", "9.999999999s"}, {"/dev/ttyUSB0", 9600, 1, 9'999'999'999ns}},
      // Integer forms.
      {{"-baud", "0x2580"}, defaults},
      {{"-baud", "9_600"}, defaults},
      {{"-baud", "022600"}, defaults},
      {{"-address=0x10"}, {"/dev/ttyUSB0", 9600, 16, 1s}},
      // Flag forms.
      {{"--port", "/dev/ttyS1"}, {"/dev/ttyS1", 9600, 1, 1s}},
      {{"-port", "/dev/ttyS1"}, {"/dev/ttyS1", 9600, 1, 1s}},
      {{"-port=/dev/ttyS1"}, {"/dev/ttyS1", 9600, 1, 1s}},
      {{"-port=a=b"}, {"a=b", 9600, 1, 1s}},
      {{"-port", "-baud"}, {"-baud", 9600, 1, 1s}},
      {{"-port", " "}, {" ", 9600, 1, 1s}},
      {{"-baud", "9600", "-baud", "19200"}, {"/dev/ttyUSB0", 19200, 1, 1s}},
      {{"-timeout", "1.5s", "--"}, {"/dev/ttyUSB0", 9600, 1, 1500ms}},
      // Wait bounds, inclusive: 0s is the default, no wait at all.
      {{"-wait", "0s"}, defaults},
      {{"-wait", "30s"}, {"/dev/ttyUSB0", 9600, 1, 1s, 30s}},
      {{"-wait=10m"}, {"/dev/ttyUSB0", 9600, 1, 1s, 10min}},
      {{"-wait", "1ns"}, {"/dev/ttyUSB0", 9600, 1, 1s, 1ns}},
  };
  for (const acceptedRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    const result<connectionSettings> got = parseCommon(row.input);
    // Comparing the message with an empty text, rather than testing for false, shows the
    // unexpected error itself when a row fails.
    EXPECT_EQ(got.err.message(), "");
    EXPECT_EQ(got.value.line, row.want);
  }
}

struct rejectedRow {
  words input;
  std::string message;
};

// A command line is judged in stages, and the first failing stage gives the message: the parser,
// then leftover words, then the field checks. So "-port= -prot" reports the unknown flag and
// "-port= a b" the leftover words, although the port is empty in both.
TEST(ParseCommon, Rejected) {
  // Large numbers show where the parser's range ends and the field check begins.
  // 18446744073709551615 is the largest unsigned 64-bit value, so it parses and is refused as an
  // address; one more does not fit and the parser reports it as out of range. In the same way
  // 9223372036854775807 still parses as a baud rate and fails its bounds.
  const std::vector<rejectedRow> rows = {
      // Port.
      {{"-port="}, portMessage},
      {{"-port", ""}, portMessage},
      // Address.
      {{"-address", "0"}, addressMessage},
      {{"-address", "256"}, addressMessage},
      {{"-address", "18446744073709551615"}, addressMessage},
      // Baud: -9600 is the value of -baud, not a flag.
      {{"-baud", "1199"}, baudMessage},
      {{"-baud", "115201"}, baudMessage},
      {{"-baud", "-9600"}, baudMessage},
      {{"-baud", "0"}, baudMessage},
      {{"-baud", "9223372036854775807"}, baudMessage},
      // Timeout.
      {{"-timeout", "10.000000001s"}, timeoutMessage},
      {{"-timeout", "0"}, timeoutMessage},
      {{"-timeout", "-1s"}, timeoutMessage},
      {{"-timeout", "-1ns"}, timeoutMessage},
      {{"-timeout", "1m"}, timeoutMessage},
      {{"-timeout", "-9223372036854775808ns"}, timeoutMessage},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      // Wait.
      {{"-wait", "600.000000001s"}, waitMessage},
      {{"-wait", "11m"}, waitMessage},
      {{"-wait", "-1ns"}, waitMessage},
      {{"-wait", "-9223372036854775808ns"}, waitMessage},
      {{"-wait", "30"}, "invalid value \"30\" for flag -wait: parse error"},
      {{"-timeout", "0", "-wait", "11m"}, timeoutMessage},
      {{"-baud", "1", "-wait", "11m"}, baudMessage},
      // Order of the checks: port, address, baud, timeout.
      {{"-address", "0", "-baud", "1"}, addressMessage},
      {{"-port=", "-address", "0"}, portMessage},
      {{"-baud", "1", "-timeout", "0"}, baudMessage},
      {{"-port=", "-address", "0", "-baud", "1", "-timeout", "0"}, portMessage},
      // Integer syntax and range.
      {{"-baud", "09600"}, "invalid value \"09600\" for flag -baud: parse error"},
      {{"-baud", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -baud: value out of range"},
      {{"-address", "-1"}, "invalid value \"-1\" for flag -address: parse error"},
      {{"-address", "+1"}, "invalid value \"+1\" for flag -address: parse error"},
      {{"-address", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -address: value out of range"},
      // Positional words, unquoted; they come before validation.
      {{"extra"}, "unexpected arguments: [extra]"},
      {{"extra", "-port", "x"}, "unexpected arguments: [extra -port x]"},
      {{"--", "-port", "x"}, "unexpected arguments: [-port x]"},
      {{"-"}, "unexpected arguments: [-]"},
      {{"-port=", "a b", "\"c\""}, "unexpected arguments: [a b \"c\"]"},
      // Parser failures come back unchanged.
      {{"-prot", "x"}, "flag provided but not defined: -prot"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help=1"}, "flag: help requested"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port=", "-prot"}, "flag provided but not defined: -prot"},
  };
  for (const rejectedRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    const result<connectionSettings> got = parseCommon(row.input);
    EXPECT_EQ(got.err.message(), row.message);
    // Nothing is wrapped inside, so the message compared above is all that the error carries.
    EXPECT_FALSE(unwrap(got.err)) << "errors here are plain";
  }
}

struct validateRow {
  std::string message;  // empty: valid
  lineSettings opts;
};

// Calls the check on records directly, so values are tested without going through flag syntax. The
// wait keeps its default in these rows; its bounds and its place after the timeout are covered by
// the parsing table above.
TEST(Validate, BoundsAndOrder) {
  // The lowest count a duration can hold. It has no positive counterpart in 64 bits, so a check
  // that negated it would overflow instead of refusing it.
  constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
  // The last three rows repair one field at a time. With the port filled in, the address is
  // reported; with the address also valid, the baud rate is.
  const std::vector<validateRow> rows = {
      {"", defaults},
      {"", {"x", 1200, 1, 1ns}},
      {"", {"x", 115200, 255, 10s}},
      {portMessage, {"", 9600, 1, 1s}},
      {addressMessage, {"x", 9600, 0, 1s}},
      {addressMessage, {"x", 9600, 256, 1s}},
      {baudMessage, {"x", 1199, 1, 1s}},
      {baudMessage, {"x", 115201, 1, 1s}},
      {baudMessage, {"x", -9600, 1, 1s}},
      {timeoutMessage, {"x", 9600, 1, 0ns}},
      {timeoutMessage, {"x", 9600, 1, -1ns}},
      {timeoutMessage, {"x", 9600, 1, 10s + 1ns}},
      {timeoutMessage, {"x", 9600, 1, duration{int64Min}}},
      // Every field bad: the first in the order wins.
      {portMessage, {"", 1, 0, 0ns}},
      {addressMessage, {"x", 1, 0, 0ns}},
      {baudMessage, {"x", 1, 1, 0ns}},
  };
  for (const validateRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.opts));
    EXPECT_EQ(checkConnection(row.opts).message(), row.message);
  }
}

// The flags of a command that moves one relay, as `set` registers them.
struct writeCommand {
  writeRequest request;
  flagSet set{};

  writeCommand() {
    // The line flags such as -port and -baud also come from these two calls, so addCommonFlags is
    // not called here as well.
    addWriteFlags(set, request, "requested output state");
    addConfirmFlag(set, request);
  }
  // The flags in set write into this object's own request. A copied set would go on writing into
  // the request of the object it came from.
  writeCommand(const writeCommand&) = delete;
  writeCommand& operator=(const writeCommand&) = delete;

  // The request passed here must be the one the flags were bound to. Parsing fills it through the
  // set and the checks then read it; with another record they would judge values that the words
  // never reached.
  error run(const words& input) { return parseWrite(set, input, request); }
};

struct writeRow {
  words input;
  std::string message;  // empty: the write may proceed
};

TEST(ValidateWrite, Table) {
  // A bare boolean takes no value, which decides the rows with "-on false". In "-relay 2 -on false
  // -confirm" the flag -on is true by itself, "false" ends the flags, and -confirm is left as a
  // plain word, so the write is refused before its confirmation is considered. "-confirm" alone
  // gets the relay message, so leaving out -relay does not select a relay.
  const std::vector<writeRow> rows = {
      {{"-relay", "2", "-on", "-confirm"}, ""},
      {{"-relay", "1", "-confirm"}, ""},
      {{"-relay", "4", "-confirm=true"}, ""},
      // Relay range before confirmation.
      {{"-relay", "5"}, relayMessage},
      {{"-relay", "0", "-confirm"}, relayMessage},
      {{"-confirm"}, relayMessage},
      {{"-relay", "2"}, confirmMessage},
      {{"-confirm=0", "-relay", "1"}, confirmMessage},
      {{"-confirm", "-confirm=false", "-relay", "1"}, confirmMessage},
      // The common options before the relay.
      {{"-relay", "9", "-address", "0"}, addressMessage},
      {{"-relay", "2", "-on=false", "-confirm", "-baud", "1199"}, baudMessage},
      {{"-relay", "2", "-confirm", "-timeout", "0"}, timeoutMessage},
      // Positional words before everything else.
      {{"-port=", "extra"}, "unexpected arguments: [extra]"},
      {{"-on", "false", "-relay", "1", "-confirm"},
       "unexpected arguments: [false -relay 1 -confirm]"},
      {{"-relay", "2", "-on", "false", "-confirm"}, "unexpected arguments: [false -confirm]"},
      // Parse failures never reach checkWrite.
      {{"-confirm=yes"}, "invalid boolean value \"yes\" for -confirm: parse error"},
      {{"-relay", "-1"}, "invalid value \"-1\" for flag -relay: parse error"},
      {{"-relay"}, "flag needs an argument: -relay"},
  };
  for (const writeRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    // A new command for each row, because the request keeps what was parsed into it. With a shared
    // one, a -relay or -confirm from an earlier row could let a later row pass.
    writeCommand command;
    EXPECT_EQ(command.run(row.input).message(), row.message);
  }
}

TEST(ValidateWrite, TheFlagsLandInTheRequest) {
  writeCommand command;
  // If the parse fails, the fields below say nothing useful, so the test ends here.
  ASSERT_FALSE(command.run({"-port", "/dev/ttyS1", "-relay", "3", "-on", "-confirm", "-baud", "19200"}));
  EXPECT_EQ(command.request.line.port, "/dev/ttyS1");
  EXPECT_EQ(command.request.line.baud, 19200);
  EXPECT_EQ(command.request.relay, 3u);
  EXPECT_TRUE(command.request.on);
  EXPECT_TRUE(command.request.confirm);
}

// The form is told from the words alone, before and whatever the parse:
// the last -json among them decides.
TEST(AsksForJson, Table) {
  struct row {
    words given;
    bool json;
  };
  // These rows differ from a real parse on purpose. Parsing stops at "stray" or fails at
  // "-nosuchflag", yet the answer is still true, so the form is known even when the parse gives an
  // error. In "-json -json=false" the later word wins and gives false.
  const row rows[] = {
      {{}, false},
      {{"-port", "/dev/ttyUSB0"}, false},
      {{"-json"}, true},
      {{"--json"}, true},
      {{"-json=true"}, true},
      {{"--json=1"}, true},
      {{"-json=false"}, false},
      {{"-json", "-json=false"}, false},
      {{"-json=false", "-json"}, true},
      // Wherever it is, a failing flag beside it or a stray word before it.
      {{"-baud", "5", "-json"}, true},
      {{"stray", "-json"}, true},
      {{"-json", "-nosuchflag"}, true},
      // Not the flag: a value it does not take, another name, a plain word.
      {{"-json=maybe"}, false},
      {{"-jsonx"}, false},
      {{"json"}, false},
      {{"---json"}, false},
  };
  for (const row& r : rows) {
    // The words are printed on a mismatch because the rows have no names of their own.
    EXPECT_EQ(asksForJson(r.given), r.json) << ::testing::PrintToString(r.given);
  }
}

}  // namespace
}  // namespace vandrik::commands

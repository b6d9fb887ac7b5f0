// status end to end: the built program against the simulator.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/frames.h"
#include "support/sim.h"
#include "vandrik/modbus/frame.h"

namespace vandrik {
namespace {

using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;

using support::withCRC;

// The simulator and the tool are given matching line settings in each row, so a row with another
// baud rate or address passes only if the tool applies its own flag to the exchange.
TEST(Status, PrintsTheStateLine) {
  struct row {
    // The first two words must be -coils and its value, because the last check of the loop takes
    // the expected coils from sim[1].
    std::vector<std::string> sim;
    std::vector<std::string> flags;
    std::string want;
  };
  // Bit 0 of the coil value is relay 1 and bit 3 is relay 4: 0x0a is binary 1010, so relays 2 and
  // 4 are ON.
  const row rows[] = {
      {{"-coils", "0x00"}, {}, "relay_1=OFF relay_2=OFF relay_3=OFF relay_4=OFF\n"},
      {{"-coils", "0x0f"}, {}, "relay_1=ON relay_2=ON relay_3=ON relay_4=ON\n"},
      {{"-coils", "0x05"}, {}, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n"},
      {{"-coils", "0x01"}, {}, "relay_1=ON relay_2=OFF relay_3=OFF relay_4=OFF\n"},
      {{"-coils", "0x0a", "-baud", "19200"}, {"-baud", "19200"},
       "relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON\n"},
      {{"-coils", "0x02", "-address", "17"}, {"-address", "17"},
       "relay_1=OFF relay_2=ON relay_3=OFF relay_4=OFF\n"},
      {{"-coils", "0x04", "-address", "255"}, {"-address=0xff", "-timeout", "500ms"},
       "relay_1=OFF relay_2=OFF relay_3=ON relay_4=OFF\n"},
      // 0x2580 and 9_600 are 9600.
      {{"-coils", "0x03"}, {"-baud", "0x2580"}, "relay_1=ON relay_2=ON relay_3=OFF relay_4=OFF\n"},
      {{"-coils", "0x03"}, {"--baud=9_600"}, "relay_1=ON relay_2=ON relay_3=OFF relay_4=OFF\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("simulator {} / status {}", fmt::join(c.sim, " "),
                             fmt::join(c.flags, " ")));
    // A fresh simulator for each row keeps coils, rate and address from carrying over to the next.
    simulator sim = startSimulator(c.sim);
    std::vector<std::string> args = {"status", "-port", sim.link};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const processResult r = runVandrik(args);
    EXPECT_EQ(r.out, c.want) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    // stop() gives the final coils as two hex digits, so "0x05" loses its "0x" and is compared as
    // "05". A new row must write its value with two lower-case digits.
    EXPECT_EQ(sim.stop(), c.sim[1].substr(2)) << "status must not move a relay";
  }
}

TEST(Status, ReadsAtACustomRate) {
  // A non-empty string is the reason why custom rates can't be used here; the test is then skipped
  // with that reason instead of failing.
  if (const std::string why = support::noCustomRates(); !why.empty()) GTEST_SKIP() << why;
  simulator sim = startSimulator({"-coils", "0x08", "-baud", "12345"});
  const processResult r = runVandrik({"status", "-port", sim.link, "-baud", "12345"});
  EXPECT_EQ(r.out, "relay_1=OFF relay_2=OFF relay_3=OFF relay_4=ON\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sim.stop(), "08") << "status must not move a relay";
}

// The data byte f5 is binary 1111 0101. The low half gives relays 1 and 3 ON; the high half is all
// ones, so a tool that let those bits into the result would show it.
TEST(Status, BitsFourToSevenAreIgnored) {
  simulator sim = startSimulator({"-fault", "respond", "-response", "010101f5", "-response-crc"});
  const processResult r = runVandrik({"status", "-port", sim.link});
  EXPECT_EQ(r.out, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Status, OnlyReads) {
  simulator sim = startSimulator({"-coils", "0x05"});
  ASSERT_EQ(runVandrik({"status", "-port", sim.link}).exitCode, 0);
  // Address 01, function 01 (read coils), start 0000, count 0004, then the CRC. Comparing the
  // whole list also proves that one request was enough and no write went out.
  EXPECT_EQ(sim.received(), std::vector<std::string>{"0101000000043dc9"});
  EXPECT_EQ(sim.stop(), "05");
}

// Each fault lasts through both attempts, so the same message is expected twice in the error line,
// once per attempt.
TEST(Status, TransactionFailuresReachStderr) {
  struct row {
    std::vector<std::string> sim;
    std::string attempt;  // the message of each attempt
  };
  // An exception reply carries the request's function with the top bit set: 0x01 becomes 0x81. The
  // delayed reply takes 3s, more than the two 1s timeouts together.
  const row rows[] = {
      {{"-fault", "silent"}, "timeout after reading 0/3 bytes"},
      {{"-fault", "exception", "-exception-code", "4"}, "Modbus exception function=0x81 code=0x04"},
      {{"-fault", "bad-crc"}, "invalid response CRC: 010101005177"},
      {{"-fault", "wrong-address"}, "response address 2, want 1"},
      {{"-fault", "respond", "-response", "0103020001", "-response-crc"}, "unexpected Modbus function 0x03"},
      // The reply comes, but long after both attempts have given up.
      {{"-fault", "delay", "-delay", "3s"}, "timeout after reading 0/3 bytes"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("simulator {}", fmt::join(c.sim, " ")));
    simulator sim = startSimulator(c.sim);
    // The replies that are refused must come within it however busy the machine.
    const processResult r = runVandrik({"status", "-port", sim.link, "-timeout", "1s"});
    EXPECT_EQ(r.out, "") << "nothing on stdout after a failure";
    EXPECT_EQ(r.err, "vandrik: normal attempt: " + c.attempt + "; Diustou clear retry: " + c.attempt + "\n");
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST(Status, HangUpInTheMiddleOfTheReply) {
  simulator sim = startSimulator({"-fault", "hangup"});
  const processResult r = runVandrik({"status", "-port", sim.link});
  // The line drops under the first attempt; the retry finds the device gone.
  const std::regex want("vandrik: normal attempt: (Port has been closed|input/output error); "
                        "Diustou clear retry: open .*/ttyV0: no such file or directory\n");
  // regex_match must cover the whole text, so an extra line before or after the error fails too.
  // Only the directory of the device link is left open.
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 1);
}

TEST(Status, DeviceThatCannotBeOpened) {
  const processResult missing = runVandrik({"status", "-port", "/nonexistent/ttyUSB7"});
  // A failed open counts as a failed attempt and is tried again, which is why the same text
  // appears under both labels.
  const std::string open = "open /nonexistent/ttyUSB7: no such file or directory";
  EXPECT_EQ(missing.err, "vandrik: normal attempt: " + open + "; Diustou clear retry: " + open + "\n");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
}

// A path prints as one line: as it stands when printable, else quoted.
TEST(Status, ADevicePathNeverBreaksTheErrorLine) {
  // The left side holds the real bytes, such as a line feed or an escape character; the raw
  // strings on the right hold the backslashes and quotes that must be printed.
  const std::pair<std::string, std::string> rows[] = {
      {"/nonexistent/tty \"USB\"7", "/nonexistent/tty \"USB\"7"},
      {"/nonexistent/x\ny", R"("/nonexistent/x\ny")"},
      {"/nonexistent/\x1b[2J\r", R"("/nonexistent/\x1b[2J\r")"},
      {"/nonexistent/\xff", R"("/nonexistent/\xff")"},
  };
  for (const auto& [path, shown] : rows) {
    // PrintToString escapes the path, so control characters don't reach the test log.
    SCOPED_TRACE(testing::PrintToString(path));
    const processResult r = runVandrik({"status", "-port", path});
    const std::string open = "open " + shown + ": no such file or directory";
    EXPECT_EQ(r.err, "vandrik: normal attempt: " + open + "; Diustou clear retry: " + open + "\n");
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST(Status, RejectedResponsesAreShownInHex) {
  // Each CRC is valid, so these replies are refused for their content alone. In the first, the
  // count 02 matches its two data bytes, 03 and 00, but four relays need just one byte.
  const std::string rows[] = {
      withCRC("0101020300"),    // byte count 2
      withCRC("010100"),        // byte count 0
      withCRC("01050000ff00"),  // a write-coil reply to a read
  };
  for (const std::string& response : rows) {
    SCOPED_TRACE("response " + response);
    simulator sim = startSimulator({"-fault", "respond", "-response", response});
    const processResult r = runVandrik({"status", "-port", sim.link});
    // No attempt labels here, unlike the transaction failures: the refusal comes after the
    // exchange has succeeded.
    EXPECT_EQ(r.err, "vandrik: unexpected read response: " + response + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
    // Accepted by the link, so the first attempt was the only one.
    EXPECT_EQ(sim.received().size(), 1u);
  }
}

TEST(Status, NothingIsSentBeforeTheWordsAreValid) {
  struct row {
    std::vector<std::string> flags;
    std::string want;
  };
  // Limits are tested one step outside, as with 1199 or a timeout 1ns over 10s. Where two values
  // are wrong, the row fixes which is reported: address 256 comes before baud 1. The first plain
  // word ends the flags, so everything from it on is listed as unexpected; "--" ends them too but
  // is not listed itself.
  const row rows[] = {
      {{"-baud", "1199"}, "-baud must be between 1200 and 115200"},
      {{"-baud", "-9600"}, "-baud must be between 1200 and 115200"},
      {{"-baud", "09600"}, "invalid value \"09600\" for flag -baud: parse error"},
      {{"-address", "0"}, "-address must be between 1 and 255"},
      {{"-address", "256", "-baud", "1"}, "-address must be between 1 and 255"},
      {{"-timeout", "0"}, "-timeout must be greater than zero and at most 10s"},
      {{"-timeout", "10.000000001s"}, "-timeout must be greater than zero and at most 10s"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-prot", "x"}, "flag provided but not defined: -prot"},
      {{"extra", "-port", "x"}, "unexpected arguments: [extra -port x]"},
      {{"--", "-baud", "9600"}, "unexpected arguments: [-baud 9600]"},
      {{"-help"}, "flag: help requested"},
      {{"-timeout"}, "flag needs an argument: -timeout"},
      {{"-port="}, "-port is required"},
  };
  // All rows share this one simulator, so its transcript at the end covers every refused command.
  simulator sim = startSimulator();
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.flags, " ")));
    // The valid -port comes first, so a later "-port=" in a row replaces it with an empty one.
    std::vector<std::string> args = {"status", "-port", sim.link};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const processResult r = runVandrik(args);
    EXPECT_EQ(r.err, "vandrik: " + c.want + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
  }
  // A read afterwards shows the line works and that it is the first request.
  ASSERT_EQ(runVandrik({"status", "-port", sim.link}).exitCode, 0);
  // The number 1 after rx shows that no refused command sent a request before this read. The
  // reply's data byte is 00: all relays are OFF.
  EXPECT_EQ(sim.transcript(), (std::vector<std::string>{"rx 1 0101000000043dc9", "tx 010101005188"}));
}

}  // namespace
}  // namespace vandrik

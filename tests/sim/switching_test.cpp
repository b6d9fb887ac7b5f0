// set and set-temporary end to end: the built program against the
// simulator, whose final coil states prove what really switched.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "support/frames.h"
#include "support/sim.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;
using support::noAnswer;
using support::readCoils;
using support::withCRC;
using support::writeCoil;
using frames = std::vector<std::string>;

std::vector<std::string> withPort(const std::string& command, const simulator& sim,
                                  const std::vector<std::string>& flags) {
  std::vector<std::string> args = {command, "-port", sim.link};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

std::string show(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

// A command run against a fresh simulator: what it printed, what reached
// the wire, and the coils the module ended with.
struct row {
  std::vector<std::string> sim;
  std::vector<std::string> flags;
  std::string out;
  std::string err;  // without "vandrik: " and the line feed; empty: success
  frames wire;
  std::string coils;
};

void check(const std::string& command, const row& c) {
  SCOPED_TRACE("simulator " + show(c.sim) + " / " + command + " " + show(c.flags));
  simulator sim = startSimulator(c.sim);
  const std::vector<std::string> args = withPort(command, sim, c.flags);
  const processResult r = runVandrik(args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err.empty() ? "" : "vandrik: " + c.err + "\n");
  EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
  EXPECT_EQ(sim.stop(), c.coils);
  EXPECT_EQ(sim.received(), c.wire);
}

TEST(Set, SwitchesOneRelayAndProvesIt) {
  const row rows[] = {
      {{}, {"-relay", "1", "-on", "-confirm"}, "relay_1: on=true verified\n", "",
       {writeCoil(1, true), readCoils}, "01"},
      // Without -on the relay goes OFF; coil address = relay - 1.
      {{"-coils", "0x0f"}, {"-relay", "4", "-confirm"}, "relay_4: on=false verified\n", "",
       {writeCoil(4, false), readCoils}, "07"},
      {{"-coils", "0x04"}, {"-relay", "2", "-on=true", "-confirm"}, "relay_2: on=true verified\n",
       "", {writeCoil(2, true), readCoils}, "06"},
      // Already in the requested state: written and verified all the same.
      {{"-coils", "0x04"}, {"-relay", "3", "-on", "-confirm"}, "relay_3: on=true verified\n", "",
       {writeCoil(3, true), readCoils}, "04"},
      {{"-address", "17", "-baud", "19200"},
       {"-relay", "3", "-on", "-confirm", "-address", "17", "-baud", "19200"},
       "relay_3: on=true verified\n", "",
       {withCRC("11050002ff00"), withCRC("110100000004")}, "04"},
  };
  for (const row& c : rows) check("set", c);
}

TEST(Set, FailuresOfTheWriteAndOfTheProof) {
  const row rows[] = {
      // The module answers the write with another value: no read-back.
      {{"-fault", "bad-echo"}, {"-relay", "1", "-on", "-confirm"}, "",
       "write response does not echo request: got " + withCRC("010500000000") + " want " +
           writeCoil(1, true),
       {writeCoil(1, true)}, "00"},
      // Echoed, but the relay did not move.
      {{"-fault", "stuck", "-stuck-relays", "1"}, {"-relay", "1", "-on", "-confirm"}, "",
       "verification failed: relay 1 on=false, want true", {writeCoil(1, true), readCoils}, "00"},
      {{"-coils", "0x02", "-fault", "stuck", "-stuck-relays", "2,4"},
       {"-relay", "2", "-confirm"}, "", "verification failed: relay 2 on=true, want false",
       {writeCoil(2, false), readCoils}, "02"},
      // The write took, the read-back is silent. The write's answer must
      // come within the timeout however busy the machine: 1s.
      {{"-fault", "silent@2"}, {"-relay", "1", "-on", "-confirm", "-timeout", "1s"}, "",
       "verify state: " + noAnswer, {writeCoil(1, true), readCoils, readCoils}, "01"},
      // The write transaction failed: its outcome is unknown, nothing follows.
      {{"-fault", "silent"}, {"-relay", "1", "-on", "-confirm", "-timeout", "100ms"}, "", noAnswer,
       {writeCoil(1, true), writeCoil(1, true)}, "00"},
      // A rejected read-back shows the response.
      {{"-fault", "respond@2", "-response", "0101020100", "-response-crc"},
       {"-relay", "1", "-on", "-confirm"}, "",
       "verify state: unexpected read response: " + withCRC("0101020100"),
       {writeCoil(1, true), readCoils}, "01"},
  };
  for (const row& c : rows) check("set", c);
}

TEST(Set, AnotherRelayChangingMeanwhileDoesNotFailTheWrite) {
  // Relay 2 flips when the write of relay 3 arrives; only relay 3 is compared.
  check("set", {{"-fault", "drift", "-drift-relay", "2"},
                {"-relay", "3", "-on", "-confirm"},
                "relay_3: on=true verified\n",
                "",
                {writeCoil(3, true), readCoils},
                "06"});
}

TEST(Set, AWriteThatNeedsTheClearRetryStillVerifies) {
  simulator sim = startSimulator({"-fault", "clear-only@1:1"});
  const processResult r =
      runVandrik(withPort("set", sim, {"-relay", "2", "-on", "-confirm", "-timeout", "1s"}));
  EXPECT_EQ(r.out, "relay_2: on=true verified\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim.stop(), "02");
  EXPECT_EQ(sim.received(), (frames{writeCoil(2, true), writeCoil(2, true), readCoils}));
  EXPECT_NE(
      std::find(sim.transcript().begin(), sim.transcript().end(), "rx-clear 0d0a0d0a0d0a0d0a"),
      sim.transcript().end());
}

// Every check runs before the device is touched: nothing reaches the wire.
void checkRefusals(const std::string& command,
                   const std::vector<std::pair<std::vector<std::string>, std::string>>& rows) {
  simulator sim = startSimulator({"-coils", "0x05"});
  for (const auto& [flags, want] : rows) {
    SCOPED_TRACE(show(flags));
    const processResult r = runVandrik(withPort(command, sim, flags));
    EXPECT_EQ(r.err, "vandrik: " + want + "\n") << show(flags);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
  }
  EXPECT_EQ(sim.stop(), "05");
  EXPECT_EQ(sim.received(), frames{});
}

const std::string confirmMessage = "-confirm is required because this operates a physical relay";
const std::string relayMessage = "-relay must be between 1 and 4";

TEST(Set, RefusesBadWordsBeforeTouchingTheDevice) {
  checkRefusals("set", {
                           {{"-relay", "2", "-on"}, confirmMessage},
                           {{"-relay", "5", "-on", "-confirm"}, relayMessage},
                           {{"-on", "-confirm"}, relayMessage},
                           {{"-relay", "2", "-on", "false", "-confirm"},
                            "unexpected arguments: [false -confirm]"},
                           {{"-relay", "1", "-confirm", "-timeout", "0"},
                            "-timeout must be greater than zero and at most 10s"},
                           {{"-relay", "1", "-confirm", "-restore-after", "1s"},
                            "flag provided but not defined: -restore-after"},
                           {{"-relay", "1", "-confirm=maybe"},
                            "invalid boolean value \"maybe\" for -confirm: parse error"},
                       });
}

TEST(SetTemporary, HoldsThenRestoresAndProvesBoth) {
  const row rows[] = {
      {{"-coils", "0x09"},
       {"-relay", "2", "-on", "-confirm", "-restore-after", "1s"},
       "relay_2: temporary on=true verified; restoring on=false in 1s\n"
       "relay_2: restored on=false and verified\n",
       "",
       {readCoils, writeCoil(2, true), readCoils, writeCoil(2, false), readCoils},
       "09"},
      // Already in the requested state: both writes still happen.
      {{"-coils", "0x04"},
       {"-relay", "3", "-on", "-confirm", "-restore-after=1s"},
       "relay_3: temporary on=true verified; restoring on=true in 1s\n"
       "relay_3: restored on=true and verified\n",
       "",
       {readCoils, writeCoil(3, true), readCoils, writeCoil(3, true), readCoils},
       "04"},
      {{"-coils", "0x0f"},
       {"-relay", "4", "-confirm", "-restore-after", "1000ms"},
       "relay_4: temporary on=false verified; restoring on=true in 1s\n"
       "relay_4: restored on=true and verified\n",
       "",
       {readCoils, writeCoil(4, false), readCoils, writeCoil(4, true), readCoils},
       "0f"},
  };
  for (const row& c : rows) check("set-temporary", c);
}

TEST(SetTemporary, Failures) {
  const row rows[] = {
      // No original state, no write.
      {{"-fault", "silent"},
       {"-relay", "1", "-on", "-confirm", "-restore-after", "1s", "-timeout", "100ms"},
       "",
       "read original state; refusing to write: " + noAnswer,
       {readCoils, readCoils},
       "00"},
      // The temporary write fails: no line, no restore.
      {{"-fault", "stuck", "-stuck-relays", "2"},
       {"-relay", "2", "-on", "-confirm", "-restore-after", "1s"},
       "",
       "verification failed: relay 2 on=false, want true",
       {readCoils, writeCoil(2, true), readCoils},
       "00"},
      // The restore fails after the first line: the relay stays switched.
      {{"-fault", "bad-echo@4:1"},
       {"-relay", "2", "-on", "-confirm", "-restore-after", "1s"},
       "relay_2: temporary on=true verified; restoring on=false in 1s\n",
       "restore relay 2: write response does not echo request: got " + writeCoil(2, true) +
           " want " + writeCoil(2, false),
       {readCoils, writeCoil(2, true), readCoils, writeCoil(2, false)},
       "02"},
      // Four answers before the silence, each within the timeout however busy the machine.
      {{"-fault", "silent@5"},
       {"-relay", "1", "-on", "-confirm", "-restore-after", "1s", "-timeout", "1s"},
       "relay_1: temporary on=true verified; restoring on=false in 1s\n",
       "restore relay 1: verify state: " + noAnswer,
       {readCoils, writeCoil(1, true), readCoils, writeCoil(1, false), readCoils, readCoils},
       "00"},
  };
  for (const row& c : rows) check("set-temporary", c);
}

TEST(SetTemporary, RefusesBadWordsBeforeTouchingTheDevice) {
  const std::string restoreMessage = "-restore-after must be between 1s and 60s";
  checkRefusals("set-temporary",
                {
                    {{"-relay", "1", "-on", "-confirm", "-restore-after", "999ms"}, restoreMessage},
                    {{"-relay", "1", "-on", "-confirm", "-restore-after", "60.000000001s"},
                     restoreMessage},
                    {{"-relay", "1", "-confirm", "-restore-after", "-1s"}, restoreMessage},
                    // The write checks come first.
                    {{"-relay", "1", "-on", "-restore-after", "0s"}, confirmMessage},
                    {{"-relay", "5", "-on", "-confirm", "-restore-after", "0s"}, relayMessage},
                    {{"-relay", "1", "-confirm", "-restore-after", "5"},
                     "invalid value \"5\" for flag -restore-after: parse error"},
                    {{"-relay", "1", "-confirm", "extra"}, "unexpected arguments: [extra]"},
                });
}

TEST(SetTemporary, ASignalDuringTheHoldEndsTheProcessAndLeavesTheRelaySwitched) {
  // 60s is the longest hold allowed, and 1m prints as 1m0s.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    simulator sim = startSimulator();
    support::runningProgram tool = support::startVandrik(
        withPort("set-temporary", sim, {"-relay", "3", "-on", "-confirm", "-restore-after", "1m"}));
    const std::string line = "relay_3: temporary on=true verified; restoring on=false in 1m0s\n";
    ASSERT_TRUE(support::waitForOutput(tool, line));
    support::signalProgram(tool, sig);
    const processResult r = support::finish(tool, 10s);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.stop(), "04") << "the relay keeps its temporary state";
    EXPECT_EQ(sim.received(), (frames{readCoils, writeCoil(3, true), readCoils}));
  }
}

// A reader gone before the first report line (`| true`): every line is a
// failed write, and the command still does all it does, with its own exit
// status; the module's final coils prove it.
TEST(Switching, AClosedReaderChangesNothingButTheReport) {
  struct row {
    std::string command;
    std::vector<std::string> sim;
    std::vector<std::string> flags;
    std::string err;  // as in row
    frames wire;
    std::string coils;
  };
  const row rows[] = {
      {"set", {"-coils", "0x04"}, {"-relay", "2", "-on", "-confirm"}, "",
       {writeCoil(2, true), readCoils}, "06"},
      {"set-temporary", {"-coils", "0x04"},
       {"-relay", "1", "-on", "-confirm", "-restore-after", "1s"}, "",
       {readCoils, writeCoil(1, true), readCoils, writeCoil(1, false), readCoils}, "04"},
      // The relay does not move: the failure stays a failure.
      {"set", {"-coils", "0x04", "-fault", "stuck@1:1", "-stuck-relays", "4"},
       {"-relay", "4", "-on", "-confirm"}, "verification failed: relay 4 on=false, want true",
       {writeCoil(4, true), readCoils}, "04"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE("simulator " + show(c.sim) + " / " + c.command + " " + show(c.flags));
    simulator sim = startSimulator(c.sim);
    const std::vector<std::string> args = withPort(c.command, sim, c.flags);
    support::runningProgram tool = support::startVandrik(args, {.closedOutput = true});
    const processResult r = support::finish(tool);
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.err, c.err.empty() ? "" : "vandrik: " + c.err + "\n");
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
    EXPECT_EQ(sim.stop(), c.coils);
    EXPECT_EQ(sim.received(), c.wire);
  }
}

}  // namespace
}  // namespace vandrik

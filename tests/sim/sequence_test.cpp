// sequence end to end: the built program against the simulator, whose
// final coil states prove every restore, under failures and signals.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/frames.h"
#include "support/sequence.h"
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
using support::restoredLine;
using support::sequenceReport;
using support::sequenceStart;
using support::sequenceUpTo;
using support::withCRC;
using support::writeCoil;

// Request numbers as the simulator counts them: 1 reads the originals,
// 2..9 normalise (a write and its read-back per relay), then each switch
// of a cycle is a write and a read-back.
int switchRequest(int cycle, bool on, int relay) {
  return 10 + 16 * (cycle - 1) + (on ? 0 : 8) + 2 * (relay - 1);
}

std::vector<std::string> sequenceArgs(const simulator& sim, std::vector<std::string> flags) {
  std::vector<std::string> args = {"sequence", "-port", sim.link, "-confirm"};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

TEST(Sequence, ACompleteRunAndItsRestore) {
  simulator sim = startSimulator({"-coils", "0x01"});
  const processResult r =
      runVandrik(sequenceArgs(sim, {"-cycles", "1", "-step-delay", "200ms"}));
  // The whole report, spelled out once; the other tests build it with
  // support/sequence.h.
  EXPECT_EQ(r.out,
            "original: relay_1=ON relay_2=OFF relay_3=OFF relay_4=OFF\n"
            "normalizing all relays to OFF\n"
            "cycle 1/1: ON 1 -> 2 -> 3 -> 4\n"
            "relay_1=ON\n"
            "relay_2=ON\n"
            "relay_3=ON\n"
            "relay_4=ON\n"
            "cycle 1/1: OFF 1 -> 2 -> 3 -> 4\n"
            "relay_1=OFF\n"
            "relay_2=OFF\n"
            "relay_3=OFF\n"
            "relay_4=OFF\n"
            "original relay states restored and verified\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sim.stop(), "01");
  // The originals, 4 normalising writes, 8 switches, 4 restore writes: each
  // write followed by its read-back.
  std::vector<std::string> want = {readCoils};
  auto verified = [&](int relay, bool on) {
    want.push_back(writeCoil(relay, on));
    want.push_back(readCoils);
  };
  for (int relay = 1; relay <= 4; ++relay) verified(relay, false);
  for (const bool on : {true, false}) {
    for (int relay = 1; relay <= 4; ++relay) verified(relay, on);
  }
  for (int relay = 1; relay <= 4; ++relay) verified(relay, relay == 1);
  EXPECT_EQ(sim.received(), want);
}

// A signal at a moment taken from the simulator's transcript: the write
// in flight (the simulator holds its reply back) finishes and prints its
// line, the next pause ends the run, and the restore puts the originals back.
// The hold is long, so that the signals arrive within it however busy the
// machine; the tool's timeout is longer still.
TEST(Sequence, ASignalDuringAWriteEndsTheRunAtTheNextPause) {
  struct row {
    std::vector<int> signals;  // sent one after the other
    int request;               // held back while the signals arrive
    std::string out;
  };
  const std::string original = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF";
  const row rows[] = {
      // While normalising: all four OFF writes finish first.
      {{SIGINT}, 2, sequenceStart(original)},
      {{SIGTERM}, 6, sequenceStart(original)},
      {{SIGTERM}, switchRequest(1, true, 2), sequenceUpTo(original, 2, {1, true, 2})},
      // The read-back of that switch.
      {{SIGINT}, switchRequest(1, true, 2) + 1, sequenceUpTo(original, 2, {1, true, 2})},
      {{SIGINT}, switchRequest(2, false, 4), sequenceUpTo(original, 2, {2, false, 4})},
      // A second signal during the run changes nothing. Both must come
      // before the run ends: one after the end would meet the restore,
      // which a signal ends by design.
      {{SIGINT, SIGINT}, switchRequest(1, true, 3), sequenceUpTo(original, 2, {1, true, 3})},
      {{SIGINT, SIGTERM},
       switchRequest(1, false, 1) + 1,
       sequenceUpTo(original, 2, {1, false, 1})},
      // A hang-up (a closed terminal, a dropped ssh session) is a signal like those.
      {{SIGHUP}, 4, sequenceStart(original)},
      {{SIGHUP}, switchRequest(1, false, 3), sequenceUpTo(original, 2, {1, false, 3})},
      {{SIGHUP, SIGHUP, SIGINT},
       switchRequest(2, true, 1) + 1,
       sequenceUpTo(original, 2, {2, true, 1})},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("signals {} at request {}", fmt::join(c.signals, " "), c.request));
    simulator sim = startSimulator(
        {"-coils", "0x05", "-fault", fmt::format("delay@{}:1", c.request), "-delay", "2s"});
    support::runningProgram tool = support::startVandrik(
        sequenceArgs(sim, {"-cycles", "2", "-step-delay", "200ms", "-timeout", "5s"}));
    ASSERT_TRUE(sim.waitForRequest(static_cast<size_t>(c.request), 20s));
    for (const int sig : c.signals) support::signalProgram(tool, sig);
    const processResult r = support::finish(tool);
    EXPECT_EQ(r.out, c.out + restoredLine);
    EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), "05");
  }
}

// Signals at moments taken from the report, and at times after the run is
// armed: whenever they come, the run stops and the originals come back.
TEST(Sequence, SignalsDuringPausesAndAtChosenTimes) {
  struct row {
    std::vector<std::string> flags;
    std::string after;                       // the report line to wait for
    std::chrono::milliseconds delay;         // then this long
    int sig;
  };
  const row rows[] = {
      {{"-step-delay", "200ms"}, "relay_3=ON\n", 0ms, SIGINT},
      {{"-step-delay", "200ms"}, "normalizing all relays to OFF\n", 150ms, SIGTERM},
      {{"-step-delay", "200ms"}, "normalizing all relays to OFF\n", 450ms, SIGINT},
      {{"-step-delay", "200ms"}, "normalizing all relays to OFF\n", 900ms, SIGTERM},
      {{"-step-delay", "200ms"}, "relay_2=ON\n", 0ms, SIGHUP},
      {{"-step-delay", "200ms"}, "normalizing all relays to OFF\n", 650ms, SIGHUP},
      // The longest pause, and the most cycles, are accepted.
      {{"-step-delay", "5s", "-cycles", "10"}, "normalizing all relays to OFF\n", 100ms, SIGINT},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} after \"{}\" + {}ms", fmt::join(c.flags, " "), c.after,
                             c.delay.count()));
    simulator sim = startSimulator({"-coils", "0x0a"});
    support::runningProgram tool = support::startVandrik(sequenceArgs(sim, c.flags));
    ASSERT_TRUE(support::waitForOutput(tool, c.after, 20s));
    std::this_thread::sleep_for(c.delay);
    support::signalProgram(tool, c.sig);
    const processResult r = support::finish(tool);
    EXPECT_TRUE(r.out.starts_with(sequenceStart("relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON")))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(restoredLine)) << r.out;
    EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), "0a");
  }
}

// A run started with a signal ignored (SIGINT, as a shell leaves it for a
// background job) gets it back ignored for the restore: cancelled while
// request 2 is held, the run restores from request 10 on, and a SIGINT
// while that one is held must not end the restore.
TEST(Sequence, ASignalIgnoredBeforeTheRunStaysIgnoredDuringTheRestore) {
  for (const int cancel : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(cancel));
    simulator sim =
        startSimulator({"-coils", "0x05", "-fault", "delay@2:1,delay@10:1", "-delay", "2s"});
    support::runningProgram tool = support::startVandrik(
        sequenceArgs(sim, {"-cycles", "1", "-step-delay", "200ms", "-timeout", "5s"}),
        {.ignoredSignals = {SIGINT}});
    ASSERT_TRUE(sim.waitForRequest(2, 20s));
    // Caught while armed, although ignored before.
    support::signalProgram(tool, cancel);
    ASSERT_TRUE(sim.waitForRequest(10, 20s));
    support::signalProgram(tool, SIGINT);
    const processResult r = support::finish(tool);
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.out,
              sequenceStart("relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF") + restoredLine);
    EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), "05");
    const std::vector<std::string> wire = sim.received();
    ASSERT_GE(wire.size(), 10u);
    EXPECT_EQ(wire[9], writeCoil(1, true)) << "request 10 is the first write of the restore";
  }
}

// Started under nohup, a run was asked to survive a hang-up: it does, to
// its end, and only then restores.
TEST(Sequence, AHangUpIgnoredBeforeTheRunDoesNotStopIt) {
  simulator sim = startSimulator({"-coils", "0x0a", "-fault", "delay@4:1", "-delay", "1s"});
  support::runningProgram tool = support::startVandrik(
      sequenceArgs(sim, {"-cycles", "1", "-step-delay", "200ms", "-timeout", "5s"}),
      {.ignoredSignals = {SIGHUP}});
  ASSERT_TRUE(sim.waitForRequest(4, 20s));
  support::signalProgram(tool, SIGHUP);
  const processResult r = support::finish(tool);
  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(r.out, sequenceReport("relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON", 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sim.stop(), "0a");
}

TEST(Sequence, AReaderThatGoesAwayDoesNotStopTheRestore) {
  simulator sim = startSimulator({"-coils", "0x05"});
  support::runningProgram tool =
      support::startVandrik(sequenceArgs(sim, {"-cycles", "1", "-step-delay", "200ms"}));
  ASSERT_TRUE(support::waitForOutput(tool, "normalizing all relays to OFF\n"));
  // Like `| head -2`: every later report line meets a closed pipe.
  close(tool.out);
  tool.out = -1;
  const processResult r = support::finish(tool);
  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim.stop(), "05");
}

// A trace whose reader stopped reading: the run goes on, the signal is
// taken at once and the restore is done.
TEST(Sequence, AStalledTraceReaderKeepsNoSignalFromTheRestore) {
  simulator sim = startSimulator({"-coils", "0x0a"});
  support::stalledPipe stderrPipe;
  support::makeFullPipe(stderrPipe);
  ASSERT_GE(stderrPipe.writeEnd, 0);
  support::runningProgram tool = support::startVandrik(
      sequenceArgs(sim, {"-cycles", "1", "-step-delay", "200ms", "-trace"}),
      {.errorTo = stderrPipe.writeEnd});
  ASSERT_TRUE(support::waitForOutput(tool, "relay_2=ON\n", 20s));
  support::signalProgram(tool, SIGTERM);
  ASSERT_TRUE(support::waitForOutput(tool, restoredLine, 20s));
  // The error line that ends the run waits for room like any program's.
  char buffer[65536];
  while (read(stderrPipe.readEnd, buffer, sizeof buffer) == sizeof buffer) {
  }
  const processResult r = support::finish(tool, 20s);
  EXPECT_EQ(r.signal, 0) << "killed";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(sim.stop(), "0a");
}

TEST(Sequence, FailuresOfASwitchAndOfTheRestore) {
  struct row {
    std::vector<std::string> sim;
    std::vector<std::string> flags;
    std::string out;
    std::string err;
    std::string coils;
  };
  const std::string original05 = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF";
  const std::string cycleFailure =
      "cycle 1 turn relay 3 ON: verification failed: relay 3 on=false, want true";
  const row rows[] = {
      // Relay 3 does not move in cycle 1; the restore succeeds.
      {{"-coils", "0x05", "-fault", fmt::format("stuck@{}:1", switchRequest(1, true, 3)),
        "-stuck-relays", "3"},
       {"-cycles", "2"},
       sequenceUpTo(original05, 2, {1, true, 2}) + restoredLine,
       cycleFailure,
       "05"},
      // ... and the restore of relay 3 (its first restore write is request 20) fails too.
      {{"-coils", "0x05", "-fault",
        fmt::format("stuck@{}:1,bad-echo@20:1", switchRequest(1, true, 3)), "-stuck-relays",
        "3"},
       {"-cycles", "2"},
       sequenceUpTo(original05, 2, {1, true, 2}),
       cycleFailure + "\nrestore original states: relay 3: write response does not echo request: got " +
           writeCoil(3, false) + " want " + writeCoil(3, true),
       "01"},
      // A completed run whose restore fails for relays 2 and 4 (requests 28
      // and 31: a wrong echo has no read-back); relays 3 and 4 are still
      // written after relay 2 failed.
      {{"-coils", "0x0a", "-fault", "bad-echo@28:1,bad-echo@31:1"},
       {"-cycles", "1"},
       sequenceUpTo("relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON", 1, {1, false, 4}),
       "restore original states: relay 2: write response does not echo request: got " +
           writeCoil(2, false) + " want " + writeCoil(2, true) +
           "\nrelay 4: write response does not echo request: got " + writeCoil(4, false) +
           " want " + writeCoil(4, true),
       "00"},
      // Normalising relay 2 (request 4 and its retry) gets no answer; every
      // other request is answered, within the timeout however busy the machine.
      {{"-coils", "0x05", "-fault", "silent@4:2"},
       {"-cycles", "1", "-timeout", "1s"},
       sequenceStart(original05) + restoredLine,
       "normalize relay 2: " + noAnswer,
       "05"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.sim, " ")));
    simulator sim = startSimulator(c.sim);
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"-step-delay", "200ms"});
    const processResult r = runVandrik(sequenceArgs(sim, flags));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "vandrik: " + c.err + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), c.coils);
  }
}

// Each restore write verifies its own relay only; a module that moves
// another one meanwhile (the drift fault) is caught by the read-back of
// the last write, which must show all four as found. Over a pty and over
// Modbus TCP alike. Requests of a one-cycle run: 26 to 33 are the restore,
// a write and its read-back per relay; a wrong echo has no read-back.
TEST(Sequence, ARestoreThatTheLastReadBackDoesNotShowFails) {
  struct row {
    std::vector<std::string> sim;
    bool network;
    std::string original;
    std::string err;
    std::string coils;
  };
  const std::string original05 = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF";
  const std::string original0a = "relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON";
  const std::string relay1Lost = "relay 1: read back on=false after the restore, want on=true";
  const row rows[] = {
      // Every write to relays 2 to 4 flips relay 1: the last one leaves it OFF.
      {{"-coils", "0x05", "-fault", "drift"}, false, original05, relay1Lost, "04"},
      {{"-coils", "0x05", "-fault", "drift"}, true, original05, relay1Lost, "04"},
      // Only the restore write of relay 4 moves relay 2.
      {{"-coils", "0x0a", "-fault", "drift@32:1", "-drift-relay", "2"}, false, original0a,
       "relay 2: read back on=false after the restore, want on=true", "08"},
      // Relay 2's restore fails on its own (and stays OFF): it is told once,
      // and relay 1, moved by the write of relay 4, after it.
      {{"-coils", "0x0a", "-fault", "bad-echo@28:1,drift@31:1", "-drift-relay", "1"}, false,
       original0a,
       "relay 2: write response does not echo request: got " + writeCoil(2, false) + " want " +
           writeCoil(2, true) + "\nrelay 1: read back on=true after the restore, want on=false",
       "09"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}{}", fmt::join(c.sim, " "), c.network ? " over tcp://" : ""));
    std::vector<std::string> simArgs = c.sim;
    if (c.network) simArgs.insert(simArgs.end(), {"-framing", "mbap"});
    simulator sim = c.network ? support::startListeningSimulator(simArgs) : startSimulator(simArgs);
    const std::string port = c.network ? "tcp://" + sim.link : sim.link;
    const processResult r = runVandrik(
        {"sequence", "-port", port, "-confirm", "-cycles", "1", "-step-delay", "200ms"});
    EXPECT_EQ(r.out, sequenceUpTo(c.original, 1, {1, false, 4})) << "no restore line";
    EXPECT_EQ(r.err, "vandrik: restore original states: " + c.err + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), c.coils);
  }
}

TEST(Sequence, ASilentModuleAtTheStartIsNeverWritten) {
  simulator sim = startSimulator({"-coils", "0x05", "-fault", "silent"});
  const processResult r = runVandrik(sequenceArgs(sim, {"-timeout", "100ms"}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vandrik: read original states; refusing to start sequence: " + noAnswer + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(sim.stop(), "05");
  EXPECT_EQ(sim.received(), (std::vector<std::string>{readCoils, readCoils}));
}

TEST(Sequence, ChecksInOrderBeforeTouchingTheDevice) {
  const std::string confirm = "-confirm is required because this operates all four physical relays";
  const std::string step = "-step-delay must be between 200ms and 5s";
  const std::string cycles = "-cycles must be between 1 and 10";
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"-confirm", "extra", "-baud", "1"}, "unexpected arguments: [extra -baud 1]"},
      {{"-baud", "1", "-cycles", "0"}, "-baud must be between 1200 and 115200"},
      {{"-cycles", "0"}, confirm},
      {{"-confirm=false", "-step-delay", "1s"}, confirm},
      {{"-confirm", "-step-delay", "199ms", "-cycles", "0"}, step},
      {{"-confirm", "-step-delay", "5.001s"}, step},
      {{"-confirm", "-cycles", "0"}, cycles},
      {{"-confirm", "-cycles", "11"}, cycles},
      {{"-confirm", "-relay", "1"}, "flag provided but not defined: -relay"},
  };
  simulator sim = startSimulator({"-coils", "0x05"});
  for (const auto& [flags, want] : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(flags, " ")));
    std::vector<std::string> args = {"sequence", "-port", sim.link};
    args.insert(args.end(), flags.begin(), flags.end());
    const processResult r = runVandrik(args);
    EXPECT_EQ(r.err, "vandrik: " + want + "\n") << fmt::format("{}", fmt::join(flags, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
  }
  EXPECT_EQ(sim.stop(), "05");
  EXPECT_EQ(sim.transcript(), std::vector<std::string>{"coils 05"}) << "nothing may reach the line";
}

}  // namespace
}  // namespace vandrik

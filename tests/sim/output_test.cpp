// The report and the trace when their readers do not keep up: standard
// output that fails (a full disk) or stalls (a pipe nobody drains), and a
// standard error that has no room for the trace.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/pty.h"
#include "support/sequence.h"
#include "support/sim.h"
#include "vandrik/os/fd.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::simulator;
using support::startSimulator;
using words = std::vector<std::string>;

const std::string noSpace = "write standard output: no space left on device";

// Every line is still written as it is made and the run goes on to its
// end (a sequence to its restore), but a line lost to a full disk fails
// the run at the end, after the command's own error.
TEST(Output, AReportLineLostToAFullDiskFailsTheRunAtItsEnd) {
  struct row {
    words sim;
    words args;  // after -port, but for version
    std::string err;
    std::string coils;
    size_t requests;
  };
  const std::string stuck =
      "cycle 1 turn relay 3 ON: verification failed: relay 3 on=false, want true";
  const row rows[] = {
      {{"-coils", "0x05"}, {"version"}, noSpace, "05", 0},
      {{"-coils", "0x05"}, {"status"}, noSpace, "05", 1},
      {{"-coils", "0x05"}, {"probe", "-timeout", "200ms"}, noSpace, "05", 1},
      {{"-coils", "0x05"}, {"set", "-relay", "2", "-on", "-confirm"}, noSpace, "07", 2},
      // Every switch and the whole restore: the lost lines stopped nothing.
      {{"-coils", "0x05"},
       {"sequence", "-confirm", "-cycles", "1", "-step-delay", "200ms"},
       noSpace,
       "05",
       support::oneCycleSequence(1, 0x05).size()},
      // A run that failed on its own: both errors, the command's first.
      {{"-coils", "0x05", "-fault", "stuck@14:1", "-stuck-relays", "3"},
       {"sequence", "-confirm", "-cycles", "1", "-step-delay", "200ms"},
       stuck + "\n" + noSpace,
       "05",
       23},
      // With -json a failure's error object is a report line too: lost, and
      // told after the error, whether the module or the words failed.
      {{"-coils", "0x05", "-fault", "silent"},
       {"status", "-timeout", "100ms", "-json"},
       support::noAnswer + "\n" + noSpace,
       "05",
       2},
      {{"-coils", "0x05"},
       {"set", "-relay", "2", "-json"},
       "-confirm is required because this operates a physical relay\n" + noSpace,
       "05",
       0},
  };
  os::uniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.fd, 0) << "no /dev/full";
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{} ({})", fmt::join(c.args, " "), fmt::join(c.sim, " ")));
    simulator sim = startSimulator(c.sim);
    words args = c.args;
    if (args.front() != "version") args.insert(args.begin() + 1, {"-port", sim.link});
    support::runningProgram tool = support::startVandrik(args, {.outputTo = full.fd});
    const processResult r = support::finish(tool);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "vandrik: " + c.err + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), c.coils);
    EXPECT_EQ(sim.received().size(), c.requests);
  }
}

// Waits (at most `limit`) until the program sits in a write to a pipe
// that has no room, as the kernel names the wait in /proc (also for the
// emulator of a cross build, which makes the program's write its own).
bool waitUntilBlockedInPipeWrite(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::string path = fmt::format("/proc/{}/wchan", pid);
  while (std::chrono::steady_clock::now() < end) {
    if (support::readFile(path).find("pipe_write") != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// All that is left in the pipe until every writer has closed it, read in
// at most `limit`.
std::string drain(int readEnd, std::chrono::milliseconds limit) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{readEnd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(readEnd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// A failing command whose trace found standard error full (a pipe nobody
// reads) has dropped its lines; its error line waits for room, and so
// must the count of those lines, just before it. The pipe is drained only
// once the program is stuck in that last write: no trace line can find
// room before, and the drain lets the rest out.
TEST(Output, AFailedRunTellsItsDroppedTraceLinesBeforeItsErrorLine) {
  struct row {
    words sim;
    words args;  // after -port
    std::string err;
    std::string coils;
  };
  const row rows[] = {
      {{"-coils", "0x05", "-fault", "silent"},
       {"status", "-timeout", "100ms", "-trace"},
       support::noAnswer,
       "05"},
      // About a hundred lines, and the restore's report line before the error.
      {{"-coils", "0x05", "-fault", "stuck@14:1", "-stuck-relays", "3"},
       {"sequence", "-confirm", "-cycles", "1", "-step-delay", "200ms", "-trace"},
       "cycle 1 turn relay 3 ON: verification failed: relay 3 on=false, want true",
       "05"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    simulator sim = startSimulator(c.sim);
    support::stalledPipe full;
    support::makeFullPipe(full);
    ASSERT_GE(full.writeEnd, 0);
    words args = c.args;
    args.insert(args.begin() + 1, {"-port", sim.link});
    support::runningProgram tool = support::startVandrik(args, {.errorTo = full.writeEnd});
    // The program's copy is the only writer left: the drain ends when it does.
    close(full.writeEnd);
    full.writeEnd = -1;
    ASSERT_TRUE(waitUntilBlockedInPipeWrite(tool.pid, 30s));
    std::string err = drain(full.readEnd, 20s);
    const processResult r = support::finish(tool, 20s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    // What the test filled the pipe with, then the program's lines.
    err.erase(0, err.find_first_not_of('x'));
    static const std::regex told(
        "trace +[0-9]+\\.[0-9]{3} ms dropped [0-9]+ lines: no room on the trace's output\n");
    const size_t errorLine = err.find("vandrik: ");
    ASSERT_NE(errorLine, std::string::npos) << err;
    EXPECT_TRUE(std::regex_match(err.substr(0, errorLine), told)) << err;
    EXPECT_EQ(err.substr(errorLine), "vandrik: " + c.err + "\n");
    EXPECT_EQ(sim.stop(), c.coils);
  }
}

// A standard output whose reader is alive but does not read: a pipe of two
// pages, the first one filled. The line of the originals still has room
// (poll sees the free page) and takes the second page; a later one does
// not, and poll sees no room from then on.
struct stalledReport {
  os::uniqueFd readEnd, writeEnd;
  std::string filler = std::string(4096, 'x');
  int size = 8192;  // the pipe's
};

// What the program wrote after the filler.
std::string written(const stalledReport& pipe, const std::string& text) {
  EXPECT_TRUE(text.starts_with(pipe.filler)) << "the filler is gone";
  return text.substr(std::min(pipe.filler.size(), text.size()));
}

void stall(stalledReport& pipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pipe.readEnd.reset(fds[0]);
  pipe.writeEnd.reset(fds[1]);
  ASSERT_EQ(fcntl(pipe.writeEnd.fd, F_SETPIPE_SZ, pipe.size), pipe.size);
  ASSERT_EQ(write(pipe.writeEnd.fd, pipe.filler.data(), pipe.filler.size()),
            static_cast<ssize_t>(pipe.filler.size()));
}

// Sends `sig` every 50 ms until the program has ended, at most `limit`;
// true if it did. The program is left for finish() to collect.
bool signalUntilEnded(const support::runningProgram& tool, int sig,
                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == tool.pid) {
      return true;
    }
    support::signalProgram(tool, sig);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const std::string original05 = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF";

// A report line that finds no room must not keep a cancellation from the
// restore: the signal abandons it, the relays are put back, and the run
// ends, the pipe never drained. Any line that had no room is lost whole.
// The signal is ignored when the run starts (a background job's), so that
// it can be sent again and again until the run ends: before the run is
// armed it is discarded, while armed it cancels, and during the restore
// it is ignored once more.
TEST(Output, AStalledReportReaderKeepsNoSignalFromTheRestore) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    simulator sim = startSimulator({"-coils", "0x05"});
    stalledReport out;
    stall(out);
    support::runningProgram tool = support::startVandrik(
        {"sequence", "-port", sim.link, "-confirm", "-cycles", "1", "-step-delay", "200ms"},
        {.ignoredSignals = {sig}, .outputTo = out.writeEnd.fd});
    out.writeEnd.reset();  // the program holds the only write end
    ASSERT_TRUE(sim.waitForRequest(1, 20s));
    EXPECT_TRUE(signalUntilEnded(tool, sig, 20s)) << "still held by its report line";
    const processResult r = support::finish(tool, 5s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), "05");
    EXPECT_EQ(written(out, drain(out.readEnd.fd, 5s)), "original: " + original05 + "\n");
  }
}

// A signal ends the run, and the process, at once however early it comes
// and whatever the reader does, in both forms: stalled at the first line,
// the run is already armed, and nothing is switched but the restore's
// writes of the states found; after the cancellation a line that finds no
// room at once is lost, the error object of -json the last of them. The
// reader: a pipe with room for the first line only, a pipe with no room at
// all, one of a page with 60 bytes free (a line may still fit, but poll
// sees no room), a terminal stopped with Ctrl-S. The signal is ignored when the run
// starts, as above, so that it can be sent until the run ends.
TEST(Output, AStoppedRunWaitsForNoReader) {
  enum class reader { firstLineOnly, full, sixtyBytesFree, stoppedTerminal };
  struct row {
    reader to;
    bool json;
    int sig;
    std::string out;  // what the reader gets (after the filler); none on a terminal
  };
  const std::string originalText = "original: " + original05 + "\n";
  const std::string originalJson = "{\"event\":\"original\",\"relays\":[true,false,true,false]}\n";
  const row rows[] = {
      {reader::firstLineOnly, false, SIGINT, originalText},
      {reader::firstLineOnly, true, SIGINT, originalJson},
      {reader::firstLineOnly, true, SIGTERM, originalJson},
      {reader::full, false, SIGINT, ""},
      {reader::full, true, SIGTERM, ""},
      {reader::sixtyBytesFree, false, SIGTERM, ""},
      {reader::sixtyBytesFree, true, SIGINT, ""},
      {reader::stoppedTerminal, false, SIGTERM, ""},
      {reader::stoppedTerminal, true, SIGINT, ""},
  };
  // The read of the originals, then the restore's writes, each with its
  // read-back: no switch of the run itself.
  std::vector<std::string> requests = {support::readCoils};
  for (int relay = 1; relay <= 4; ++relay) {
    requests.push_back(support::writeCoil(relay, relay % 2 == 1));
    requests.push_back(support::readCoils);
  }
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("reader {} json {} {}", static_cast<int>(c.to), c.json,
                             strsignal(c.sig)));
    simulator sim = startSimulator({"-coils", "0x05"});
    stalledReport first;
    support::stalledPipe full;
    support::pty terminal;
    os::uniqueFd stopped;
    int outputTo = -1;
    switch (c.to) {
      case reader::firstLineOnly:
      case reader::sixtyBytesFree:
        if (c.to == reader::sixtyBytesFree) {
          first.filler = std::string(4096 - 60, 'x');
          first.size = 4096;
        }
        stall(first);
        outputTo = first.writeEnd.fd;
        break;
      case reader::full:
        support::makeFullPipe(full);
        ASSERT_GE(full.writeEnd, 0);
        outputTo = full.writeEnd;
        break;
      case reader::stoppedTerminal:
        ASSERT_FALSE(terminal.slavePath.empty());
        stopped.reset(open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_GE(stopped.fd, 0);
        ASSERT_EQ(tcflow(stopped.fd, TCOOFF), 0);
        outputTo = stopped.fd;
        break;
    }
    words args = {"sequence", "-port", sim.link, "-confirm", "-cycles", "1", "-step-delay", "200ms"};
    if (c.json) args.push_back("-json");
    support::runningProgram tool =
        support::startVandrik(args, {.ignoredSignals = {c.sig}, .outputTo = outputTo});
    // The program holds the only write end of a pipe: the drain ends with it.
    first.writeEnd.reset();
    if (full.writeEnd >= 0) close(full.writeEnd);
    full.writeEnd = -1;
    ASSERT_TRUE(sim.waitForRequest(1, 20s));
    EXPECT_TRUE(signalUntilEnded(tool, c.sig, 20s)) << "still held by its report";
    const processResult r = support::finish(tool, 5s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), "05");
    EXPECT_EQ(sim.received(), requests);
    if (c.to == reader::firstLineOnly || c.to == reader::sixtyBytesFree) {
      EXPECT_EQ(written(first, drain(first.readEnd.fd, 5s)), c.out);
    } else if (c.to == reader::full) {
      std::string got = drain(full.readEnd, 5s);
      got.erase(0, got.find_first_not_of('x'));
      EXPECT_EQ(got, c.out);
    }
  }
}

// Without a signal a reader that does not keep up only slows the run:
// every line is written once there is room, whenever the reader comes
// back.
TEST(Output, AStalledReportReaderWithoutASignalGetsTheWholeReport) {
  simulator sim = startSimulator({"-coils", "0x05"});
  stalledReport out;
  stall(out);
  support::runningProgram tool = support::startVandrik(
      {"sequence", "-port", sim.link, "-confirm", "-cycles", "1", "-step-delay", "200ms"},
      {.outputTo = out.writeEnd.fd});
  out.writeEnd.reset();
  ASSERT_TRUE(sim.waitForRequest(1, 20s));
  std::this_thread::sleep_for(300ms);  // the reader is away for a while
  EXPECT_EQ(written(out, drain(out.readEnd.fd, 30s)), support::sequenceReport(original05, 1));
  const processResult r = support::finish(tool, 5s);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(sim.stop(), "05");
}

}  // namespace
}  // namespace vandrik

// -trace end to end: the built program's trace of known exchanges with the
// simulator, read line by line. Times vary from run to run: they are
// checked to parse and never to go back, and the "after" times of reads
// and timeouts are replaced by T before the lines are compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/sim.h"
#include "vandrik/run.h"

namespace vandrik {
namespace {

using support::processResult;
using support::readCoils;
using support::runVandrik;
using support::simulator;
using support::startSimulator;
using support::withCRC;
using lines = std::vector<std::string>;

struct trace {
  lines events;  // the event texts, "after T ms" for every measured time
  lines others;  // the lines of standard error that are not trace lines
};

lines split(const std::string& text) {
  lines out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "an unfinished line: " << text.substr(start);
  return out;
}

// Standard error taken apart. Every line that starts with "trace" must be
// a whole trace line, and their times must never decrease.
trace traceOf(const std::string& err) {
  static const std::regex line(R"(^trace +([0-9]+\.[0-9]{3}) ms (.+)$)");
  static const std::regex after(R"(after [0-9]+\.[0-9]{3} ms)");
  trace out;
  double last = 0;
  for (const std::string& l : split(err)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      EXPECT_FALSE(l.starts_with("trace")) << "a malformed trace line: " << l;
      out.others.push_back(l);
      continue;
    }
    const double at = std::stod(m[1]);
    EXPECT_GE(at, last) << "time went back at: " << l;
    last = at;
    out.events.push_back(std::regex_replace(m[2].str(), after, "after T ms"));
  }
  return out;
}

// The reads of one reply joined: a pty may hand a reply over in pieces.
lines joinReads(const lines& events) {
  static const std::regex read(R"(^read ([0-9a-f]+) after T ms$)");
  lines out;
  bool reading = false;
  for (const std::string& e : events) {
    std::smatch m;
    if (std::regex_match(e, m, read)) {
      if (reading) {
        out.back().insert(out.back().size() - std::string(" after T ms").size(), m[1].str());
      } else {
        out.push_back(e);
      }
      reading = true;
      continue;
    }
    reading = false;
    out.push_back(e);
  }
  return out;
}

processResult run(const simulator& sim, const std::string& command, lines flags) {
  lines args = {command, "-port", sim.link};
  args.insert(args.end(), flags.begin(), flags.end());
  return runVandrik(args);
}

// The events of one attempt: open, clear sequence and settle pause on a
// retry, the request, what came back, close.
lines attempt(const std::string& port, int baud, bool clear, const std::string& request,
              const lines& answer) {
  lines out = {"open " + port + " " + std::to_string(baud) + " baud 8N1"};
  if (clear) {
    out.push_back("write parser-clear sequence 0d0a0d0a0d0a0d0a");
    out.push_back("pause settle 25 ms");
  }
  out.push_back("write request " + request);
  out.insert(out.end(), answer.begin(), answer.end());
  out.push_back("close " + port);
  return out;
}

lines operator+(lines a, const lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string nothing = "timeout after T ms with 0/3 bytes";

TEST(TraceRun, TimeoutsShowWhatHadArrived) {
  struct row {
    lines sim;
    lines answer;  // of each attempt, reads joined
    std::string error;
  };
  const row rows[] = {
      // A silent module: nothing at all, twice.
      {{"-fault", "silent"}, {nothing}, support::noAnswer},
      // A header and no more: the error counts the bytes of the rest, the
      // trace shows all that came.
      {{"-fault", "respond", "-response", "010101"},
       {"read 010101 after T ms", "timeout after T ms with 3/6 bytes: 010101"},
       "normal attempt: timeout after reading 0/3 bytes; "
       "Diustou clear retry: timeout after reading 0/3 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.sim));
    simulator sim = startSimulator(r.sim);
    // Long enough for a reply to arrive on a busy machine.
    const processResult p = run(sim, "status", {"-timeout", "1s", "-trace"});
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.exitCode, 1);
    const trace t = traceOf(p.err);
    EXPECT_EQ(joinReads(t.events), attempt(sim.link, 9600, false, readCoils, r.answer) +
                                       attempt(sim.link, 9600, true, readCoils, r.answer))
        << p.err;
    EXPECT_EQ(t.others, lines{"vandrik: " + r.error});
    EXPECT_TRUE(p.err.ends_with("vandrik: " + r.error + "\n")) << "the error line comes last";
  }
}

TEST(TraceRun, AClearRetryThatSucceeds) {
  // The first request goes unanswered, the retried one is answered.
  simulator sim = startSimulator({"-coils", "0x05", "-fault", "silent@1:1"});
  const processResult p = run(sim, "status", {"-timeout", "1s", "-trace"});
  EXPECT_EQ(p.out, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(p.exitCode, 0);
  const std::string reply = withCRC("01010105");
  const trace t = traceOf(p.err);
  EXPECT_EQ(joinReads(t.events),
            attempt(sim.link, 9600, false, readCoils, {nothing}) +
                attempt(sim.link, 9600, true, readCoils, {"read " + reply + " after T ms"}))
      << p.err;
  EXPECT_EQ(t.others, lines{});
  // Side by side with the simulator's transcript: the same frames.
  EXPECT_EQ(sim.transcript(),
            (lines{"rx 1 " + readCoils + " fault=silent", "rx-clear 0d0a0d0a0d0a0d0a",
                   "rx 2 " + readCoils, "tx " + reply}));
}

TEST(TraceRun, AProbeAcrossTwoRates) {
  simulator sim = startSimulator({"-baud", "38400", "-coils", "0x05"});
  const processResult p = run(sim, "probe", {"-timeout", "1s", "-trace"});
  EXPECT_EQ(p.out, "baud=9600 no_response status_error=" + support::noAnswer +
                       " discovery_error=timeout after reading 0/7 bytes\n"
                       "detected: port=" + sim.link + " baud=38400 address=1\n"
                       "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(p.exitCode, 0);
  const std::string& port = sim.link;
  const lines discovery = {"open " + port + " 9600 baud 8N1",
                           "write parser-clear sequence 0d0a0d0a0d0a0d0a",
                           "pause settle 25 ms",
                           "write Diustou query 00030000000185db",
                           "timeout after T ms with 0/7 bytes",
                           "close " + port};
  const trace t = traceOf(p.err);
  EXPECT_EQ(joinReads(t.events),
            lines{"probe 9600 baud"} + attempt(port, 9600, false, readCoils, {nothing}) +
                attempt(port, 9600, true, readCoils, {nothing}) + discovery +
                lines{"probe 38400 baud"} +
                attempt(port, 38400, false, readCoils,
                        {"read " + withCRC("01010105") + " after T ms"}))
      << p.err;
  EXPECT_EQ(t.others, lines{});
}

TEST(TraceRun, TheOpenShowsTheRateTheLineTook) {
  for (const std::string baud : {"115200", "12345"}) {
    SCOPED_TRACE(baud + " baud");
    if (baud == "12345") {
      if (const std::string why = support::noCustomRates(); !why.empty()) GTEST_SKIP() << why;
    }
    simulator sim = startSimulator({"-baud", baud});
    const processResult p = run(sim, "status", {"-baud", baud, "-timeout", "1s", "-trace"});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    const trace t = traceOf(p.err);
    ASSERT_FALSE(t.events.empty()) << p.err;
    EXPECT_EQ(t.events.front(), "open " + sim.link + " " + baud + " baud 8N1");
  }
}

TEST(TraceRun, WritesAndPausesOfTheSwitchingCommands) {
  simulator sim = startSimulator({"-coils", "0x00"});
  const std::string on = support::writeCoil(1, true), off = support::writeCoil(1, false);

  // set-temporary: read, write and read back, hold, write back and read back.
  processResult p = run(sim, "set-temporary",
                        {"-relay", "1", "-on", "-restore-after", "1s", "-confirm", "-trace"});
  EXPECT_EQ(p.exitCode, 0) << p.err;
  lines requests, order;
  for (const std::string& e : traceOf(p.err).events) {
    if (e.starts_with("write request ")) requests.push_back(e.substr(14));
    if (e.starts_with("pause ") || e.starts_with("write request ")) order.push_back(e);
  }
  EXPECT_EQ(requests, (lines{readCoils, on, readCoils, off, readCoils})) << p.err;
  EXPECT_EQ(order, (lines{"write request " + readCoils, "write request " + on,
                           "write request " + readCoils, "pause hold 1000 ms",
                           "write request " + off, "write request " + readCoils}))
      << p.err;

  // sequence: a step pause after the normalisation and after each of the
  // eight switches of one cycle, none between the four normalising writes.
  p = run(sim, "sequence", {"-cycles", "1", "-step-delay", "200ms", "-confirm", "-trace"});
  EXPECT_EQ(p.exitCode, 0) << p.err;
  std::string shape;  // w: a coil write, p: a step pause
  for (const std::string& e : traceOf(p.err).events) {
    if (e.starts_with("write request 0105")) shape += 'w';
    if (e == "pause step 200 ms") shape += 'p';
  }
  EXPECT_EQ(shape, "wwwwp" "wpwpwpwp" "wpwpwpwp" "wwww") << p.err;
  EXPECT_EQ(sim.stop(), "00");
}

// A reader of the trace that stops reading must not hold up the exchanges
// the trace describes: the lines it has no room for are dropped, and each
// exchange goes out once and ends well within its timeout.
TEST(TraceRun, AReaderThatStopsReadingHoldsUpNoExchange) {
  simulator sim = startSimulator({"-coils", "0x05"});
  support::stalledPipe stderrPipe;
  support::makeFullPipe(stderrPipe);
  ASSERT_GE(stderrPipe.writeEnd, 0);
  support::runningProgram tool = support::startVandrik(
      {"set", "-port", sim.link, "-relay", "2", "-on", "-confirm", "-trace"},
      {.errorTo = stderrPipe.writeEnd});
  const processResult r = support::finish(tool, std::chrono::seconds(20));
  EXPECT_EQ(r.signal, 0) << "held up by its trace, and killed";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "relay_2: on=true verified\n");
  EXPECT_EQ(sim.received(), (lines{support::writeCoil(2, true), readCoils}))
      << "every request goes out once";
}

// Lines dropped at the end of a run are told as it ends. In this process:
// standard error is a full pipe until the report line, written after the
// last trace line, empties it.
TEST(TraceRun, LinesDroppedAtTheEndAreToldAsTheRunEnds) {
  simulator sim = startSimulator({"-coils", "0x05"});
  support::stalledPipe full;
  support::makeFullPipe(full);
  ASSERT_GE(full.readEnd, 0);
  cookie_io_functions_t drainOnWrite{};
  drainOnWrite.write = [](void* cookie, const char*, size_t size) -> ssize_t {
    char buffer[4096];
    while (::read(*static_cast<int*>(cookie), buffer, sizeof buffer) > 0) {
    }
    return static_cast<ssize_t>(size);
  };
  std::FILE* report = fopencookie(&full.readEnd, "w", drainOnWrite);
  ASSERT_NE(report, nullptr);
  std::setvbuf(report, nullptr, _IONBF, 0);
  const int savedError = dup(STDERR_FILENO);
  ASSERT_GE(savedError, 0);
  ASSERT_EQ(dup2(full.writeEnd, STDERR_FILENO), STDERR_FILENO);
  const error err = vandrik::run({"status", "-port", sim.link, "-trace"}, report);
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  std::fclose(report);
  EXPECT_FALSE(err) << err.message();

  std::string told;
  char buffer[4096];
  for (ssize_t n; (n = ::read(full.readEnd, buffer, sizeof buffer)) > 0;) told.append(buffer, n);
  const trace t = traceOf(told);
  ASSERT_EQ(t.events.size(), 1u) << told;
  EXPECT_TRUE(std::regex_match(t.events[0],
                               std::regex("dropped [0-9]+ lines: no room on the trace's output")))
      << told;
}

TEST(TraceRun, WithoutTheFlagNothingChanges) {
  struct row {
    lines sim;
    lines args;  // after -port
    std::string out, err;
    int exitCode;
  };
  const row rows[] = {
      {{"-fault", "silent"}, {"status", "-timeout", "100ms"}, "", "vandrik: " + support::noAnswer + "\n", 1},
      {{"-coils", "0x05"}, {"status"}, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n", "", 0},
      {{"-coils", "0x05"}, {"set", "-relay", "2", "-confirm"}, "relay_2: on=false verified\n", "", 0},
      {{"-fault", "bad-echo"}, {"set", "-relay", "2", "-on", "-confirm"}, "",
       "vandrik: write response does not echo request: got " + withCRC("010500010000") +
           " want " + support::writeCoil(2, true) + "\n",
       1},
      {{"-fault", "silent"}, {"probe", "-timeout", "50ms", "-address", "0"}, "",
       "vandrik: invalid probe arguments\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    simulator sim = startSimulator(r.sim);
    lines args = {r.args.front(), "-port", sim.link};
    args.insert(args.end(), r.args.begin() + 1, r.args.end());
    const processResult plain = runVandrik(args);
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(plain.err, r.err);
    EXPECT_EQ(plain.exitCode, r.exitCode);

    args.push_back("-trace");
    const processResult traced = runVandrik(args);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.exitCode, plain.exitCode);
    const trace t = traceOf(traced.err);
    EXPECT_EQ(t.others, split(plain.err));
    if (!plain.err.empty()) {
      EXPECT_TRUE(traced.err.ends_with(plain.err)) << traced.err;
    }
  }
}

}  // namespace
}  // namespace vandrik

// A malformed peer: the built program against the simulator's chaos fault,
// a few hundred seeded runs. Whatever the peer sends (random bytes and
// lengths, frames cut short, a hang-up mid-frame, replies late or in
// pieces), each run ends with exit 0 and its report line, or exit 1 and one
// message line; never by a signal, never past its deadlines, and never
// leaving the line held exclusively.
//
// A simulator serves runs until it hangs up (its transcript shows
// chaos=hangup) or has served a batch; the next seed takes over. The seeds
// are fixed, so a failure names the seed and run that reproduce it. Which
// draws a run meets, and so its ending, still follows the timing: a late
// reply lands in the next attempt or is flushed, and the request numbers
// of later runs follow. So the runs that must succeed, fail and hang up are
// made on purpose: each on a fresh simulator, with a seed whose draws (the
// simulator's own, computed here) bring that ending whatever the timing,
// and a timeout that only stops a hang.
#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "support/frames.h"
#include "support/process.h"
#include "support/sanitized.h"
#include "support/sim.h"
#include "vandrik-sim/react.h"
#include "vandrik-sim/settings.h"
#include "vandrik/modbus/frame.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;

// A sanitized tool starts many times slower, and so does one under an
// emulator (a cross build's, run by its launcher): fewer runs keep the
// preset's time near that of the others, and far inside the test's bound
// on a busy machine.
using support::sanitized;
bool slowTool() { return sanitized || support::vandrikCommand().size() > 1; }

constexpr int runsPerSimulator = 25;
// Far above the worst case of a run (two transactions of two attempts at
// -timeout 50ms); only a run that hangs meets it.
constexpr auto runLimit = 10s;
// The seeded runs' timeout: below -chaos-delay, so that late replies come
// after the tool has given up on them.
const std::string seededTimeout = "50ms";
// The made runs' timeout: far above anything their draws take (at most
// -chaos-delay, and its tenth between pieces), so it only stops a hang.
const std::string madeTimeout = "5s";

// The simulator's flags for a seed. Two requests in five are answered
// cleanly: a set needs two good transactions, and against the draws alone
// (about one in five usable) it would hardly ever get through.
std::vector<std::string> chaosFlags(uint64_t seed) {
  return {"-fault", "chaos", "-seed", std::to_string(seed), "-chaos-delay", "100ms",
          "-chaos-clean", "40"};
}

bool hungUp(const simulator& sim) {
  for (const std::string& line : sim.transcript()) {
    if (line.find(" chaos=hangup") != std::string::npos) return true;
  }
  return false;
}

// Why the line is not free for the next user, or "" when it is: opened as
// the next user would be, one whom exclusive use binds (asking for the
// TIOCEXCL flag would not do under qemu-user, which knows no TIOCGEXCL).
std::string lockTrouble(const std::string& link) {
  return support::unprivileged([&] {
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return std::string();
    }
    if (errno == EBUSY) return std::string("the line is still held exclusively");
    return fmt::format("open {}: {}", link, std::strerror(errno));
  });
}

struct chaosCommand {
  std::function<std::vector<std::string>(int run)> flags;  // after -port and -timeout
  std::function<bool(int run, const std::string& out)> reportFits;
  // The requests of a run that meets no trouble, in order.
  std::function<std::vector<modbus::frame>(int run)> requests;
};

struct runEnding {
  bool succeeded = false;
  bool hungUp = false;
};

// One run of the tool against `sim`, held to the contract above.
runEnding runOnce(const chaosCommand& command, int run, const simulator& sim,
                  const std::string& timeout) {
  static const std::regex oneMessageLine("vandrik: [^\n]+\n");
  std::vector<std::string> args = {"-port", sim.link, "-timeout", timeout};
  const std::vector<std::string> flags = command.flags(run);
  args.insert(args.begin(), flags.begin(), flags.end());
  SCOPED_TRACE(fmt::format("vandrik {}", fmt::join(args, " ")));

  const processResult r = runVandrik(args, runLimit);
  EXPECT_EQ(r.signal, 0) << "ended by a signal (SIGKILL: it outlived the bound of a run)";
  if (r.exitCode == 0) {
    EXPECT_TRUE(command.reportFits(run, r.out)) << r.out;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, oneMessageLine)) << r.err;
  }

  // A hang-up ends the simulator and its line; else the line must be free.
  // The simulator may take a request after the tool has given up on it,
  // so a line that cannot be asked is given a moment to show a hang-up.
  if (!hungUp(sim)) {
    const std::string trouble = lockTrouble(sim.link);
    for (auto end = std::chrono::steady_clock::now() + 5s;
         !trouble.empty() && !hungUp(sim) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    if (!hungUp(sim)) {
      EXPECT_EQ(trouble, "");
    }
  }
  return {r.exitCode == 0, hungUp(sim)};
}

// What a fresh simulator with these flags draws for each request in turn:
// the text after "chaos=" in its transcript, such as "correct,delay=812us".
std::vector<std::string> drawsOf(const std::vector<std::string>& flags,
                                 const std::vector<modbus::frame>& requests) {
  std::vector<std::string> args = {"-link", "unused"};
  args.insert(args.end(), flags.begin(), flags.end());
  sim::commandLine cl;
  EXPECT_FALSE(sim::parseCommandLine(args, cl));
  sim::moduleState state;
  state.coils = cl.s.coils;
  std::vector<std::string> draws;
  for (const modbus::frame& request : requests) {
    const sim::reaction r = sim::react(cl.s, state, {sim::rxKind::frame, request}, cl.s.baud);
    const size_t at = r.note.find(" chaos=");
    draws.push_back(at == std::string::npos ? "" : r.note.substr(at + 7));
  }
  return draws;
}

std::string drawName(const std::string& draw) { return draw.substr(0, draw.find(',')); }

// A reply the tool takes whatever the timing, given time enough: the right
// one, late or in pieces, or with bytes after it that come in the same
// write, so that the next attempt's flush finds them all.
bool usable(const std::string& draw) {
  const std::string name = drawName(draw);
  if (name == "clean" || name == "correct") return true;
  return name == "trailing" && draw.find(",pieces=") == std::string::npos;
}

struct madeRun {
  std::string ending;  // for the trace
  // The requests whose draws decide the ending, from the run's requests.
  std::function<std::vector<modbus::frame>(const std::vector<modbus::frame>&)> deciding;
  std::function<bool(const std::vector<std::string>& draws)> fits;
  bool succeeds;
  bool hangsUp;
};

// The three endings, each on a fresh simulator whose seed brings it.
void runMadeEndings(const chaosCommand& command, int run) {
  const madeRun made[] = {
      // Every request answered usably, one at least not cleanly: it succeeds.
      {"success",
       [](const std::vector<modbus::frame>& all) { return all; },
       [](const std::vector<std::string>& draws) {
         return std::all_of(draws.begin(), draws.end(), usable) &&
                std::any_of(draws.begin(), draws.end(),
                            [](const std::string& d) { return d != "clean"; });
       },
       true, false},
      // The first request and its retry refused: it fails.
      {"failure",
       [](const std::vector<modbus::frame>& all) {
         return std::vector<modbus::frame>{all.front(), all.front()};
       },
       [](const std::vector<std::string>& draws) {
         return std::all_of(draws.begin(), draws.end(),
                            [](const std::string& d) { return drawName(d) == "exception"; });
       },
       false, false},
      // A hang-up in the first reply: it hangs up, and so fails.
      {"hang-up",
       [](const std::vector<modbus::frame>& all) {
         return std::vector<modbus::frame>{all.front()};
       },
       [](const std::vector<std::string>& draws) { return drawName(draws.front()) == "hangup"; },
       false, true},
  };
  const std::vector<modbus::frame> requests = command.requests(run);
  for (const madeRun& m : made) {
    uint64_t seed = 1;
    for (; seed <= 100000 && !m.fits(drawsOf(chaosFlags(seed), m.deciding(requests))); ++seed) {
    }
    const std::vector<std::string> draws = drawsOf(chaosFlags(seed), m.deciding(requests));
    ASSERT_TRUE(m.fits(draws)) << "no seed up to 100000 brings a " << m.ending;
    SCOPED_TRACE(fmt::format("made {}: -seed {}, draws {}", m.ending, seed, fmt::join(draws, " ")));

    const simulator sim = startSimulator(chaosFlags(seed));
    const runEnding e = runOnce(command, run, sim, madeTimeout);
    EXPECT_EQ(e.succeeded, m.succeeds);
    EXPECT_EQ(e.hungUp, m.hangsUp);
  }
}

void runAgainstChaos(const chaosCommand& command, int runs, uint64_t firstSeed) {
  runMadeEndings(command, 1);  // for set: relay 2 ON, which the module does not start with
  if (::testing::Test::HasFailure()) return;

  simulator sim;
  uint64_t seed = firstSeed - 1;
  int served = 0;
  int succeeded = 0, failed = 0, hangUps = 0;
  for (int run = 0; run < runs; ++run) {
    if (sim.link.empty() || served == runsPerSimulator) {
      sim = startSimulator(chaosFlags(++seed));
      served = 0;
    }
    ++served;
    SCOPED_TRACE(fmt::format("-seed {}, run {} of that simulator", seed, served));
    const runEnding e = runOnce(command, run, sim, seededTimeout);
    ++(e.succeeded ? succeeded : failed);
    if (e.hungUp) {
      sim = simulator{};
      ++hangUps;
    }
    if (::testing::Test::HasFailure()) return;  // the trace above names the run
  }
  std::printf("%d seeded runs: %d succeeded, %d failed, %d hang-ups\n", runs, succeeded, failed,
              hangUps);
}

constexpr uint8_t unit = 1;

TEST(ChaoticPeer, Status) {
  const std::regex stateLine(
      "relay_1=(ON|OFF) relay_2=(ON|OFF) relay_3=(ON|OFF) relay_4=(ON|OFF)\n");
  const chaosCommand status{
      [](int) { return std::vector<std::string>{"status"}; },
      [&](int, const std::string& out) { return std::regex_match(out, stateLine); },
      [](int) { return std::vector<modbus::frame>{support::rtuFrame(modbus::requestReadCoils(unit, 4))}; },
  };
  runAgainstChaos(status, slowTool() ? 60 : 200, 1);
}

TEST(ChaoticPeer, SetWithConfirm) {
  const auto relay = [](int run) { return 1 + run % 4; };
  const auto on = [](int run) { return run % 3 != 0; };
  const chaosCommand set{
      [&](int run) {
        return std::vector<std::string>{"set", "-relay", std::to_string(relay(run)),
                                        fmt::format("-on={}", on(run)), "-confirm"};
      },
      [&](int run, const std::string& out) {
        return out == fmt::format("relay_{}: on={} verified\n", relay(run), on(run));
      },
      // The write, then the read-back.
      [&](int run) {
        return std::vector<modbus::frame>{
            support::rtuFrame(
                modbus::requestWriteCoil(unit, static_cast<uint16_t>(relay(run) - 1), on(run))),
            support::rtuFrame(modbus::requestReadCoils(unit, 4))};
      },
  };
  runAgainstChaos(set, slowTool() ? 40 : 120, 1001);
}

}  // namespace
}  // namespace vandrik

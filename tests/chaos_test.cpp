// A malformed peer: the built program against the simulator's chaos fault,
// a few hundred seeded runs. Whatever the peer sends (random bytes and
// lengths, frames cut short, a hang-up mid-frame, replies late or in
// pieces), each run ends with exit 0 and its report line, or exit 1 and one
// message line; never by a signal, never past its deadlines, and never
// leaving the line held exclusively.
//
// A simulator serves runs until it hangs up (its transcript shows
// chaos=hangup) or has served a batch; the next seed takes over. The seeds
// are fixed, so a failure names the seed and run that reproduce it.
#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "support/process.h"
#include "support/sim.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using testing::processResult;
using testing::runVandrik;
using testing::simulator;
using testing::startSimulator;

// A sanitized tool starts many times slower: fewer runs keep the preset's
// time near that of the others.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

constexpr int runsPerSimulator = 25;
// Far above the worst case of a run (two transactions of two attempts at
// -timeout 50ms); only a run that hangs meets it.
constexpr auto runLimit = 10s;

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
  return testing::unprivileged([&] {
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
};

void runAgainstChaos(const chaosCommand& command, int runs, uint64_t firstSeed) {
  const std::regex oneMessageLine("vandrik: [^\n]+\n");
  simulator sim;
  uint64_t seed = firstSeed - 1;
  int served = 0;
  // Both endings and the hang-up must come up, or the runs proved little.
  int succeeded = 0, failed = 0, hangUps = 0;
  for (int run = 0; run < runs; ++run) {
    if (sim.link.empty() || served == runsPerSimulator) {
      sim = startSimulator({"-fault", "chaos", "-seed", std::to_string(++seed), "-chaos-delay",
                            "100ms"});
      ASSERT_FALSE(sim.link.empty());
      served = 0;
    }
    ++served;
    std::vector<std::string> args = {"-port", sim.link, "-timeout", "50ms"};
    const std::vector<std::string> flags = command.flags(run);
    args.insert(args.begin(), flags.begin(), flags.end());
    SCOPED_TRACE(fmt::format("-seed {}, run {} of that simulator: vandrik {}", seed, served,
                             fmt::join(args, " ")));

    const processResult r = runVandrik(args, runLimit);
    EXPECT_EQ(r.signal, 0) << "ended by a signal (SIGKILL: it outlived the bound of a run)";
    ++(r.exitCode == 0 ? succeeded : failed);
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
    if (hungUp(sim)) {
      sim = simulator{};
      ++hangUps;
    }
    if (::testing::Test::HasFailure()) return;  // the trace above names the run
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(hangUps, 0);
  std::printf("%d runs: %d succeeded, %d failed, %d hang-ups\n", runs, succeeded, failed, hangUps);
}

TEST(ChaoticPeer, Status) {
  const std::regex stateLine(
      "relay_1=(ON|OFF) relay_2=(ON|OFF) relay_3=(ON|OFF) relay_4=(ON|OFF)\n");
  const chaosCommand status{
      [](int) { return std::vector<std::string>{"status"}; },
      [&](int, const std::string& out) { return std::regex_match(out, stateLine); },
  };
  runAgainstChaos(status, sanitized ? 60 : 200, 1);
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
  };
  runAgainstChaos(set, sanitized ? 40 : 120, 1001);
}

}  // namespace
}  // namespace vandrik

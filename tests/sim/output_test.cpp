// The report and the trace when their readers do not keep up: standard
// output that fails (a full disk) or stalls (a pipe nobody drains), and a
// standard error that has no room for the trace.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/frames.h"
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

}  // namespace
}  // namespace vandrik

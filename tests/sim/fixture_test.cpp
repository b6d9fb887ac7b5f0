// The fixture that starts the programs at the other end of a line: a start
// that fails is a failed test, which the test's own code never sees go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/child.h"
#include "support/process.h"
#include "support/sim.h"
#include "support/startfailure.h"

namespace vandrik {
namespace {

using support::startSimulator;

TEST(Fixture, AStartThatFailsFailsTheTestAndEndsIt) {
  struct row {
    std::string what;
    std::function<void()> start;
    std::string report;  // in the failure, with the program's own words
  };
  const row rows[] = {
      {"an unknown flag", [] { startSimulator({"-no-such-flag"}); },
       "vandrik-sim exited with status 2 before its link appeared\n"
       "vandrik-sim: flag provided but not defined: -no-such-flag\n"},
      {"a value refused", [] { startSimulator({"-baud", "x"}); },
       "vandrik-sim: invalid value \"x\" for flag -baud: parse error\n"},
      {"a program that is not there",
       [] {
         support::startChild({"vandrik-sim", "/nonexistent/vandrik-sim", "ttyV0"}, {});
       },
       "cannot start vandrik-sim: exec /nonexistent/vandrik-sim: No such file or directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    support::expectStartFailsAndEnds(r.start, r.report);
  }
}

// A simulator that starts is returned with its link: callers need no check.
TEST(Fixture, AStartedSimulatorHasItsLink) {
  const support::simulator sim = startSimulator();
  EXPECT_FALSE(sim.link.empty());
  EXPECT_TRUE(std::filesystem::exists(sim.link)) << sim.link;
}

}  // namespace
}  // namespace vandrik

// A check on the fixture itself: a program that does not start fails the
// test that started it, with the program's own words, and ends that test.
//
//   expectStartFailsAndEnds([] { startSimulator({"-no-such-flag"}); },
//                           "flag provided but not defined: -no-such-flag");
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/child.h"

namespace vandrik::support {

// Runs `start`, which must fail to start a program: exactly one failure is
// reported, containing `report`, and startFailed comes out of it, so that
// nothing after the start in a test body runs (GoogleTest reports the
// exception as a failure of that test).
inline void expectStartFailsAndEnds(const std::function<void()>& start, const std::string& report) {
  bool thrown = false;
  bool wentOn = false;
  const auto attempt = [&] {
    try {
      start();
      wentOn = true;
    } catch (const startFailed&) {
      thrown = true;
    }
  };
  EXPECT_NONFATAL_FAILURE(attempt(), report);
  EXPECT_TRUE(thrown) << "a failed start must end the test by throwing startFailed";
  EXPECT_FALSE(wentOn) << "the test went on past a failed start";
}

}  // namespace vandrik::support

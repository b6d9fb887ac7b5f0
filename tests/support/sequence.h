// The report `vandrik sequence` prints on standard output, built for tests
// that compare it whole: the lines before the first switch, the lines up to
// a given switch, and a complete run.
//
//   sequenceUpTo("relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF", 2, {1, true, 3})
//
// is the report of a two-cycle run whose last line is the switch of relay 3
// ON in cycle 1.
#pragma once

#include <fmt/format.h>

#include <string>

namespace vandrik::support {

// The last line of a run whose restore succeeded.
inline const std::string restoredLine = "original relay states restored and verified\n";

// The two lines before the first switch. `original` is the states as
// status prints them ("relay_1=ON relay_2=OFF ...").
inline std::string sequenceStart(const std::string& original) {
  return "original: " + original + "\nnormalizing all relays to OFF\n";
}

// One switch of a run: its cycle (from 1), the ON or the OFF half of it,
// and the relay (1 to 4).
struct sequenceSwitch {
  int cycle;
  bool on;
  int relay;
};

// The report of a run of `cycles` cycles, up to and including the line of
// switch `last`.
inline std::string sequenceUpTo(const std::string& original, int cycles, sequenceSwitch last) {
  std::string out = sequenceStart(original);
  for (int c = 1; c <= last.cycle; ++c) {
    for (const bool on : {true, false}) {
      out += fmt::format("cycle {}/{}: {} 1 -> 2 -> 3 -> 4\n", c, cycles, on ? "ON" : "OFF");
      for (int r = 1; r <= 4; ++r) {
        out += fmt::format("relay_{}={}\n", r, on ? "ON" : "OFF");
        if (c == last.cycle && on == last.on && r == last.relay) return out;
      }
    }
  }
  return out;
}

// The report of a complete run of `cycles` cycles and its restore.
inline std::string sequenceReport(const std::string& original, int cycles) {
  return sequenceUpTo(original, cycles, {cycles, false, 4}) + restoredLine;
}

}  // namespace vandrik::support

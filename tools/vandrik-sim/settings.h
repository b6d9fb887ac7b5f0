// The simulator's settings and the parser of its command line.
//
// Flags are single-dash words in the manner of Go's flag package: `-name
// value` or `-name=value`; a boolean flag stands alone or takes `=true` /
// `=false`. Two dashes are accepted too. A flag that belongs to a fault is
// refused unless that fault is chosen, so a misspelt set-up never quietly
// runs a healthy module. Parsing is pure: no output, no exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

using duration = std::chrono::nanoseconds;

enum class faultKind {
  none,
  silent,
  clearOnly,
  badCRC,
  wrongAddress,
  exception,
  fragments,
  trailing,
  badEcho,
  stuck,
  delay,
  hangup,
  respond,
};

struct faultSettings {
  faultKind kind = faultKind::none;
  uint64_t count = 0;  // acts on this many requests, then the module is healthy; 0: always
  uint8_t exceptionCode = 2;
  size_t fragmentSize = 1;
  duration fragmentDelay = std::chrono::milliseconds(20);
  size_t trailingBytes = 3;
  unsigned stuckRelay = 1;  // 1..4
  duration delay = std::chrono::seconds(2);
  duration hangupDelay = std::chrono::milliseconds(20);
  modbus::frame response;  // for respond, CRC already appended when asked
};

struct settings {
  std::string link;        // required
  std::string transcript;  // empty: no transcript
  uint32_t baud = 9600;
  uint8_t unit = 1;
  uint8_t coils = 0;  // bits 0..3
  bool diustou = false;
  uint8_t diustouAddress = 255;
  bool wireTime = false;
  faultSettings fault;
};

struct commandLine {
  settings s;
  bool help = false;  // -help or -h: print usage, do nothing else
};

extern const std::string_view usageText;

// Parses the words after the program name. On error `out` is unspecified.
error parseCommandLine(const std::vector<std::string>& args, commandLine& out);

// Go-style durations: "0", or one or more <number><unit> with units ns, us,
// µs, ms, s, m, h and an optional decimal fraction ("1.5s", "1m30s").
error parseDuration(std::string_view text, duration& out);

std::string_view faultName(faultKind kind);

}  // namespace vandrik::sim

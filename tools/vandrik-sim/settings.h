// The simulator's settings and its command line.
//
// The flags are registered once, in a table (settings.cpp), with the tool's
// own flag parser (vandrik/options/flags.h): one syntax for both programs,
// and the -help text is the parser's listing of the same table
// (vandrik/options/help.h). Parsing fills raw fields;
// the checks run afterwards: positional words, -link, the ranges the table
// gives, the values with a syntax of their own (lists, hex, fault rules:
// parse.h), then which flags go together. A flag that belongs to a fault is
// refused unless a rule of that fault is chosen, so a misspelt set-up never
// quietly runs a healthy module. Parsing is pure: no output, no exit.
//
// Faults are scripted by request number. Request N is the N-th request the
// module takes (each `rx` transcript line); a rule acts on a window of
// request numbers:
//   -fault silent            every request
//   -fault silent@2          request 2 and all after it
//   -fault bad-echo@5:2      requests 5 and 6
//   -fault silent@2:1,drift@4:1   rules act in the order given, also together
//   -fault chaos -seed 7     a malformed peer: each request draws its own
//                            misbehaviour from the seed and its number
//   -echo -fault collision@2:1
//                            request 2's echo comes back garbled, and it
//                            is not answered
//   -listen 127.0.0.1:0 -framing mbap -fault refuse@1:1,wrong-tid@3:1
//                            the first connection is reset at once; the
//                            reply to request 3 carries the wrong
//                            transaction id
//   -address 3,17,200 -fault silent/17
//                            a bus of three modules, unit 17 dead; a
//                            rule without /UNIT acts on every module
//
// The windows of refuse, drop and one-client count connections (in the
// order accepted, from 1) instead of requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parse.h"
#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

using duration = std::chrono::nanoseconds;

struct faultSettings {
  std::vector<faultRule> rules;  // in the order given; none: a healthy module
  uint8_t exceptionCode = 2;
  size_t fragmentSize = 1;
  duration fragmentDelay = std::chrono::milliseconds(20);
  size_t trailingBytes = 3;
  uint8_t stuckRelays = 0x01;  // bit 0 = relay 1
  unsigned driftRelay = 1;     // 1..4
  duration delay = std::chrono::seconds(2);
  duration hangupDelay = std::chrono::milliseconds(20);
  modbus::frame response;  // for respond, CRC already appended when asked
  uint64_t seed = 1;       // chaos: the same seed, the same misbehaviour
  duration chaosDelay = std::chrono::milliseconds(100);  // chaos: longest pause it draws
  unsigned chaosClean = 0;  // chaos: percent of requests answered correctly, at once, whole
};

// What the bytes of a connection look like (-framing).
enum class framingKind {
  rtu,   // the RTU frames, CRC and all, as a serial server passes them on
  mbap,  // Modbus TCP: the 7-byte header, no CRC (mbap.h)
};

struct settings {
  std::string link;                    // the pty's symlink; empty when listening
  std::optional<listenAddress> listen;  // -listen: a network link instead of the pty
  framingKind framing = framingKind::rtu;
  std::string transcript;  // empty: no transcript
  uint32_t baud = 9600;
  uint8_t unit = 1;  // the module's address; on a bus, the lowest
  // A bus of modules (-address with several): every address served,
  // ascending, each module with coils of its own. Empty: `unit` alone.
  std::vector<uint8_t> units;
  uint8_t coils = 0;  // bits 0..3
  bool diustou = false;
  uint8_t diustouAddress = 255;
  bool wireTime = false;
  bool wrongRateReply = false;  // answer at other speeds with the reply as misread there
  bool echo = false;            // send every byte received straight back: echo.h
  modbus::frame clearReply;  // sent in answer to each parser-clear sequence
  faultSettings fault;
};

// Whether a module answers at `unit` (1..255): the one module's address,
// or one of the bus's.
bool serves(const settings& s, uint8_t unit);

struct commandLine {
  settings s;
  bool help = false;  // -help or -h: print usage, do nothing else
};

// The -help text, made from the flag table.
std::string usageText();

// Parses the words after the program name. On error `out` is unspecified.
error parseCommandLine(const std::vector<std::string>& args, commandLine& out);

}  // namespace vandrik::sim

// The report: the lines a command writes to standard output, one event a
// line, as its results arrive.
//
// What it is for. The report is what a technician or a test rack reads:
// the states found, a switch proven, what probe detected. Each kind of line
// is a plain struct holding the raw values (relay numbers, booleans, rates,
// addresses, durations, errors, the port as given), not text: the text is
// made from them in one place, `textLine`, so that another form of the
// same lines is one more formatter beside it, picked in `emit`.
//
//   relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF        states
//   relay_2: on=true verified                            verifiedSet
//   relay_1: temporary on=false verified; restoring on=true in 1s
//   relay_1: restored on=true and verified               restored
//   original: relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF
//   normalizing all relays to OFF                        normalizing
//   cycle 1/2: ON 1 -> 2 -> 3 -> 4                       cycleStart
//   relay_1=ON                                           stepSwitched
//   original relay states restored and verified          sequenceRestored
//   detected: vendor=diustou port=/dev/ttyUSB0 baud=38400 address=7
//   baud=9600 no_response status_error=... discovery_error=...
//   found: address=17 relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF
//   found: address=9 exception=0x02                      found
//   scanned 247 addresses in 7.4s: 3 found               scanned
//   scanned 21 addresses in 0.9s: 3 found, 2 replies refused
//   dev                                                  version
//   (the run's error, in JSON only; main writes its line)   failure
//
// With -json the same events leave as JSON Lines instead, one object a
// line, made by `jsonLine` (their schema: vandrik(1), JSON OUTPUT).
//
// What the caller must do. Build the event from what is at hand (it only
// views its texts) and pass it to `emit` at once: the line leaves the
// process before emit returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vandrik/error.h"
#include "vandrik/json.h"
#include "vandrik/options/values.h"
#include "vandrik/print.h"
#include "vandrik/relay/states.h"

namespace vandrik::report {

// The four states, read by status.
struct states {
  relay::relayStates relays{};
};
// set: the relay was written and read back as asked.
struct verifiedSet {
  uint64_t relay = 0;
  bool on = false;
};
// set-temporary: the relay holds its temporary state, and goes back to
// restoreOn after restoreAfter.
struct temporarySet {
  uint64_t relay = 0;
  bool on = false;
  bool restoreOn = false;
  options::duration restoreAfter{0};
};
// set-temporary: the relay is back, and read back so.
struct restored {
  uint64_t relay = 0;
  bool on = false;
};
// sequence: the states found before anything was written, the ones the
// restore puts back.
struct sequenceOriginal {
  relay::relayStates relays{};
};
// sequence: all four are switched OFF first.
struct normalizing {};
// sequence: a half cycle starts, switching every relay to `on` in turn.
struct cycleStart {
  uint64_t cycle = 0;  // 1..cycles
  uint64_t cycles = 0;
  bool on = false;
};
// sequence: one relay of a half cycle switched and verified.
struct stepSwitched {
  uint64_t relay = 0;
  bool on = false;
};
// sequence: every relay is back as found, and read back so.
struct sequenceRestored {};
// probe found a module: at `address`, at `baud` (none on a network port,
// where the server's own setting decides), through the Diustou address
// query when `diustou`.
struct detected {
  std::string_view port;  // as given; made printable by the formatter
  std::optional<int64_t> baud;
  uint64_t address = 0;
  bool diustou = false;
};
// probe: no answer at a rate (none on a network port): why the status
// read failed, and why the Diustou address query did.
struct noResponse {
  std::optional<int64_t> baud;
  error statusError;
  error discoveryError;
};
// probe: the four states read at the address detected.
struct detectedStates {
  relay::relayStates relays{};
};
// scan: a module answered at `address`, with its four states or, refusing
// the read, with an exception code.
struct found {
  uint64_t address = 0;
  std::optional<relay::relayStates> relays;  // none: the exception's reply
  uint8_t exception = 0;
};
// scan: the end, how many addresses were asked, how many answered, how
// long it took, and how many replies were refused on the way: frames that
// were no reply of the address asked, and stretches of bytes that made no
// frame (modbus::answer).
struct scanned {
  uint64_t asked = 0;
  uint64_t found = 0;
  std::chrono::nanoseconds took{0};
  uint64_t refused = 0;
};
// The program's version.
struct version {
  std::string_view text;
};
// The run failed: its error, as main tells it on standard error. Written
// as the report's last line in JSON, where a program reads only stdout.
struct failure {
  error err;
};

using reportEvent =
    std::variant<states, verifiedSet, temporarySet, restored, sequenceOriginal, normalizing,
                 cycleStart, stepSwitched, sequenceRestored, detected, noResponse,
                 detectedStates, found, scanned, version, failure>;

// The event's text line, line feed included.
std::string textLine(const reportEvent& event);

// The event as one JSON object on one line, line feed included.
std::string jsonLine(const reportEvent& event);

// The name of a kind in the JSON error object: "timeout", "not_found", ...;
// "other" for none.
std::string_view kindName(errorKind kind);

// Writes the event's line, in the stream's form, to the report stream
// now, in one write, and flushes it; a failed write is kept in report.failed (see print.h).
// Once report.cancelled is raised, a line that finds no room at once is
// dropped instead.
void emit(reportStream& report, const reportEvent& event);

}  // namespace vandrik::report

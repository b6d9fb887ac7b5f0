// The host's half of a system-stage check: what reached the simulator (its
// transcript) and what the guest's driver did to the emulated hardware
// (qemu's trace), during the one step between a check's two SYNCs.
//
// Every verdict is a value: the summary of what was seen (maybe empty), or
// an error whose message says why the check fails, in the words the
// system stage prints after "host: ".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/error.h"

namespace vandrik::judge {

// The hardware behind a guest device, as qemu's trace shows it.
enum class driver { ftdi, uart16550, pl011 };

// The simulator's coils along a transcript: coils[i] after its line i
// (coils[0]: the starting ones), and writes[i] the write taken at line i
// as "RELAY=0|1" (relays from 1), or "-" (writes[0] is "-").
struct replayed {
  std::vector<unsigned> coils;
  std::vector<std::string> writes;
};
replayed replay(std::span<const std::string> transcript, unsigned start);

// The transcript's last line, "coils xx", must be what its writes give.
error finalCoilsAddUp(std::string_view name, std::span<const std::string> transcript,
                      const replayed& r);

// One check's step.
struct step {
  std::string check;  // NAME:WHAT, as the guest names it
  driver line = driver::ftdi;
  unsigned coilsBefore = 0;              // the simulator's coils as it began
  std::vector<std::string> transcript;   // the transcript lines it added
  std::span<const std::string> trace;    // qemu's trace lines of the step
  int latencyBefore = 16;                // the FTDI latency timer as it began
};

// The host's verdict on the step, by what the check is.
result<std::string> hostCheck(const step& s);

// How much of what went out the simulator must account for: every byte,
// only the frames it took (a probe sends at rates it cannot read), or
// nothing may go out at all.
enum class accounting { all, taken, none };

// The RS-485 direction: every byte went out with RTS at `sendLevel` (1:
// asserted), each frame the simulator took alone between a switch to send
// and the switch back, that switch made by RTS alone.
result<std::string> direction(const step& s, int sendLevel, accounting how);

// On an echoing line: each request taken (and each parser-clear sequence)
// went back unchanged, in the echo line right after it.
error handedBack(std::span<const std::string> transcript);

// The last value the FTDI latency timer was set to in these trace lines,
// in ms, or `none` when it was not set.
int lastLatencyTimer(std::span<const std::string> trace, int none);

// The USB control requests in these trace lines, as "REQUEST VALUE".
std::vector<std::string> controlRequests(std::span<const std::string> trace);

}  // namespace vandrik::judge

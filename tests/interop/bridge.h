// The wire between two pseudo-terminals: the tool's end and a peer's end.
//
// Each side is a pty whose master the bridge holds; a program opens the
// slave by its path and sets its speed there. The bridge reads what one
// side sends from that side's master and hands it to the other master as a
// serial wire would: byte by byte, one character time (10 bits at the
// sender's speed) after the other, and intact only while both ends run at
// the same speed. At differing speeds the receiver gets what its UART
// misreads; when a side's input and output speeds differ, or cannot be
// read, its bytes are lost: the simulator's wire model (vandrik-sim/wire.h)
// throughout. Speeds are read from the masters with termios2 each time
// bytes arrive, so a program that changes its rate between opens (vandrik's
// probe) is followed at once.
//
// Bytes that find no room at the receiving end (nobody reads there) are
// dropped, as on a wire with no listener. A burst of noise can be asked
// for: the wire then loses the first bytes the tool sends. The bridge runs
// until a signal arrives on the given signalfd; it takes no signal itself.
#pragma once

#include <cstdint>
#include <span>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::interop {

// What a receiver at `readAt` baud gets of bytes sent at `sentAt`: the bytes
// themselves at equal speeds, the misread garbage at others, nothing when
// either speed is unknown (0).
modbus::frame carry(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt);

// Carries bytes both ways between the two non-blocking masters until
// `signals` (a signalfd) is readable, losing the first `lostBytes` bytes the
// tool sends. Returns an error only if polling or reading a master fails.
error runBridge(int toolMaster, int peerMaster, int signals, size_t lostBytes);

}  // namespace vandrik::interop

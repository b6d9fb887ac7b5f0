// The module's event loop: the pty or the network link, the transcript,
// signals and time.
//
// One thread, one poll() over the pty master (or the listening socket and
// every open connection) and a signalfd, no busy loop.
// SIGINT, SIGTERM and SIGHUP are blocked and read from the signalfd, so no
// handler runs at all; the loop notices them between frames (or during a
// pause while replying), finishes the input already taken, writes the final
// coil states and withdraws the link. Received bytes are framed (framer.h),
// judged (react.h, faults.h) and recorded; with -echo they go straight back
// (echo.h); replies go out as planned (send.h), byte for byte when wire
// time is on. The hangup fault ends the
// loop the same way, closing the master after the link is gone so no stale
// link can name a reused pty.
//
// With -listen, each connection has its own framer (RTU frames, or Modbus
// TCP: mbap.h) while the module behind them is one: its coils and request
// numbers are shared. A bus of modules (-address with several) is one
// line too: react picks the module by the request's address. A connection that reads end of stream or fails is
// closed and the loop goes on. Replies go out one at a time, a delay on
// one connection holding the others, as one module behind a gateway would.
// The hangup fault closes its connection and ends the module, as on the
// pty; the reset fault resets its connection and goes on.
#pragma once

#include "settings.h"
#include "vandrik/error.h"

namespace vandrik::sim {

// Runs until a signal or the hangup fault. Returns an error only when the
// module cannot start (or its pty fails under it); otherwise none.
error runModule(const settings& s);

}  // namespace vandrik::sim

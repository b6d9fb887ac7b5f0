// The module's event loop: the pty, the transcript, signals and time.
//
// One thread, one poll() over the pty master and a signalfd, no busy loop.
// SIGINT, SIGTERM and SIGHUP are blocked and read from the signalfd, so no
// handler runs at all; the loop notices them between frames (or during a
// pause while replying), finishes the input already taken, writes the final
// coil states and withdraws the link. Received bytes are framed (framer.h),
// judged (react.h, faults.h) and recorded; with -echo they go straight back
// (echo.h); replies go out as planned (send.h), byte for byte when wire
// time is on. The hangup fault ends the
// loop the same way, closing the master after the link is gone so no stale
// link can name a reused pty.
#pragma once

#include "settings.h"
#include "vandrik/error.h"

namespace vandrik::sim {

// Runs until a signal or the hangup fault. Returns an error only when the
// module cannot start (or its pty fails under it); otherwise none.
error runModule(const settings& s);

}  // namespace vandrik::sim

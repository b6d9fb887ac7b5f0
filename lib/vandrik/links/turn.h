// What a link did to turn the line around a frame written: the one result
// every kind of link gives for it, so that no kind needs another's header.
// Only a serial line in an RTS mode ever switches; the others report no
// switch.
#pragma once

#include <chrono>

#include "vandrik/error.h"

namespace vandrik::links {

// How the end of a frame on the line was known.
enum class emptyBy { transmitter, drainAndCharacter };

// One switch of RTS by the tool.
struct rtsSwitch {
  bool switched = false;  // false: the mode leaves RTS alone
  bool asserted = false;  // RTS's new level
  bool sending = false;   // the transceiver's new direction
  emptyBy how = emptyBy::transmitter;  // the release: what it waited for
  std::chrono::nanoseconds waited{0};  // the release: from the written frame to it
  error err;
};

}  // namespace vandrik::links

// The echo of a 2-wire RS-485 line (-echo). A half-duplex transceiver that
// keeps its receiver on hands the host back every byte it sends, as it
// goes out; the module's end stands in for that by sending each piece of
// input straight back when it is read, before any reply is worked out, at
// whatever speed the line runs and whether the request is answered or not.
//
// The collision fault garbles the echo of a request: its last byte goes
// back inverted. That byte completed the request, so it is always still in
// hand when the request is known; the bytes before it may have gone back
// already. Pure: the event loop (module.h) writes what these return, and
// the transcript's echo line tells it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "framer.h"
#include "react.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// The echo of one piece of input: its bytes, the last inverted when the
// collision fault acted on it.
modbus::frame echoOf(const rxEvent& event, const reaction& r);

// What goes back for `chunk`, the bytes just read: the bytes as they came,
// but where they belong to an event the chunk completed, that event's echo
// as echoOf makes it. `events` and `reactions` are those events and what
// the module made of them, in order; `held` is the count of bytes the
// framer still holds after the chunk, which follow the last event.
modbus::frame echoOfInput(std::span<const uint8_t> chunk, std::span<const rxEvent> events,
                          std::span<const reaction> reactions, size_t held);

}  // namespace vandrik::sim

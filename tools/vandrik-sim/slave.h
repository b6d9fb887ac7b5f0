// The module's behaviour, as pure functions: what it records, answers and
// switches for each piece of input. The event loop (module.h) only moves
// bytes and time; everything a test wants to pin down about the answers is
// here.
//
// Three layers:
//   serveRequest  a correct RTU slave with coils 0..3 (and the Diustou
//                 address query when enabled);
//   react         the line speed check, the request's number and transcript
//                 line, the fault rules whose window holds that number, the
//                 answer to the parser-clear sequence, and the module's state
//                 across requests;
//   planReply     how the reply goes out: delays, pieces, wire time, hang-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "framer.h"
#include "settings.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// How a correct module treats one complete request.
struct outcome {
  std::string ignored;   // "crc" or "address" when the request is not taken; else empty
  bool answer = false;   // taken and answered (broadcasts are taken, not answered)
  modbus::frame reply;   // set when answer
  uint8_t coils = 0;     // coil states after the request
  bool write = false;    // a valid write-single-coil, of coil `coil`
  uint8_t coil = 0;
};

outcome serveRequest(const settings& s, uint8_t coils, std::span<const uint8_t> request);

// What a UART reading at `readAt` baud makes of bytes sent at `sentAt`
// (8N1, idle high, each byte sampled mid-bit from its start edge): the
// bytes unchanged at the same speed, garbage at any other.
modbus::frame misread(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt);

// The exception reply: unit, function | 0x80, code, CRC.
modbus::frame exceptionReply(uint8_t unit, uint8_t function, uint8_t code);

struct slaveState {
  uint8_t coils = 0;
  bool clearSeen = false;  // parser-clear sequence since the last request
  uint64_t requests = 0;   // requests taken so far: the number of the last one
};

// How the chaos fault sends the reply it made: drawn with it, per request.
struct chaosTravel {
  std::chrono::nanoseconds delay{0};  // before the first byte
  size_t pieceSize = 0;               // 0: in one piece
  std::chrono::nanoseconds pieceGap{0};
  bool hangUp = false;                // send `cut` bytes, then close the line
  size_t cut = 0;
};

struct reaction {
  std::string note;     // transcript line for what was received
  modbus::frame reply;  // empty: nothing is sent
  // Kinds of the rules that acted on this request, in rule order; planReply
  // reads how the reply travels from them.
  std::vector<faultKind> faults;
  chaosTravel chaos{};  // when the chaos fault acted
};

// `lineSpeed` is the speed the line runs at now, 0 if the input and output
// speeds differ. Input at a speed other than the module's is garbage to it.
reaction react(const settings& s, slaveState& state, const rxEvent& event, uint32_t lineSpeed);

struct sendStep {
  std::chrono::nanoseconds wait{0};  // before these bytes
  modbus::frame bytes;
};

struct sendPlan {
  std::vector<sendStep> steps;
  bool hangUp = false;  // after the steps, wait hangUpDelay and close the line
  std::chrono::nanoseconds hangUpDelay{0};
};

sendPlan planReply(const settings& s, const reaction& r);

// All bytes of the plan, in order: what the transcript reports as sent.
modbus::frame plannedBytes(const sendPlan& plan);

}  // namespace vandrik::sim

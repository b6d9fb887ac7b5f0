// Reading a client's requests: the Modbus TCP frames that arrive on its
// connection, taken one at a time from the front of what it has sent.
//
// Pure work on bytes, no I/O, so that a fuzz target drives it. A request
// is the MBAP header (transaction, protocol 0, length: the unit and the
// PDU; mbap.h) and a PDU of 1 to 253 bytes, whatever its function: the
// gateway interprets nothing beyond the framing. A header that cannot be
// placed (a protocol other than 0, a length that allows no PDU or one over
// 253 bytes) is refused: nothing after it can be trusted to start a frame,
// so the connection is to be closed.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::gateway {

// The largest PDU a Modbus frame carries (an RTU frame is at most 256
// bytes: the unit, the PDU and the CRC).
inline constexpr size_t maxPDU = 253;

struct clientRequest {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  modbus::frame pdu;

  bool operator==(const clientRequest&) const = default;
};

enum class readState { incomplete, complete, refused };

struct readOutcome {
  readState state = readState::incomplete;
  size_t used = 0;  // complete: the request's bytes at the front of the buffer
  clientRequest request;
  error err;        // refused: why, as the log tells it
};

// The first request at the start of `buffer`: complete, incomplete (more
// bytes are needed), or refused.
readOutcome readRequest(std::span<const uint8_t> buffer);

// The exceptions the gateway answers with itself, without the line.
inline constexpr uint8_t illegalFunction = 0x01;
inline constexpr uint8_t illegalDataValue = 0x03;
inline constexpr uint8_t pathUnavailable = 0x0A;
inline constexpr uint8_t targetFailed = 0x0B;

// The exception the gateway answers a request with itself, or none: it
// goes to the line. In this order, the first that applies:
// - 0x0B (target failed) for a unit not among `units` (-units);
// - with `readOnly`, 0x01 (illegal function) for anything but the reads
//   modbus::onlyReads lists, whatever its length: a client asking a write
//   is told that the function is refused, not how to frame it better;
// - 0x03 (illegal data value) for a PDU of a length or byte count its
//   function does not allow (modbus::wellFormedRequest): a unit would
//   ignore it and time out, which would count towards its cool-down and
//   so black it out for every client.
// A broadcast is judged as any request.
std::optional<uint8_t> refusal(const clientRequest& request, const std::array<bool, 256>& units,
                               bool readOnly);

// The response frame to a request: its transaction and unit, protocol 0,
// the length, then the PDU.
modbus::frame responseFrame(const clientRequest& request, std::span<const uint8_t> pdu);

// The PDU of an exception to the request's function.
modbus::frame exceptionPDU(const clientRequest& request, uint8_t code);

}  // namespace vandrik::gateway

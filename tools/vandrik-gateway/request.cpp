/*
 * Cuts Modbus TCP requests out of received bytes, picks those the gateway answers itself, and
 * builds the frames sent back. Nothing is kept between calls: a request from readRequest goes
 * through refusal, a code from there becomes a PDU in exceptionPDU, and responseFrame wraps that
 * or the line's reply.
 */
#include "request.h"

#include "vandrik/modbus/framing.h"
#include "vandrik/modbus/functions.h"
#include "vandrik/modbus/mbap.h"

namespace vandrik::gateway {

readOutcome readRequest(std::span<const uint8_t> buffer) {
  readOutcome out;
  if (buffer.size() < modbus::mbapHeaderSize) return out;
  const modbus::mbapHeader h = modbus::readMBAPHeader(buffer);
  if (h.protocol != 0) {
    out.state = readState::refused;
    out.err = errorf("protocol {}, want 0", h.protocol);
    return out;
  }
  // The length counts the unit too: 2 is the shortest PDU, a function code.
  if (h.length < 2 || h.length > maxPDU + 1) {
    out.state = readState::refused;
    out.err = errorf("length {}, want 2 to {} (a PDU of 1 to {} bytes)", h.length, maxPDU + 1,
                     maxPDU);
    return out;
  }
  // The length field starts counting at the unit, the header's last byte, hence the minus 1:
  // length 6 makes 7 - 1 + 6 = 12 bytes, 5 of them PDU.
  const size_t whole = modbus::mbapHeaderSize - 1 + h.length;
  if (buffer.size() < whole) return out;
  out.state = readState::complete;
  out.used = whole;
  out.request.transaction = h.transaction;
  out.request.unit = h.unit;
  out.request.pdu.assign(buffer.begin() + modbus::mbapHeaderSize,
                         buffer.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

std::optional<uint8_t> refusal(const clientRequest& request, const std::array<bool, 256>& units,
                               bool readOnly) {
  // A uint8_t unit cannot index past the 256 entries.
  if (!units[request.unit]) return targetFailed;
  if (readOnly && !modbus::onlyReads(request.pdu)) return illegalFunction;
  if (!modbus::wellFormedRequest(request.pdu)) return illegalDataValue;
  return std::nullopt;
}

modbus::frame responseFrame(const clientRequest& request, std::span<const uint8_t> pdu) {
  const modbus::message m{request.unit, modbus::frame(pdu.begin(), pdu.end())};
  return modbus::encodeFrame(modbus::framing::mbap, m, request.transaction);
}

modbus::frame exceptionPDU(const clientRequest& request, uint8_t code) {
  const uint8_t function = request.pdu.empty() ? 0 : request.pdu[0];
  // Function 0x03 refused with 0x0B gives the bytes 0x83 0x0B.
  return {static_cast<uint8_t>(function | modbus::exceptionBit), code};
}

}  // namespace vandrik::gateway

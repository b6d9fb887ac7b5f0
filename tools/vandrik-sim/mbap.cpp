/*
 * Cuts a connection's bytes into whole Modbus TCP requests and dresses the module's RTU replies as
 * Modbus TCP frames. The event loop feeds each chunk to that connection's framer, passes each
 * request through rtuFrameOf, and gives the resulting reaction to mbapReply with the header of the
 * same event. Only the framer keeps state between calls.
 */
#include "mbap.h"

#include <algorithm>

#include "vandrik/modbus/framing.h"

namespace vandrik::sim {

namespace {

bool acted(const reaction& r, faultKind kind) {
  return std::find(r.faults.begin(), r.faults.end(), kind) != r.faults.end();
}

}  // namespace

bool takenHeader(const mbapHeader& h) { return h.protocol == 0 && h.length >= 2 && h.length <= 254; }

std::vector<mbapEvent> feedMBAP(mbapFramer& f, std::span<const uint8_t> bytes) {
  std::vector<mbapEvent> out;
  if (f.broken) return out;
  f.pending.insert(f.pending.end(), bytes.begin(), bytes.end());
  while (f.pending.size() >= mbapHeaderSize) {
    const mbapHeader h = modbus::readMBAPHeader(f.pending);
    if (!takenHeader(h)) {
      out.push_back({mbapEventKind::malformed, h, std::move(f.pending)});
      // A moved-from vector has no promised contents. Cleared, these bytes cannot be logged a
      // second time as a partial frame when the connection ends.
      f.pending.clear();
      f.broken = true;
      return out;
    }
    // The length counts the unit, which the header's last byte holds.
    const size_t whole = mbapHeaderSize - 1 + h.length;
    // A header with length 6 needs 7 - 1 + 6 = 12 bytes; until they are all here, pending keeps
    // the piece for the next chunk.
    if (f.pending.size() < whole) break;
    const auto end = f.pending.begin() + static_cast<ptrdiff_t>(whole);
    out.push_back({mbapEventKind::request, h, modbus::frame(f.pending.begin(), end)});
    f.pending.erase(f.pending.begin(), end);
  }
  return out;
}

modbus::frame rtuFrameOf(std::span<const uint8_t> mbapFrame) {
  const result<modbus::message> asked = modbus::decodeFrame(modbus::framing::mbap, mbapFrame);
  return modbus::encodeFrame(modbus::framing::rtu, asked.value);
}

modbus::frame mbapReply(const mbapHeader& request, const reaction& r) {
  if (r.reply.empty()) return {};
  if (acted(r, faultKind::flood)) return r.reply;
  const size_t kept = r.reply.size() > 2 ? r.reply.size() - 2 : 0;
  const std::span<const uint8_t> body(r.reply.data(), kept);
  mbapHeader h;
  h.transaction = request.transaction;
  h.unit = body.empty() ? request.unit : body[0];
  const std::span<const uint8_t> pdu = body.empty() ? body : body.subspan(1);
  h.length = static_cast<uint16_t>(1 + pdu.size());
  // The header faults come after the length is computed, so the PDU stays intact under a header
  // that lies. They can combine, and each sum wraps: unit 255 becomes 0.
  if (acted(r, faultKind::wrongTID)) h.transaction = static_cast<uint16_t>(h.transaction + 1);
  if (acted(r, faultKind::wrongProtocol)) h.protocol = 1;
  if (acted(r, faultKind::wrongLength)) h.length = static_cast<uint16_t>(h.length + 1);
  if (acted(r, faultKind::wrongUnit)) h.unit = static_cast<uint8_t>(h.unit + 1);
  modbus::frame out = modbus::mbapHeaderBytes(h);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

}  // namespace vandrik::sim

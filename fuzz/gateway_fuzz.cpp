// The gateway's reading of a client's requests, on random bytes from a
// client's connection.
//
// Input: what a client sent, read from the front request by request, as
// the gateway does, until one is incomplete or refused.
// Properties (computed here from the Modbus TCP rules, not taken from the
// code): a request is complete exactly when the header's protocol is 0,
// its length field is 2 to 254 (a PDU of 1 to 253 bytes) and that many
// bytes after the first six have arrived; it then takes exactly those
// bytes, and framed again as Modbus TCP they are the very bytes read. A
// header with another protocol or length is refused, with its field named,
// as soon as its seven bytes are there, whatever follows. Fewer bytes are
// incomplete, never refused; a complete request stays complete and the
// same with more bytes after it, and is incomplete one byte short. The
// response to it keeps its transaction and unit, and an exception answers
// its function. What the gateway answers itself: 0x0B for any request to
// a unit not reachable; with every unit reachable, nothing or 0x03, and
// for a read or write of one item (1 to 6) 0x03 exactly when its PDU is
// not 5 bytes; under read-only never a pass for a write (5, 6, 15, 16,
// 21, 22, 23), never 0x0B, and no pass for what is refused without it.
#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "require.h"
#include "vandrik-gateway/request.h"
#include "vandrik/modbus/framing.h"

namespace {

using vandrik::fuzz::require;
namespace gateway = vandrik::gateway;
namespace modbus = vandrik::modbus;

// `in` is the front of `rest`, the bytes from here to the end.
void checkOne(std::span<const uint8_t> in, std::span<const uint8_t> rest) {
  const gateway::readOutcome got = gateway::readRequest(in);
  if (in.size() < 7) {
    require(got.state == gateway::readState::incomplete, "fewer than 7 bytes not incomplete");
    return;
  }
  const unsigned protocol = unsigned{in[2]} << 8 | in[3];
  const unsigned length = unsigned{in[4]} << 8 | in[5];
  if (protocol != 0) {
    require(got.state == gateway::readState::refused, "protocol not 0 not refused");
    require(got.err.message().starts_with("protocol "), "refusal without its field");
    return;
  }
  if (length < 2 || length > 254) {
    require(got.state == gateway::readState::refused, "a length out of range not refused");
    require(got.err.message().starts_with("length "), "refusal without its field");
    return;
  }
  const size_t need = 6 + length;
  if (in.size() < need) {
    require(got.state == gateway::readState::incomplete, "a request short of its length taken");
    return;
  }
  require(got.state == gateway::readState::complete, "a whole request not complete");
  require(got.used == need, "a request took the wrong count of bytes");
  require(!got.err, "a complete request with an error");
  const gateway::clientRequest& r = got.request;
  require(r.pdu.size() == length - 1, "the PDU is not the length field's");
  const modbus::frame again =
      modbus::encodeFrame(modbus::framing::mbap, {r.unit, r.pdu}, r.transaction);
  require(std::equal(again.begin(), again.end(), in.begin(), in.begin() + static_cast<long>(need)),
          "the request framed again differs from the bytes read");
  // The same request with whatever follows it, and one byte short.
  const gateway::readOutcome longer = gateway::readRequest(rest);
  require(longer.state == gateway::readState::complete && longer.request == r &&
              longer.used == need,
          "more bytes after a request changed it");
  require(gateway::readRequest(in.first(need - 1)).state == gateway::readState::incomplete,
          "a request one byte short not incomplete");
  std::array<bool, 256> all{};
  all.fill(true);
  const std::array<bool, 256> none{};
  const std::optional<uint8_t> plain = gateway::refusal(r, all, false);
  const std::optional<uint8_t> readOnly = gateway::refusal(r, all, true);
  const uint8_t function = r.pdu[0];
  require(!plain || *plain == 0x03, "a request to a reachable unit refused but for its length");
  if (function >= 1 && function <= 6) {
    require(plain.has_value() == (r.pdu.size() != 5), "an item's read or write judged by another length");
  }
  require(!readOnly || *readOnly == 0x01 || *readOnly == 0x03, "read-only answered another code");
  require(readOnly || !plain, "read-only passed what is refused without it");
  const bool write = function == 5 || function == 6 || function == 15 || function == 16 ||
                     function == 21 || function == 22 || function == 23;
  require(!write || readOnly == uint8_t{0x01}, "a write not refused as one under read-only");
  require(gateway::refusal(r, none, false) == uint8_t{0x0b} &&
              gateway::refusal(r, none, true) == uint8_t{0x0b},
          "a request to an unreachable unit not answered 0x0B");
  const modbus::frame response = gateway::responseFrame(r, gateway::exceptionPDU(r, 0x0b));
  require(response.size() == 9 && response[0] == in[0] && response[1] == in[1] &&
              response[2] == 0 && response[3] == 0 && response[4] == 0 && response[5] == 3 &&
              response[6] == r.unit && response[7] == (r.pdu[0] | 0x80) && response[8] == 0x0b,
          "the exception response does not answer the request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> whole(data, size);
  size_t at = 0;
  // As the gateway reads a connection: request after request from the front.
  for (;;) {
    const std::span<const uint8_t> rest = whole.subspan(at);
    checkOne(rest.first(std::min<size_t>(rest.size(), 7 + 253)), rest);
    const gateway::readOutcome got = gateway::readRequest(rest);
    if (got.state != gateway::readState::complete) break;
    require(got.used > 0 && got.used <= rest.size(), "a request took bytes it was not given");
    at += got.used;
  }
  return 0;
}

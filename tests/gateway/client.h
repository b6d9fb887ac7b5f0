// A raw Modbus TCP client for the gateway's tests: a plain socket to
// 127.0.0.1, MBAP frames built by hand, every read bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <chrono>

namespace vandrik::gateway_test {

using bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// One connection; closed with the object.
struct connection {
  int fd = -1;
  std::string local;  // this end as the gateway logs its peer: "127.0.0.1:40312"

  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  connection(connection&& other) noexcept;
  connection& operator=(connection&& other) noexcept;
  ~connection();
  void close();
};

// Connects to 127.0.0.1:port. With `receiveBuffer` > 0 the socket's
// receive buffer is set that small before the connect, for a client whose
// unread responses soon fill it. fd -1 on failure (and a test failure).
connection connectTo(uint16_t port, int receiveBuffer = 0);

// The whole of `data` sent (bounded wait for room); false if the peer
// refused it (closed, reset) or no room came within the limit.
bool sendAll(const connection& c, std::span<const uint8_t> data, milliseconds limit = milliseconds(5000));

// A request: the MBAP header (transaction, protocol, length = 1 + PDU
// unless given, unit) and the PDU.
bytes request(uint16_t transaction, uint8_t unit, const bytes& pdu, uint16_t protocol = 0,
              std::optional<uint16_t> length = std::nullopt);

struct response {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;
  uint8_t unit = 0;
  bytes pdu;
};

// Reads one whole response within `limit`; nullopt if the connection
// ended, failed or nothing whole came in time (`why` says which).
std::optional<response> readResponse(const connection& c, milliseconds limit, std::string* why = nullptr);

// Sends a request and reads its response.
std::optional<response> ask(const connection& c, uint16_t transaction, uint8_t unit,
                            const bytes& pdu, milliseconds limit = milliseconds(5000));

// Whether the peer closes the connection (end of file or a reset) within
// `limit`, whatever it sends before; what it sent goes to `before`.
bool closedByPeer(const connection& c, milliseconds limit, bytes* before = nullptr);

// Whether nothing at all arrives within `limit` (and the connection stays).
bool silentFor(const connection& c, milliseconds limit);

// PDUs the simulator serves: read coils 0..3, write one coil (relay 1..4).
inline const bytes readCoilsPDU = {0x01, 0x00, 0x00, 0x00, 0x04};
inline bytes writeCoilPDU(int relay, bool on) {
  return {0x05, 0x00, static_cast<uint8_t>(relay - 1), static_cast<uint8_t>(on ? 0xFF : 0x00), 0x00};
}
// The reply PDU to readCoilsPDU from relays `coils` (bit 0 = relay 1).
inline bytes coilsPDU(uint8_t coils) { return {0x01, 0x01, coils}; }
// An exception PDU to `function`.
inline bytes exceptionOf(uint8_t function, uint8_t code) {
  return {static_cast<uint8_t>(function | 0x80), code};
}

// Bytes as lowercase hex, for messages.
std::string hexOf(std::span<const uint8_t> data);

}  // namespace vandrik::gateway_test

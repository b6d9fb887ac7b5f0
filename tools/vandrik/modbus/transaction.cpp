#include "transaction.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "vandrik/modbus/serial.h"
#include "vandrik/os/clock.h"

namespace vandrik::modbus {

namespace {

constexpr std::chrono::milliseconds readTimeout{50};
constexpr std::chrono::milliseconds settlePause{25};

// The steps every exchange with the module begins with, the Diustou
// address query's too: open at the rate ("open %s: %w"), the 50 ms read
// timeout, a flush of stale input. The port closes with its owner.
result<serialPort> openAttempt(const std::string& path, int64_t baud) {
  result<serialPort> opened = openSerialPort(path, baud);
  if (opened.err) return {{}, errorf("open {}: {}", path, wrap(opened.err))};
  setPortReadTimeout(opened.value, readTimeout);
  (void)flushPortInput(opened.value);
  return opened;
}

// One write of a whole frame before writeEnd, or "<what>: wrote %d/%d: %w".
error writeFrame(serialPort& port, std::span<const uint8_t> bytes, os::deadline writeEnd,
                 std::string_view what) {
  const ioResult w = writePort(port, bytes, writeEnd);
  if (!w.err && w.count == bytes.size()) return {};
  return errorf("{}: wrote {}/{}: {}", what, w.count, bytes.size(),
                wrap(w.err ? w.err : newError("short write")));
}

// The parser-clear sequence, the settle pause, and a second flush so that
// nothing the module said to the sequence is taken for a reply.
error clearParser(serialPort& port, os::deadline writeEnd) {
  if (error err = writeFrame(port, parserClearSequence, writeEnd,
                             "write Diustou parser-clear sequence")) {
    return err;
  }
  std::this_thread::sleep_for(settlePause);
  // Whatever the module said to the clear sequence must not pass for the reply.
  (void)flushPortInput(port);
  return {};
}

// Fills the whole buffer from the port, or fails once the deadline has
// passed before a read.
error readUntil(serialPort& port, std::span<uint8_t> buffer, os::deadline end) {
  size_t count = 0;
  while (count < buffer.size()) {
    if (std::chrono::steady_clock::now() > end) {
      return errorf("timeout after reading {}/{} bytes", count, buffer.size());
    }
    const ioResult r = readPort(port, buffer.subspan(count));
    if (r.err) return r.err;
    count += r.count;
  }
  return {};
}

}  // namespace

result<size_t> checkResponseHeader(std::span<const uint8_t, 3> header, uint64_t address) {
  const uint8_t unit = static_cast<uint8_t>(address & 0xFF);
  if (header[0] != unit) return {0, errorf("response address {}, want {}", header[0], address)};
  if (header[1] & exceptionBit) return {5, {}};
  if (header[1] == functionReadCoils) return {size_t{header[2]} + 5, {}};
  if (header[1] == functionWriteCoil) return {8, {}};
  return {0, errorf("unexpected Modbus function 0x{:02X}", header[1])};
}

error checkResponseFrame(std::span<const uint8_t> response) {
  if (!validCRC(response)) return errorf("invalid response CRC: {}", hex(response));
  if (response[1] & exceptionBit) {
    return errorf("Modbus exception function=0x{:02X} code=0x{:02X}", response[1], response[2]);
  }
  return {};
}

result<frame> exchangeOnce(const connection& line, std::span<const uint8_t> request, bool clear) {
  // The port closes when this attempt returns, on every path.
  result<serialPort> opened = openAttempt(line.port, line.baud);
  if (opened.err) return {{}, opened.err};
  serialPort& port = opened.value;

  // The writes of an attempt share one bound, the response timeout: a line
  // that does not take 16 bytes in that time is as dead as a silent module.
  const os::deadline writeEnd = os::deadlineAfter(line.timeout);
  if (clear) {
    if (error err = clearParser(port, writeEnd)) return {{}, err};
  }
  if (error err = writeFrame(port, request, writeEnd, "serial write")) return {{}, err};
  const os::deadline end = os::deadlineAfter(line.timeout);

  uint8_t header[3];
  if (error err = readUntil(port, header, end)) return {{}, err};
  const result<size_t> length = checkResponseHeader(header, line.address);
  if (length.err) return {{}, length.err};

  frame response(length.value);
  std::copy(header, header + 3, response.begin());
  if (error err = readUntil(port, std::span(response).subspan(3), end)) return {{}, err};
  if (error err = checkResponseFrame(response)) return {{}, err};
  return {std::move(response), {}};
}

result<frame> exchange(const connection& line, std::span<const uint8_t> request) {
  result<frame> first = exchangeOnce(line, request, false);
  if (!first.err) return first;
  result<frame> second = exchangeOnce(line, request, true);
  if (!second.err) return second;
  return {{}, errorf("normal attempt: {}; Diustou clear retry: {}", first.err, wrap(second.err))};
}

result<uint8_t> readDiustouAddress(const connection& line) {
  // The port closes when this function returns, on every path.
  result<serialPort> opened = openAttempt(line.port, line.baud);
  if (opened.err) return {0, opened.err};
  serialPort& port = opened.value;

  const os::deadline writeEnd = os::deadlineAfter(line.timeout);
  if (error err = clearParser(port, writeEnd)) return {0, err};
  const frame query = requestReadDiustouAddress();
  if (error err = writeFrame(port, query, writeEnd, "write Diustou address query")) {
    return {0, err};
  }
  const os::deadline end = os::deadlineAfter(line.timeout);

  uint8_t reply[7];
  if (error err = readUntil(port, reply, end)) return {0, err};
  return checkDiustouAddressReply(reply);
}

result<uint8_t> checkDiustouAddressReply(std::span<const uint8_t, 7> reply) {
  if (!validCRC(reply)) return {0, errorf("invalid response CRC: {}", hex(reply))};
  const bool expected = reply[0] == 0x00 && reply[1] == functionReadHoldingRegisters &&
                        reply[2] == 0x02 && reply[3] == 0x00 && reply[4] != 0;
  if (!expected) return {0, errorf("unexpected Diustou address response: {}", hex(reply))};
  return {reply[4], {}};
}

}  // namespace vandrik::modbus

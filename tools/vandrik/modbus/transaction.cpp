#include "transaction.h"

#include <thread>

namespace vandrik::modbus {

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

result<serialPort> openAttempt(const std::string& path, int64_t baud) {
  result<serialPort> opened = openSerialPort(path, baud);
  if (opened.err) return {{}, errorf("open {}: {}", path, wrap(opened.err))};
  setPortReadTimeout(opened.value, readTimeout);
  (void)flushPortInput(opened.value);
  return opened;
}

error writeFrame(serialPort& port, std::span<const uint8_t> bytes, os::deadline writeEnd,
                 std::string_view what) {
  const ioResult w = writePort(port, bytes, writeEnd);
  if (!w.err && w.count == bytes.size()) return {};
  return errorf("{}: wrote {}/{}: {}", what, w.count, bytes.size(),
                wrap(w.err ? w.err : newError("short write")));
}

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

result<frame> exchangeOnce(const options::options& settings, std::span<const uint8_t> request,
                           bool clear) {
  // The port closes when this attempt returns, on every path.
  result<serialPort> opened = openAttempt(settings.port, settings.baud);
  if (opened.err) return {{}, opened.err};
  serialPort& port = opened.value;

  // The writes of an attempt share one bound, the response timeout: a line
  // that does not take 16 bytes in that time is as dead as a silent module.
  const os::deadline writeEnd = os::deadlineAfter(settings.timeout);
  if (clear) {
    if (error err = clearParser(port, writeEnd)) return {{}, err};
  }
  if (error err = writeFrame(port, request, writeEnd, "serial write")) return {{}, err};
  const os::deadline end = os::deadlineAfter(settings.timeout);

  uint8_t header[3];
  if (error err = readUntil(port, header, end)) return {{}, err};
  const result<size_t> length = checkResponseHeader(header, settings.address);
  if (length.err) return {{}, length.err};

  frame response(length.value);
  std::copy(header, header + 3, response.begin());
  if (error err = readUntil(port, std::span(response).subspan(3), end)) return {{}, err};
  if (error err = checkResponseFrame(response)) return {{}, err};
  return {std::move(response), {}};
}

result<frame> exchange(const options::options& settings, std::span<const uint8_t> request) {
  result<frame> first = exchangeOnce(settings, request, false);
  if (!first.err) return first;
  result<frame> second = exchangeOnce(settings, request, true);
  if (!second.err) return second;
  return {{}, errorf("normal attempt: {}; Diustou clear retry: {}", first.err, wrap(second.err))};
}

}  // namespace vandrik::modbus

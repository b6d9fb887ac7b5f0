#include "transaction.h"

#include <thread>

namespace vandrik::modbus {

deadline deadlineAfter(std::chrono::nanoseconds timeout) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  if (timeout <= clock::duration::zero()) return now;
  const auto room = clock::time_point::max() - now;
  if (timeout >= room) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(timeout);
}

error readUntil(serialPort& port, std::span<uint8_t> buffer, deadline end) {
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

namespace {

// The frame length that header byte 1 implies, or 0 for a function we do
// not carry.
size_t responseLength(const uint8_t header[3]) {
  if (header[1] & exceptionBit) return 5;
  if (header[1] == functionReadCoils) return size_t{header[2]} + 5;
  if (header[1] == functionWriteCoil) return 8;
  return 0;
}

}  // namespace

result<frame> exchangeOnce(const options::options& settings, std::span<const uint8_t> request,
                           bool clear) {
  result<frame> out;
  result<serialPort> opened = openSerialPort(settings.port, settings.baud);
  if (opened.err) {
    out.err = errorf("open {}: {}", settings.port, wrap(opened.err));
    return out;
  }
  // The port closes when this attempt returns, on every path.
  serialPort port = std::move(opened.value);
  setPortReadTimeout(port, readTimeout);
  (void)flushPortInput(port);

  // The writes of an attempt share one bound, the response timeout: a line
  // that does not take 16 bytes in that time is as dead as a silent module.
  const deadline writeEnd = deadlineAfter(settings.timeout);
  if (clear) {
    const ioResult w = writePort(port, parserClearSequence, writeEnd);
    if (w.err || w.count != parserClearSequence.size()) {
      out.err = errorf("write Diustou parser-clear sequence: wrote {}/{}: {}", w.count,
                       parserClearSequence.size(), wrap(w.err ? w.err : newError("short write")));
      return out;
    }
    std::this_thread::sleep_for(settlePause);
    (void)flushPortInput(port);
  }

  const ioResult w = writePort(port, request, writeEnd);
  if (w.err || w.count != request.size()) {
    out.err = errorf("serial write: wrote {}/{}: {}", w.count, request.size(),
                     wrap(w.err ? w.err : newError("short write")));
    return out;
  }
  const deadline end = deadlineAfter(settings.timeout);

  uint8_t header[3];
  if (error e = readUntil(port, header, end)) {
    out.err = e;
    return out;
  }
  const uint8_t unit = static_cast<uint8_t>(settings.address & 0xFF);
  if (header[0] != unit) {
    out.err = errorf("response address {}, want {}", header[0], settings.address);
    return out;
  }
  const size_t length = responseLength(header);
  if (length == 0) {
    out.err = errorf("unexpected Modbus function 0x{:02X}", header[1]);
    return out;
  }

  frame response(length);
  std::copy(header, header + 3, response.begin());
  if (error e = readUntil(port, std::span(response).subspan(3), end)) {
    out.err = e;
    return out;
  }
  if (!validCRC(response)) {
    out.err = errorf("invalid response CRC: {}", hex(response));
    return out;
  }
  if (response[1] & exceptionBit) {
    out.err = errorf("Modbus exception function=0x{:02X} code=0x{:02X}", response[1], response[2]);
    return out;
  }
  out.value = std::move(response);
  return out;
}

result<frame> exchange(const options::options& settings, std::span<const uint8_t> request) {
  result<frame> first = exchangeOnce(settings, request, false);
  if (!first.err) return first;
  result<frame> second = exchangeOnce(settings, request, true);
  if (!second.err) return second;
  return {{}, errorf("normal attempt: {}; Diustou clear retry: {}", first.err, wrap(second.err))};
}

}  // namespace vandrik::modbus

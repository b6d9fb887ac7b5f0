#include "transaction.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "vandrik/modbus/frame.h"
#include "vandrik/links/link.h"
#include "vandrik/modbus/mbap.h"
#include "vandrik/os/clock.h"
#include "vandrik/quote.h"

namespace vandrik::modbus {

namespace {

constexpr std::chrono::milliseconds readTimeout{50};
constexpr std::chrono::milliseconds settlePause{25};

// The end of every attempt, on every path. A failed close changes nothing
// the attempt found.
void closeAttempt(link& port, const connection& line) {
  const error err = closeLink(port);
  emit(line.trace, closeEvent{line.port, err});
}

// The steps every exchange with the module begins with, the Diustou
// address query's too: open at the rate ("open %s: %w") or connect
// ("connect %s: %w", the address and the system's text), the 50 ms read
// timeout, a flush of stale input; a connection that the flush finds reset
// or closed ends the attempt there, with that error. The port closes with
// its owner, or earlier through closeAttempt.
result<link> openAttempt(const connection& line) {
  result<link> opened = openLink(line);
  if (opened.err && line.network) return {{}, errorf("connect {}", wrap(opened.err))};
  if (opened.err) {
    emit(line.trace, openFailure{line.port, opened.err});
    return {{}, errorf("open {}: {}", printablePath(line.port), wrap(opened.err))};
  }
  traceOpen(opened.value, line);
  setLinkReadTimeout(opened.value, readTimeout);
  if (error err = flushLinkInput(opened.value)) {
    closeAttempt(opened.value, line);
    return {{}, err};
  }
  return opened;
}

// One write of a whole frame before writeEnd, the transceiver turned to
// send around it where the tool does that: the moment the frame had left
// (so a response's time counts from there), or "<what>: wrote %d/%d: %w".
// `name` is the frame's name in the trace, whose time moves writeEnd on:
// the writes' bound is the module's time.
result<os::deadline> writeFrame(link& port, std::span<const uint8_t> bytes,
                                os::deadline& writeEnd, tracer* trace, std::string_view name,
                                std::string_view what) {
  if (error err = beginLinkSend(port, trace, writeEnd)) return {{}, errorf("{}: {}", what, wrap(err))};
  const os::ioResult w = writeLink(port, bytes, writeEnd);
  // RTS goes back at once, on every path: a late release loses the start
  // of the reply, a forgotten one holds the bus.
  const links::rtsSwitch back = endLinkSend(port, writeEnd);
  const os::deadline written = std::chrono::steady_clock::now();
  const error err = w.err ? w.err : w.count == bytes.size() ? error{} : newError("short write");
  writeEnd += emit(trace, writeEvent{name, bytes, w.count, err});
  if (back.switched) writeEnd += emit(trace, rtsEvent{back});
  if (err) return {{}, errorf("{}: wrote {}/{}: {}", what, w.count, bytes.size(), wrap(err))};
  if (back.err) return {{}, errorf("{}: {}", what, wrap(back.err))};
  return {written, {}};
}

// Fills the frame from byte `count` on (the bytes before it are there
// already), or fails once the deadline has passed before a read; `count`
// ends as the bytes the frame holds. Reads and the timeout are traced
// against `sent`, when the frame they answer went out; the timeout with
// all of the frame that arrived.
error readUntil(link& port, std::span<uint8_t> frame, size_t& count, os::deadline end,
                tracer* trace, os::deadline sent) {
  const size_t from = count;
  while (count < frame.size()) {
    if (std::chrono::steady_clock::now() > end) {
      emit(trace, timeoutEvent{frame.first(count), frame.size(), sent});
      return errorf("timeout after reading {}/{} bytes", count - from, frame.size() - from);
    }
    const os::ioResult r = readLink(port, frame.subspan(count));
    if (r.err) {
      emit(trace, readFailure{r.err, sent});
      return r.err;
    }
    // The trace's time is not the module's: it does not count against the
    // response timeout.
    if (r.count > 0) end += emit(trace, readEvent{frame.subspan(count, r.count), sent});
    count += r.count;
  }
  return {};
}

// The echo of a frame just written, read back by `end` and compared. It
// has its own trace line, not the reads of a response.
error readEcho(link& port, std::span<const uint8_t> sentBytes, os::deadline& end, tracer* trace,
               os::deadline sent) {
  frame echo(sentBytes.size());
  size_t count = 0;
  const error err = readUntil(port, echo, count, end, nullptr, sent);
  end += emit(trace, echoEvent{std::span<const uint8_t>(echo).first(count), echo.size(), sent});
  if (err) return errorf("echo: {}", wrap(err));
  if (!std::equal(echo.begin(), echo.end(), sentBytes.begin(), sentBytes.end())) {
    return errorf("echo differs from what was sent: sent {}, read {}", hex(sentBytes), hex(echo));
  }
  return {};
}

// A line that hands back what is sent, read without -echo, puts the
// request where the response should be. Only bytes that no reply can
// explain tell that: the whole request, and for a write (whose reply is its
// request) at least one byte more. A response that failed its checks while
// matching the request so far is read on, by the attempt's end, as far as
// that takes. A timeout, a reset, a close or a hang-up tells nothing of
// the kind: those errors never reach here.
error withEchoHint(error err, link& port, std::span<const uint8_t> arrived,
                   std::span<const uint8_t> request, const connection& line, os::deadline end,
                   os::deadline sent) {
  if (line.wiring.echo || request.size() < 2) return err;
  const size_t want = request.size() + (request[1] == functionWriteCoil ? 1 : 0);
  const size_t n = std::min(arrived.size(), want);
  if (n < 3 || !std::equal(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(n),
                           request.begin())) {
    return err;
  }
  frame seen(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(n));
  seen.resize(want);
  size_t count = n;
  // Not readUntil: running out of time here is no event of the exchange,
  // only the end of the look.
  while (count < want && std::chrono::steady_clock::now() <= end) {
    const os::ioResult r = readLink(port, std::span(seen).subspan(count));
    if (r.err) break;
    if (r.count > 0) end += emit(line.trace, readEvent{std::span(seen).subspan(count, r.count), sent});
    count += r.count;
  }
  const size_t matched = std::min(count, request.size());
  if (count < want || !std::equal(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(matched),
                                  request.begin())) {
    return err;
  }
  return errorf("{}; the line echoes what is sent: try -echo", wrap(std::move(err)));
}

// The parser-clear sequence (its echo read back where the line echoes),
// the settle pause, and a second flush so that nothing the module said to
// the sequence is taken for a reply.
error clearParser(link& port, os::deadline& writeEnd, const connection& line) {
  const result<os::deadline> wrote = writeFrame(port, parserClearSequence, writeEnd, line.trace,
                                                "parser-clear sequence",
                                                "write Diustou parser-clear sequence");
  if (wrote.err) return wrote.err;
  if (line.wiring.echo) {
    os::deadline end = os::deadlineAfter(line.timeout);
    if (error err = readEcho(port, parserClearSequence, end, line.trace, wrote.value)) return err;
  }
  writeEnd += emit(line.trace, pauseEvent{"settle", settlePause});
  std::this_thread::sleep_for(settlePause);
  // Whatever the module said to the clear sequence must not pass for the reply.
  return flushLinkInput(port);
}

// The next transaction identifier of the run.
uint16_t nextTransaction(const connection& line) {
  if (line.ids == nullptr) return 1;
  return ++line.ids->last;
}

// One Modbus TCP exchange between a connect and its close: the RTU
// request under the header with the run's next transaction identifier,
// then the response to it, its header and first PDU bytes checked before
// the rest is read (for `unit`), in its RTU form for the checks and the
// callers that the line's frames go to. No parser to clear, no echo.
// `name` and `what` name the frame in the trace and in a failed write.
result<frame> askMBAP(link& port, const connection& line, std::span<const uint8_t> rtuRequest,
                      uint8_t unit, std::string_view name, std::string_view what) {
  os::deadline writeEnd = os::deadlineAfter(line.timeout);
  const uint16_t transaction = nextTransaction(line);
  const frame framed = mbapRequest(transaction, rtuRequest);
  const result<os::deadline> sent = writeFrame(port, framed, writeEnd, line.trace, name, what);
  if (sent.err) return {{}, sent.err};
  const os::deadline end = os::deadlineAfter(line.timeout);

  frame response(mbapResponseHead);
  size_t count = 0;
  if (error err = readUntil(port, response, count, end, line.trace, sent.value)) return {{}, err};
  const result<size_t> length = checkMBAPResponseHead(
      std::span<const uint8_t, mbapResponseHead>(response.data(), mbapResponseHead), transaction,
      unit);
  if (length.err) return {{}, length.err};
  response.resize(length.value);
  if (error err = readUntil(port, response, count, end, line.trace, sent.value)) return {{}, err};
  return {rtuFormOf(response), {}};
}

// The attempt of a Modbus TCP request between its connect and its close.
result<frame> talkMBAP(link& port, const connection& line, std::span<const uint8_t> request) {
  result<frame> response = askMBAP(port, line, request, request[0], "request", "network write");
  if (response.err) return response;
  // The checks of the line's frames: the function asked (a read of holding
  // registers passes the header but is no answer here), the exception flag.
  const result<size_t> length = checkResponseHeader(
      std::span<const uint8_t, 3>(response.value.data(), 3), line.address);
  if (length.err) return {{}, length.err};
  if (error err = checkResponseFrame(response.value)) return {{}, err};
  return response;
}

// The attempt between its open and its close.
result<frame> talk(link& port, const connection& line, std::span<const uint8_t> request,
                   bool clear) {
  if (overMBAP(line)) return talkMBAP(port, line, request);
  // The writes of an attempt share one bound, the response timeout: a line
  // that does not take 16 bytes in that time is as dead as a silent module.
  os::deadline writeEnd = os::deadlineAfter(line.timeout);
  if (clear) {
    if (error err = clearParser(port, writeEnd, line)) return {{}, err};
  }
  const result<os::deadline> sent =
      writeFrame(port, request, writeEnd, line.trace, "request",
                 line.network ? "network write" : "serial write");
  if (sent.err) return {{}, sent.err};
  os::deadline end = os::deadlineAfter(line.timeout);
  if (line.wiring.echo) {
    if (error err = readEcho(port, request, end, line.trace, sent.value)) return {{}, err};
  }

  uint8_t header[3];
  size_t count = 0;
  if (error err = readUntil(port, header, count, end, line.trace, sent.value)) return {{}, err};
  const result<size_t> length = checkResponseHeader(header, line.address);
  if (length.err) {
    return {{}, withEchoHint(length.err, port, header, request, line, end, sent.value)};
  }

  frame response(length.value);
  std::copy(header, header + 3, response.begin());
  if (error err = readUntil(port, response, count, end, line.trace, sent.value)) return {{}, err};
  if (error err = checkResponseFrame(response)) {
    return {{}, withEchoHint(err, port, response, request, line, end, sent.value)};
  }
  return {std::move(response), {}};
}

// The Diustou query over Modbus TCP: to unit 0 as on the line, with no
// parser to clear first.
result<uint8_t> askDiustouAddressMBAP(link& port, const connection& line) {
  const result<frame> reply = askMBAP(port, line, requestReadDiustouAddress(), 0, "Diustou query",
                                      "write Diustou address query");
  if (reply.err) return {0, reply.err};
  if (reply.value.size() != 7) {
    return {0, errorf("unexpected Diustou address response: {}", hex(reply.value))};
  }
  return checkDiustouAddressReply(std::span<const uint8_t, 7>(reply.value.data(), 7));
}

// The Diustou query between its open and its close.
result<uint8_t> askDiustouAddress(link& port, const connection& line) {
  if (overMBAP(line)) return askDiustouAddressMBAP(port, line);
  os::deadline writeEnd = os::deadlineAfter(line.timeout);
  if (error err = clearParser(port, writeEnd, line)) return {0, err};
  const frame query = requestReadDiustouAddress();
  const result<os::deadline> sent = writeFrame(port, query, writeEnd, line.trace, "Diustou query",
                                               "write Diustou address query");
  if (sent.err) return {0, sent.err};
  os::deadline end = os::deadlineAfter(line.timeout);
  if (line.wiring.echo) {
    if (error err = readEcho(port, query, end, line.trace, sent.value)) return {0, err};
  }

  uint8_t reply[7];
  size_t count = 0;
  if (error err = readUntil(port, reply, count, end, line.trace, sent.value)) return {0, err};
  result<uint8_t> address = checkDiustouAddressReply(reply);
  if (address.err) address.err = withEchoHint(address.err, port, reply, query, line, end, sent.value);
  return address;
}

}  // namespace

bool overMBAP(const connection& line) {
  return line.network && line.network->where.kind == net::framing::mbap;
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

result<frame> exchangeOnce(const connection& line, std::span<const uint8_t> request, bool clear) {
  result<link> opened = openAttempt(line);
  if (opened.err) return {{}, opened.err};
  result<frame> out = talk(opened.value, line, request, clear);
  closeAttempt(opened.value, line);
  return out;
}

result<frame> exchange(const connection& line, std::span<const uint8_t> request) {
  result<frame> first = exchangeOnce(line, request, false);
  // A line that cannot be wired as asked would fail the retry the same way.
  if (!first.err || unusableLink(first.err)) return first;
  if (overMBAP(line)) {
    result<frame> again = exchangeOnce(line, request, false);
    if (!again.err) return again;
    return {{}, errorf("normal attempt: {}; plain retry (no parser to clear over Modbus TCP): {}",
                       first.err, wrap(again.err))};
  }
  result<frame> second = exchangeOnce(line, request, true);
  if (!second.err) return second;
  return {{}, errorf("normal attempt: {}; Diustou clear retry: {}", first.err, wrap(second.err))};
}

result<uint8_t> readDiustouAddress(const connection& line) {
  result<link> opened = openAttempt(line);
  if (opened.err) return {0, opened.err};
  result<uint8_t> out = askDiustouAddress(opened.value, line);
  closeAttempt(opened.value, line);
  return out;
}

result<uint8_t> checkDiustouAddressReply(std::span<const uint8_t, 7> reply) {
  if (!validCRC(reply)) return {0, errorf("invalid response CRC: {}", hex(reply))};
  const bool expected = reply[0] == 0x00 && reply[1] == functionReadHoldingRegisters &&
                        reply[2] == 0x02 && reply[3] == 0x00 && reply[4] != 0;
  if (!expected) return {0, errorf("unexpected Diustou address response: {}", hex(reply))};
  return {reply[4], {}};
}

}  // namespace vandrik::modbus

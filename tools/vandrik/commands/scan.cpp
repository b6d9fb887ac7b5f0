// scan: which modules answer on a multi-drop bus. Each address of the list
// is asked once, in ascending order, for its four relay states; one
// parser-clear sequence goes out before the first (where the framing has a
// parser), so a module whose parser is out of step is heard without a
// retry at every address. A module that answers late must not hide the
// next one: each address hears its own reply past what else is on the
// line (askOnce), and the summary tells how much was refused so. Only
// reads.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "commands.h"
#include "flagsets.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/links/link.h"
#include "vandrik/modbus/framing.h"
#include "vandrik/options/ranges.h"
#include "vandrik/quote.h"
#include "vandrik/relay/states.h"
#include "vandrik/report/report.h"

namespace vandrik::commands {

namespace {

using namespace std::chrono_literals;

// An address of the list, in whichever form of the flags' integers it was
// written: told in decimal.
error checkListAddress(uint64_t a) {
  if (a == 0) return newError("-addresses: 0 is the broadcast address, which no module answers");
  if (a > maxScanAddress) {
    return errorf("-addresses: {} is not a unit address (1 to {}; 248 to 255 are reserved)", a,
                  maxScanAddress);
  }
  return {};
}

// The margin of the derived timeout past the bytes' wire time: the module's
// turnaround (a few milliseconds) and a USB adapter's latency timer (an
// FTDI's holds received bytes up to 16 ms by default).
constexpr auto derivedMargin = 20ms;
// Over a network the server's line and pace are its own: a gateway such as
// mbusd waits 100 ms before each request by default, and the slowest line
// (1200 baud) takes some 150 ms for a request and its reply.
constexpr auto networkTimeout = 300ms;

// One redraw of the progress line on standard error, dropped when it does
// not fit at once: the scan never waits for a terminal.
struct progress {
  bool drawn = false;  // a progress line is on the terminal
  bool on = false;     // standard error is a terminal, and no -trace
};

void drawProgress(progress& p, const scanSettings& s, size_t at, uint64_t found) {
  if (!p.on) return;
  const std::string rate =
      s.line.network ? "" : fmt::format(" at {} baud", s.line.baud);
  const std::string text = fmt::format("\rscanning {}/{}{}, {} found\x1b[K", at,
                                       s.addresses.size(), rate, found);
  if (modbus::writeWithoutWaiting(STDERR_FILENO, text)) p.drawn = true;
}

// Clears the progress line, before a report line (which may share the
// terminal) and at the end.
void clearProgress(progress& p) {
  if (!p.drawn) return;
  if (modbus::writeWithoutWaiting(STDERR_FILENO, "\r\x1b[K")) p.drawn = false;
}

}  // namespace

result<std::vector<uint8_t>> parseAddressList(std::string_view list) {
  std::vector<uint8_t> out;
  if (list.empty()) return {{}, newError("-addresses must not be empty: such as 1-247 or 1,5,10-20")};
  for (const options::rangeItem& item : options::splitRanges(list)) {
    if (!item.ok()) {
      return {{}, errorf("-addresses: {} is not an address or a range FIRST-LAST",
                         quote(std::string(item.text)))};
    }
    if (error err = checkListAddress(item.first)) return {{}, err};
    if (error err = checkListAddress(item.last)) return {{}, err};
    if (item.last < item.first) {
      return {{}, errorf("-addresses: range {}-{} must be ascending", item.first, item.last)};
    }
    for (uint64_t a = item.first; a <= item.last; ++a) out.push_back(static_cast<uint8_t>(a));
  }
  std::sort(out.begin(), out.end());
  // A duplicate is refused rather than merged: it is a typing error more
  // often than not (10-20,21 meant as 10-20,31), and the scan would not show it.
  if (const auto twice = std::adjacent_find(out.begin(), out.end()); twice != out.end()) {
    return {{}, errorf("-addresses: {} is listed twice", *twice)};
  }
  return {out, {}};
}

std::chrono::nanoseconds derivedScanTimeout(int64_t baud) {
  // 17.5 characters of 10 bits (8N1): the request (8 bytes), which is still
  // leaving the adapter when the wait starts, the longest reply taken (the
  // read-coils reply, 6 bytes) and the silence of 3.5 characters before it.
  // Rounded up to the millisecond.
  const int64_t bits = 175;
  const int64_t micros = (bits * 1'000'000 + baud - 1) / baud;
  const auto wire = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(micros));
  return wire + derivedMargin;
}

std::chrono::nanoseconds networkScanTimeout() { return networkTimeout; }

result<scanSettings> parseScan(const words& args) {
  result<scanSettings> out;
  modbus::lineSettings& l = out.value.line;
  options::flagSet set{};
  std::string list;
  options::addText(set, &l.port, "port", "/dev/ttyUSB0", "serial device");
  options::addSigned(set, &l.baud, "baud", 9600,
                     "baud rate (usually 9600 for S/X models, otherwise 38400)");
  options::addText(set, &list, "addresses", "1-247",
                   "unit addresses to ask, such as 1-247 or 1,5,10-20");
  options::addDuration(set, &l.timeout, "timeout", 0s,
                       "response timeout per address (default: from the rate)");
  addWaitFlag(set, l);
  wiringFlags wiring;
  addWiringFlags(set, wiring);
  addTraceFlag(set, out.value.trace);
  addJsonFlag(set, out.value.json);
  out.err = options::parse(set, args);
  if (!out.err) out.err = options::unexpectedArguments(set);
  if (out.err) return out;
  out.value.timeoutGiven =
      std::find(set.given.begin(), set.given.end(), "timeout") != set.given.end();
  // The connection's checks, but for the address (the list's own) and a
  // timeout left to the default.
  modbus::lineSettings checked = l;
  checked.address = minAddress;
  if (!out.value.timeoutGiven) checked.timeout = 1s;
  out.err = checkConnection(checked);
  if (out.err) return out;
  const result<std::vector<uint8_t>> addresses = parseAddressList(list);
  if (addresses.err) {
    out.err = addresses.err;
    return out;
  }
  out.value.addresses = addresses.value;
  out.err = wireInto(set, wiring, l);
  if (out.err) return out;
  if (!out.value.timeoutGiven) {
    l.timeout = l.network ? networkScanTimeout() : derivedScanTimeout(l.baud);
  }
  return out;
}

error executeScan(const scanSettings& s, runContext& run) {
  const os::deadline started = std::chrono::steady_clock::now();
  modbus::emit(run.session.trace,
               modbus::scanTimeoutEvent{s.line.timeout, s.timeoutGiven,
                                        s.line.network ? 0 : s.line.baud});
  progress shown{.drawn = false, .on = !s.trace && isatty(STDERR_FILENO) == 1};
  uint64_t found = 0;
  uint64_t refused = 0;
  size_t at = 0;
  for (const uint8_t address : s.addresses) {
    drawProgress(shown, s, ++at, found);
    modbus::lineSettings line = s.line;
    line.address = address;
    const modbus::message request = modbus::requestReadCoils(address, relay::relayCount);
    // The one clear goes with the first request, so nothing else passes
    // between it and a request.
    const modbus::answer heard = modbus::askOnce(line, run.session, request, at == 1);
    refused += heard.refused;
    // A device that does not open, or a server that does not take the
    // connection, would fail alike at every address; so would a line that
    // cannot be wired as asked.
    if (!heard.reached || modbus::unusableLink(heard.reply.err)) {
      clearProgress(shown);
      return heard.reply.err;
    }
    if (heard.reply.err) continue;
    const modbus::message& reply = heard.reply.value;
    report::found hit{.address = address, .relays = std::nullopt, .exception = 0};
    if ((reply.pdu[0] & modbus::exceptionBit) != 0) {
      const uint8_t code = reply.pdu.size() > 1 ? reply.pdu[1] : 0;
      // Behind a gateway, 0x0A and 0x0B are the gateway's own answer that
      // no module is there.
      if (s.line.network && (code == 0x0A || code == 0x0B)) continue;
      hit.exception = code;
    } else {
      const result<relay::relayStates> states = relay::decodeStates(reply);
      if (states.err) continue;
      hit.relays = states.value;
    }
    ++found;
    clearProgress(shown);
    report::emit(run.report, hit);
  }
  clearProgress(shown);
  report::emit(run.report, report::scanned{s.addresses.size(), found,
                                           std::chrono::steady_clock::now() - started, refused});
  if (found == 0) {
    return withKind(errorf("no module answered at {}", printablePath(s.line.port)),
                    errorKind::notFound);
  }
  return {};
}

}  // namespace vandrik::commands

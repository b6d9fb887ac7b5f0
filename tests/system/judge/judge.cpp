#include "judge.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <set>
#include <utility>

namespace vandrik::judge {

namespace {

// A part of s that is there, as awk's substr gives it: never past the end.
std::string_view part(std::string_view s, size_t from, size_t count = std::string_view::npos) {
  if (from >= s.size()) return {};
  return s.substr(from, count);
}

// The whitespace-separated fields of a line, as awk splits it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view field(const std::vector<std::string_view>& f, size_t i) {
  return i < f.size() ? f[i] : std::string_view{};
}

// A hexadecimal number, with or without 0x, either case.
std::optional<unsigned long> hexValue(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hex2(unsigned v) { return fmt::format("{:02x}", v); }

// A USB control request the FTDI emulation took, as written:
// "usb_serial_handle_control dev 0:1 got control 0x4001, value 0x303".
struct control {
  std::string_view request, value;  // "0x4001", "0x303"
};
std::optional<control> controlOf(std::string_view line) {
  const auto f = fields(line);
  if (field(f, 0) != "usb_serial_handle_control" || field(f, 4) != "control" ||
      !field(f, 5).ends_with(',') || field(f, 6) != "value") {
    return std::nullopt;
  }
  return control{f[5].substr(0, f[5].size() - 1), field(f, 7)};
}

// A request the simulator took: "rx N HEX ...".
bool isTaken(std::string_view line) {
  return line.starts_with("rx ") && line.size() > 3 && line[3] >= '0' && line[3] <= '9';
}

// A read of the coils taken (function 01).
bool isRead(std::string_view line) {
  if (!isTaken(line)) return false;
  size_t i = 3;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return part(line, i, 1) == " " && part(line, i + 3, 2) == "01";
}

size_t readsTaken(std::span<const std::string> lines) {
  size_t n = 0;
  for (const std::string& l : lines) n += isRead(l) ? 1 : 0;
  return n;
}

bool anyTaken(std::span<const std::string> lines) {
  for (const std::string& l : lines) {
    if (isTaken(l)) return true;
  }
  return false;
}

// Bytes at a rate other than the simulator's: "rx-ignored HEX baud".
bool metWrongRate(std::span<const std::string> lines) {
  for (const std::string& l : lines) {
    if (std::string_view(l).ends_with(" baud")) return true;
  }
  return false;
}

// The lines as the system stage quotes them, one after another.
std::string quoted(std::span<const std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// One thing the trace shows on the check's line: RTS and DTR set (`m`;
// DTR -1: left as it was), a bulk transfer out started (`s`), or bytes sent
// (`b`: one byte, as hex, on a UART; a transfer's length on the FTDI).
struct event {
  char kind = 'b';
  int rts = -1, dtr = -1;
  std::string byte;
  long count = 0;
};

int bit(unsigned long v, int n) { return static_cast<int>((v >> n) & 1); }

error unreadable(std::string_view line) { return errorf("unreadable trace line: {}", line); }

// What the trace shows of the line. The PL011: writes to UARTCR (0x30,
// bit 11 RTS, bit 10 DTR) and UARTDR (0x00). The 16550: writes to MCR (4,
// bit 1 RTS, bit 0 DTR) and to THR (0) while LCR (3) has DLAB (bit 7)
// clear. The FTDI: modem control requests 0x4001 (value = mask << 8 |
// levels; RTS 0x2, DTR 0x1) and the bulk OUT transfers (endpoint 4) with
// the length each carried.
result<std::vector<event>> eventsOf(driver line, std::span<const std::string> trace) {
  std::vector<event> ev;
  bool dlab = false;
  std::set<std::string_view> outgoing;
  for (const std::string& text : trace) {
    const auto f = fields(text);
    const std::string_view name = field(f, 0);
    if (line == driver::pl011 && name == "pl011_write") {
      const auto a = hexValue(field(f, 2)), v = hexValue(field(f, 4));
      if (!a || !v) return {{}, unreadable(text)};
      if (*a == 0x30) ev.push_back({'m', bit(*v, 11), bit(*v, 10), {}, 0});
      if (*a == 0) ev.push_back({'b', -1, -1, hex2(*v % 256), 1});
    } else if (line == driver::uart16550 && name == "serial_write") {
      const auto a = hexValue(field(f, 3)), v = hexValue(field(f, 5));
      if (!a || !v) return {{}, unreadable(text)};
      if (*a == 3) dlab = bit(*v, 7);
      if (*a == 4) ev.push_back({'m', bit(*v, 1), bit(*v, 0), {}, 0});
      if (*a == 0 && !dlab) ev.push_back({'b', -1, -1, hex2(static_cast<unsigned>(*v)), 1});
    } else if (line == driver::ftdi && name == "usb_serial_handle_control") {
      const auto c = controlOf(text);
      if (!c || c->request != "0x4001") continue;
      const auto v = hexValue(c->value);
      if (!v) return {{}, unreadable(text)};
      const unsigned long mask = *v >> 8;
      if (bit(mask, 1)) ev.push_back({'m', bit(*v, 1), bit(mask, 0) ? bit(*v, 0) : -1, {}, 0});
    } else if (line == driver::ftdi && name == "usb_xhci_xfer_start" && field(f, 5) == "4,") {
      outgoing.insert(field(f, 1));
      ev.push_back({'s', -1, -1, {}, 0});
    } else if (line == driver::ftdi && name == "usb_xhci_xfer_success" &&
               outgoing.erase(field(f, 1)) > 0) {
      const std::string_view len = field(f, 3);
      long n = 0;
      std::from_chars(len.data(), len.data() + len.size(), n);
      ev.push_back({'b', -1, -1, {}, n});
    }
  }
  return {std::move(ev), {}};
}

// The bulk transfers out that the FTDI adapter started in these trace lines.
result<size_t> bulkTransfersOut(std::span<const std::string> trace) {
  auto [ev, err] = eventsOf(driver::ftdi, trace);
  if (err) return {{}, err};
  size_t n = 0;
  for (const event& e : ev) n += e.kind == 's' ? 1 : 0;
  return {n, {}};
}

}  // namespace

replayed replay(std::span<const std::string> transcript, unsigned start) {
  replayed r;
  unsigned coils = start & 0xf;
  r.coils.push_back(coils);
  r.writes.push_back("-");
  for (const std::string& line : transcript) {
    std::string write = "-";
    const auto f = fields(line);
    const std::string_view frame = field(f, 2);
    // Write single coil (05): the relay's address from 0, ff00 for on.
    if (field(f, 0) == "rx" && part(frame, 2, 2) == "05") {
      if (const auto address = hexValue(part(frame, 4, 4))) {
        const unsigned long relay = *address + 1;
        const bool on = part(frame, 8, 4) == "ff00";
        if (relay <= 4) coils = on ? coils | (1u << (relay - 1)) : coils & ~(1u << (relay - 1));
        write = fmt::format("{}={}", relay, on ? 1 : 0);
      }
    }
    r.coils.push_back(coils);
    r.writes.push_back(std::move(write));
  }
  return r;
}

error finalCoilsAddUp(std::string_view name, std::span<const std::string> transcript,
                      const replayed& r) {
  const std::string final = transcript.empty() ? "" : transcript.back();
  const std::string give = hex2(r.coils.back());
  if (final == "coils " + give) return {};
  return errorf("{}: the simulator ended with \"{}\"; its writes give {}", name, final, give);
}

result<std::string> direction(const step& s, int sendLevel, accounting how) {
  const bool ftdi = s.line == driver::ftdi;
  // What the simulator took (each frame) and got (every byte, taken or not).
  std::vector<std::string> frames;
  std::string received;
  for (const std::string& line : s.transcript) {
    const auto f = fields(line);
    if (field(f, 0) == "rx-clear" || isTaken(line)) {
      const std::string_view hex = field(f, field(f, 0) == "rx-clear" ? 1 : 2);
      frames.emplace_back(hex);
      received += hex;
    } else if (field(f, 0) == "rx-ignored") {
      received += field(f, 1);
    }
  }
  auto [ev, err] = eventsOf(s.line, s.trace);
  if (err) return {{}, err};

  // The console is a 16550 too, and its events look the same: during a step
  // it writes only the guest's closing SYNC line, which comes off the end.
  if (s.line == driver::uart16550) {
    const std::string console = "SYNC end " + s.check + "\r\n";
    for (size_t k = console.size(); k > 0; --k) {
      if (ev.empty() || ev.back().kind != 'b' ||
          ev.back().byte != hex2(static_cast<unsigned char>(console[k - 1]))) {
        return {{}, newError("the 16550s wrote more than the tool and the SYNC line on the console")};
      }
      ev.pop_back();
    }
  }

  struct frame {
    std::string bytes;  // UARTs
    long count = 0;     // FTDI
  };
  std::vector<frame> sent;  // each frame between a switch to send and back
  bool sending = false;
  int rts = -1, dtr = -1, changes = 0;
  frame current;
  for (const event& e : ev) {
    if (e.kind == 'm') {
      if (rts >= 0 && e.rts != rts) ++changes;
      rts = e.rts;
      const bool dtrMoved = e.dtr >= 0 && dtr >= 0 && e.dtr != dtr;
      if (e.dtr >= 0) dtr = e.dtr;
      if (e.rts == sendLevel && !sending) {
        sending = true;
        current = {};
      } else if (e.rts != sendLevel && sending) {
        sending = false;
        if (current.count == 0) continue;
        sent.push_back(current);
        // The close's hang-up drops DTR and RTS together: a tool that never
        // switched back would pass but for this.
        if (dtrMoved) {
          return {{}, errorf("RTS went back after frame {} only with DTR, as the close drops them",
                             sent.size())};
        }
      }
      continue;
    }
    if (!sending) {
      const std::string what = e.kind == 's' ? "a bulk transfer"
                               : ftdi        ? fmt::format("{} bytes", e.count)
                                             : "byte " + e.byte;
      if (sent.empty()) return {{}, errorf("{} went out before RTS was switched to send", what)};
      return {{}, errorf("{} went out with RTS at receive, after frame {}", what, sent.size())};
    }
    current.bytes += e.byte;
    current.count += e.count;
  }
  if (sending && current.count > 0) {
    return {{}, errorf("RTS still at send after frame {}", sent.size() + 1)};
  }

  if (how == accounting::none) {
    if (!sent.empty() || !frames.empty()) {
      return {{}, errorf("{} frames sent, {} taken: want none", sent.size(), frames.size())};
    }
    return {"nothing sent", {}};
  }
  if (frames.empty()) return {{}, newError("the simulator took no frame")};
  // Each frame taken, in order, is one period on its own.
  size_t j = 0;
  for (size_t i = 0; i < sent.size() && j < frames.size(); ++i) {
    const bool same = ftdi ? sent[i].count == static_cast<long>(frames[j].size() / 2)
                           : sent[i].bytes == frames[j];
    if (same) ++j;
  }
  if (j < frames.size()) {
    const std::string which = ftdi ? fmt::format("of {} bytes", frames[j].size() / 2) : frames[j];
    return {{}, errorf("frame {} taken but not sent on its own between RTS switches", which)};
  }
  if (how == accounting::all) {
    std::string all;
    long count = 0;
    for (const frame& f : sent) {
      all += f.bytes;
      count += f.count;
    }
    if (ftdi && count != static_cast<long>(received.size() / 2)) {
      return {{}, errorf("sent between RTS switches: {} bytes; the simulator got {} bytes", count,
                         received.size() / 2)};
    }
    if (!ftdi && all != received) {
      return {{}, errorf("sent between RTS switches: {}; the simulator got {}", all, received)};
    }
  }
  const bool one = sent.size() == 1;
  return {fmt::format("{} frame{} on {} own between RTS to send and back; RTS changed {} times in "
                      "the step",
                      sent.size(), one ? "" : "s", one ? "its" : "their", changes),
          {}};
}

error handedBack(std::span<const std::string> transcript) {
  std::string taken;
  for (const std::string& line : transcript) {
    const auto f = fields(line);
    const bool clear = field(f, 0) == "rx-clear";
    if ((clear || isTaken(line)) && taken.empty()) {
      taken = field(f, clear ? 1 : 2);
    } else if (field(f, 0) == "echo" && !taken.empty()) {
      if (line != "echo " + taken) {
        return errorf("took {}, handed back {}", taken, part(line, 5));
      }
      taken.clear();
    } else if (field(f, 0) != "echo" && !taken.empty()) {
      // Anything else before the echo, another request too.
      return errorf("took {}, did not hand it back", taken);
    }
  }
  if (!taken.empty()) return errorf("took {}, did not hand it back", taken);
  return {};
}

int lastLatencyTimer(std::span<const std::string> trace, int none) {
  int last = none;
  for (const std::string& line : trace) {
    const auto c = controlOf(line);
    if (!c || c->request != "0x4009") continue;
    if (const auto v = hexValue(c->value)) last = static_cast<int>(*v);
  }
  return last;
}

std::vector<std::string> controlRequests(std::span<const std::string> trace) {
  std::vector<std::string> out;
  for (const std::string& line : trace) {
    if (const auto c = controlOf(line)) out.push_back(fmt::format("{} {}", c->request, c->value));
  }
  return out;
}

result<std::string> hostCheck(const step& s) {
  const std::string_view check = s.check;
  const size_t colon = check.find(':');
  const std::string_view what = colon == std::string_view::npos ? "" : check.substr(colon + 1);
  const std::span<const std::string> seg = s.transcript;

  const replayed r = replay(seg, s.coilsBefore);
  std::string wrote;  // "RELAY=0|1 " for each write taken
  for (size_t i = 1; i < r.writes.size(); ++i) {
    if (r.writes[i] != "-") wrote += r.writes[i] + " ";
  }
  const std::string before = hex2(s.coilsBefore), after = hex2(r.coils.back());
  const size_t reads = readsTaken(seg);
  auto fail = [](std::string why) { return result<std::string>{{}, newError(std::move(why))}; };
  // The request reached the simulator and nothing was written.
  auto readOnly = [&]() -> error {
    if (reads == 0) return newError("no read request taken");
    if (!wrote.empty()) return newError("relays written: " + wrote);
    return {};
  };
  auto switched = [&](unsigned relayBit, int relay) -> error {
    if (after == hex2(s.coilsBefore ^ relayBit)) return {};
    return errorf("coils {} -> {}, want relay {} switched", before, after, relay);
  };

  if (what == "status" || what == "trace" || what == "after-sigkill" || what == "count") {
    if (error err = readOnly()) return {{}, err};
    return {};
  }
  if (what == "set") {
    if (error err = switched(8, 4)) return {{}, err};
    return {};
  }
  if (what == "set-temporary") {
    const unsigned was = s.coilsBefore & 1;
    if (wrote != fmt::format("1={} 1={} ", 1 - was, was)) {
      return fail(fmt::format("writes: {}, want relay 1 switched and back", wrote.empty() ? "none" : wrote));
    }
    if (after != before) return fail(fmt::format("coils {} -> {}", before, after));
    return {};
  }
  if (what == "sequence-sigint") {
    if ((" " + wrote).find(" 1=1 ") == std::string::npos) return fail("relay 1 was never switched ON");
    if (after != before) return fail(fmt::format("coils {} -> {}, want the originals", before, after));
    return {};
  }
  if (what == "probe") {
    // Bytes at a wrong rate prove the guest's rate changes reached the host.
    if (!metWrongRate(seg)) return fail("no request met a wrong rate");
    if (!anyTaken(seg)) return fail("no request taken");
    return {};
  }
  if (what == "busy") {
    // The refused run sent nothing: every request taken would be its.
    if (anyTaken(seg)) return fail("a request was taken: " + quoted(seg));
    return {};
  }
  if (what == "custom-rate") {
    for (const std::string& line : s.trace) {
      const std::string_view l = line;
      if (l.starts_with("usb_serial_set_baud") && l.ends_with(" 12345")) return {};
    }
    return fail("no usb_serial_set_baud 12345 in the trace");
  }
  if (what == "low-latency") {
    // 1 during the attempt, then back as it was before.
    std::vector<int> seen;
    std::string list;
    for (const std::string& line : s.trace) {
      const auto c = controlOf(line);
      const auto v = c && c->request == "0x4009" ? hexValue(c->value) : std::nullopt;
      if (!v) continue;
      seen.push_back(static_cast<int>(*v));
      list += fmt::format("{} ", *v);
    }
    bool low = false;  // a 1 before the last value (none: no last either)
    for (size_t i = 0; i + 1 < seen.size(); ++i) low = low || seen[i] == 1;
    if (!low || seen.back() != s.latencyBefore) {
      return fail(fmt::format("latency timer set to: {}, want 1 then {}", list.empty() ? "nothing" : list,
                              s.latencyBefore));
    }
    return {};
  }
  if (what == "rs485-status") {
    if (error err = readOnly()) return {{}, err};
    return direction(s, 1, accounting::all);
  }
  if (what == "rs485-rts" || what == "rs485-rts-inverted" || what == "echo-rs485") {
    if (error err = switched(2, 2)) return {{}, err};
    if (what == "echo-rs485") {
      if (error err = handedBack(seg)) return {{}, err};
    }
    return direction(s, what == "rs485-rts-inverted" ? 0 : 1, accounting::all);
  }
  if (what == "rs485-kernel") {
    if (s.line == driver::pl011) {
      // Two status reads; under RTS_ON_SEND, the polarity the guest found,
      // the PL011 clears its RTS bit while sending.
      if (reads < 2) return fail("not two read requests taken");
      if (!wrote.empty()) return fail("relays written: " + wrote);
      return direction(s, 0, accounting::all);
    }
    if (!seg.empty()) return fail("the simulator got: " + quoted(seg));
    return direction(s, 1, accounting::none);
  }
  if (what == "rs485-probe") {
    if (!anyTaken(seg)) return fail("no request taken");
    if (s.line == driver::pl011) return direction(s, 0, accounting::taken);
    if (!metWrongRate(seg)) return fail("no request met a wrong rate");
    return direction(s, 1, accounting::taken);
  }
  // The gateway in front of the line, the tool its client over the guest's
  // loopback. On the 16550 the gateway switches RTS itself (-rs485 rts):
  // its frames are judged as the tool's own.
  const bool rs485 = s.line == driver::uart16550;
  if (what == "gateway-status") {
    if (error err = readOnly()) return {{}, err};
    if (rs485) return direction(s, 1, accounting::all);
    return {};
  }
  if (what == "gateway-set") {
    // The guest switches on the first relay that is off.
    int relay = 1;
    while (relay <= 4 && ((s.coilsBefore >> (relay - 1)) & 1) != 0) ++relay;
    if (relay > 4) return fail("every relay on already: none to switch on");
    if (error err = switched(1u << (relay - 1), relay)) return {{}, err};
    // -confirm's read-back went through the gateway too.
    if (reads == 0) return fail("no read-back taken");
    if (rs485) return direction(s, 1, accounting::all);
    return {};
  }
  if (what == "gateway-stop") {
    // Stopping an idle gateway sends nothing: it only gives the line back.
    if (!seg.empty()) return fail("the simulator got: " + quoted(seg));
    if (rs485) return direction(s, 1, accounting::none);
    const auto out = bulkTransfersOut(s.trace);
    if (out.err) return {{}, out.err};
    if (out.value > 0) return fail(fmt::format("{} bulk transfers out", out.value));
    return {"nothing sent", {}};
  }
  if (what == "echo" || what == "echo-missing") {
    // The request reached the simulator, which handed it back as it came.
    if (error err = readOnly()) return {{}, err};
    if (error err = handedBack(seg)) return {{}, err};
    return {};
  }
  return fail("unknown check");
}

}  // namespace vandrik::judge

#include "transaction.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "vandrik/links/link.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/framing.h"
#include "vandrik/os/clock.h"
#include "vandrik/quote.h"
#include "vandrik/wire/wire.h"

namespace vandrik::modbus {

namespace {

constexpr std::chrono::milliseconds settlePause{25};

// The pauses between tries at a held line: the first one short, as a run
// of the holder is often nearly over; then doubling, up to a cap that
// keeps the line from standing idle for long once it is given up.
constexpr std::chrono::microseconds firstWaitPause{250};
constexpr std::chrono::milliseconds waitPauseCap{2};

// One attempt's wait for a held line: when the attempt began (the wait's
// bound counts from there), the next pause, and what held the line the
// last time it was tried (empty: it has not been found held, or the wait
// was told already).
struct lineWait {
  os::deadline end{};
  std::chrono::nanoseconds pause = firstWaitPause;
  os::deadline began{};
  std::string_view heldBy;
  bool tried = false;  // a try after a pause: its own failures go untraced
  bool cancelled = false;  // the session's cancel descriptor ended the wait
  // The trace of a network try after a pause, kept until it is known
  // whether the server took it: a try that is turned away leaves no lines.
  std::string kept;
  std::string gotLine;  // the wait's line for the kept try, told once it is taken
};

lineWait startWait(const lineSettings& line) {
  lineWait w;
  if (line.wait > std::chrono::nanoseconds{0}) {
    w.began = std::chrono::steady_clock::now();
    w.end = w.began + line.wait;
  }
  return w;
}

// What an open's error says holds the line, or empty for another failure.
std::string_view heldBy(const error& err) {
  if (is(err, serial::lineLocked())) return "lock";
  if (is(err, serial::lineInExclusiveUse())) return "exclusive use";
  if (is(err, net::connectionRefused())) return "connection refused";
  if (is(err, net::connectionReset())) return "connection reset";
  return {};
}

// True when `fd` becomes readable within `pause` (none: only a look). What
// made it so is left for its owner to take.
bool cancelled(int fd, std::chrono::nanoseconds pause) {
  if (fd < 0) return false;
  const os::deadline end = os::deadlineAfter(pause);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const timespec left = os::timeLeft(end);
    const int ready = ppoll(&p, 1, &left, nullptr);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) {
      // Cannot watch it any more: the pause passes all the same.
      std::this_thread::sleep_until(end);
      return false;
    }
  }
}

// After a try that found the line held by `by`: true after a pause, when
// the wait has time left; false when there is no wait, or it ran out or
// was cancelled (traced as given up; w.cancelled then raised).
bool waitAgain(const lineSettings& line, lineWait& w, std::string_view by, session& run) {
  if (line.wait <= std::chrono::nanoseconds{0} || by.empty()) return false;
  tracer* const trace = run.trace;
  w.heldBy = by;
  const os::deadline now = std::chrono::steady_clock::now();
  w.cancelled = cancelled(run.cancel, {});
  if (w.cancelled || now >= w.end) {
    // The last try shows in full, then that the wait gave up.
    if (trace != nullptr) releaseKept(*trace);
    emit(trace, waitEvent{by, now - w.began, true});
    return false;
  }
  w.kept.clear();
  w.gotLine.clear();
  const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(w.pause, w.end - now);
  if (run.cancel < 0) {
    std::this_thread::sleep_for(pause);
  } else if (cancelled(run.cancel, pause)) {
    w.cancelled = true;
    if (trace != nullptr) releaseKept(*trace);
    emit(trace, waitEvent{by, std::chrono::steady_clock::now() - w.began, true});
    return false;
  }
  w.pause = std::min<std::chrono::nanoseconds>(w.pause * 2, waitPauseCap);
  w.tried = true;
  if (trace != nullptr && line.network) trace->kept = &w.kept;
  return true;
}

// An attempt whose wait for a held line the session's cancel descriptor
// ended: it was stopped, not refused by the line, and tells so by its
// kind. The command that cancelled says what that means for its run.
error waitCancelled(std::string_view by) {
  return withKind(errorf("wait for the line (held: {}) cancelled", by), errorKind::interrupted);
}

// The end of an attempt that waited, its last try not turned away: the
// wait's line and the try's lines kept are written.
void endWait(lineWait& w, tracer* trace) {
  if (trace == nullptr || trace->kept != &w.kept) return;
  w.kept.insert(0, w.gotLine);
  releaseKept(*trace);
}

// A try that got the line after waiting: how long, and what held it. A
// network try's line waits with the try's others until the server is seen
// to take it (endWait): one it turns away has waited on, not got the line.
void tellWait(lineWait& w, tracer* trace) {
  if (w.heldBy.empty() || trace == nullptr) return;
  const os::deadline now = std::chrono::steady_clock::now();
  const waitEvent told{w.heldBy, now - w.began, false};
  if (trace->kept == &w.kept) {
    w.gotLine = traceLine(told, trace->start, now);
  } else {
    emit(trace, told);
  }
  w.heldBy = {};
}

// The functions a transaction asks, and so the only ones it takes back.
constexpr uint8_t askedFunctions[] = {functionReadCoils, functionWriteCoil};

// The end of every attempt, on every path. A failed close changes nothing
// the attempt found.
void closeAttempt(link& port, const lineSettings& line, session& run) {
  const error err = closeLink(port);
  emit(run.trace, closeEvent{line.port, err});
}

void traceOpenOf(const serial::serialPort& port, const lineSettings& line, tracer* trace) {
  traceSerialOpen(port, line.port, line.baud, trace);
}

void traceOpenOf(const net::tcpLink& link, const lineSettings&, tracer* trace) {
  traceConnect(link, trace);
}

// Traces the open, with what the link reports of itself. Reading the
// settings back costs calls an attempt otherwise does without: only for
// the trace.
void traceOpen(const link& l, const lineSettings& line, tracer* trace) {
  if (trace == nullptr) return;
  std::visit([&](const auto& kind) { traceOpenOf(kind, line, trace); }, l);
}

// The link the line names: a connection to the run's network peer within
// the response timeout, each address that refused traced; or the serial
// device at its rate. The error is the link's own, unwrapped.
result<link> openLinkOf(const lineSettings& line, session& run, bool quiet) {
  if (!line.network) return openSerialLink(line.port, line.baud, line.wiring.rs485);
  // A peer never resolved has no address to try: the connect says so.
  const net::peer unresolved{*line.network, {}};
  std::vector<net::connectFailure> failed;
  result<link> connected = connectLink(run.peer ? *run.peer : unresolved,
                                       os::deadlineAfter(line.timeout),
                                       run.trace != nullptr && !quiet ? &failed : nullptr);
  traceConnectFailures(failed, run.trace);
  return connected;
}

// A flush that finds the connection gone ends the attempt as the
// network's failure; on a serial line, as the line's.
error flushFailure(const error& err, const lineSettings& line) {
  if (kindOf(err).kind != errorKind::none) return err;
  return withKind(err, line.network ? errorKind::network : errorKind::io);
}

// The steps every exchange with the module begins with, the Diustou
// address query's too: open at the rate ("open %s: %w") or connect
// ("connect %s: %w", the address and the system's text), the 50 ms read
// timeout, a flush of stale input; a connection that the flush finds reset
// or closed ends the attempt there, with that error. The port closes with
// its owner, or earlier through closeAttempt. A line found held is tried
// again while the wait `w` lasts: the first try traces as ever, the ones
// after it nothing of their failures, only the wait once it ends.
result<link> openAttempt(const lineSettings& line, session& run, lineWait& w) {
  for (;;) {
    const bool quiet = w.tried;
    result<link> opened = openLinkOf(line, run, quiet);
    if (opened.err) {
      if (!quiet && !line.network) emit(run.trace, openFailure{line.port, opened.err});
      if (waitAgain(line, w, heldBy(opened.err), run)) continue;
      if (w.cancelled) return {{}, waitCancelled(w.heldBy)};
      if (line.network) {
        return {{}, withKind(errorf("connect {}", wrap(opened.err)), errorKind::network)};
      }
      return {{}, withKind(errorf("open {}: {}", printablePath(line.port), wrap(opened.err)),
                           errorKind::open)};
    }
    // A quiet try traces its connection once the flush has found it alive.
    if (!quiet) traceOpen(opened.value, line, run.trace);
    setLinkReadTimeout(opened.value, readStep);
    if (error err = flushLinkInput(opened.value)) {
      if (is(err, net::connectionReset())) {
        if (quiet) {
          (void)closeLink(opened.value);
        } else {
          closeAttempt(opened.value, line, run);
        }
        if (waitAgain(line, w, "connection reset", run)) continue;
        if (w.cancelled) return {{}, waitCancelled(w.heldBy)};
        return {{}, flushFailure(err, line)};
      }
      if (quiet) traceOpen(opened.value, line, run.trace);
      closeAttempt(opened.value, line, run);
      return {{}, flushFailure(err, line)};
    }
    if (quiet) {
      tellWait(w, run.trace);
      traceOpen(opened.value, line, run.trace);
    }
    return opened;
  }
}

// One write of a whole frame before writeEnd, the transceiver turned to
// send around it where the tool does that: the moment the frame had left
// (so a response's time counts from there), or "<what>: wrote %d/%d: %w".
// `name` is the frame's name in the trace, whose time moves writeEnd on:
// the writes' bound is the module's time.
result<os::deadline> writeFrame(link& port, std::span<const uint8_t> bytes,
                                os::deadline& writeEnd, tracer* trace, std::string_view name,
                                std::string_view what) {
  const frameSent sent = sendFrame(port, bytes, writeEnd, trace, name);
  if (sent.toSend) return {{}, withKind(errorf("{}: {}", what, wrap(sent.toSend)), errorKind::write)};
  if (sent.write) {
    return {{}, withKind(errorf("{}: wrote {}/{}: {}", what, sent.count, bytes.size(),
                                wrap(sent.write)),
                         errorKind::write)};
  }
  if (sent.back) return {{}, withKind(errorf("{}: {}", what, wrap(sent.back)), errorKind::write)};
  return {sent.at, {}};
}

// A line that hands back what is sent, read without -echo, puts the
// request where the response should be. Only bytes that no reply can
// explain tell that: the whole request, and for a write (whose reply is its
// request) at least one byte more. A response that failed its checks while
// matching the request so far is read on, by the attempt's end, as far as
// that takes. A timeout, a reset, a close or a hang-up tells nothing of
// the kind: those errors never reach here.
error withEchoHint(error err, link& port, std::span<const uint8_t> arrived,
                   std::span<const uint8_t> request, const lineSettings& line, tracer* trace,
                   os::deadline end, os::deadline sent) {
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
    if (r.count > 0) end += emit(trace, readEvent{std::span(seen).subspan(count, r.count), sent});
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
error clearParser(link& port, os::deadline& writeEnd, const lineSettings& line, tracer* trace) {
  const result<os::deadline> wrote = writeFrame(port, parserClearSequence, writeEnd, trace,
                                                "parser-clear sequence",
                                                "write Diustou parser-clear sequence");
  if (wrote.err) return wrote.err;
  if (line.wiring.echo) {
    os::deadline end = os::deadlineAfter(line.timeout);
    if (error err = readEcho(port, parserClearSequence, end, trace, wrote.value)) return err;
  }
  writeEnd += emit(trace, pauseEvent{"settle", settlePause});
  std::this_thread::sleep_for(settlePause);
  // Whatever the module said to the clear sequence must not pass for the reply.
  return flushLinkInput(port);
}


// How many bytes of a stretch of noise its trace line shows: enough to
// know it again among the reads, never a flood's worth.
constexpr size_t shownNoise = 16;
// What a read asks for once something was passed over: the line is then
// read in chunks, as what comes may be long (a flood) and is dropped anyway.
constexpr size_t huntChunk = 256;

// Bytes passed over as no frame, told as one once the stretch ends.
struct noiseStretch {
  size_t count = 0;
  frame first;  // up to shownNoise of them
};

void addNoise(noiseStretch& n, std::span<const uint8_t> bytes) {
  n.count += bytes.size();
  const size_t room = shownNoise - std::min(shownNoise, n.first.size());
  n.first.insert(n.first.end(), bytes.begin(),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
}

// A stretch ends where a frame begins, or with the wait: one refusal.
void tellNoise(noiseStretch& n, uint8_t unit, tracer* trace, uint64_t& refused,
               os::deadline& end) {
  if (n.count == 0) return;
  end += emit(trace, refusedEvent{n.first, n.count, false, unit});
  ++refused;
  n = {};
}

// The reply of one unit on a line others may share (a scan's), heard past
// what else arrives first: a whole frame that is not that reply (a late
// reply of another unit, one of a function not asked) and each stretch of
// bytes that make no frame (the rest of a reply cut short, noise) is
// passed over, traced and counted in `refused`, and the line read on until
// the reply arrives whole with a good CRC or `end` passes. While a frame
// begun waits for its bytes, the reply is looked for past its start too,
// so that a head of noise announcing a long frame hides nothing. Reads
// first ask for what the frame begun lacks, so that a clean reply is read
// as a plain one is: its head, then the rest. `arrived` counts the bytes
// read. The end of the wait is a timeout, as a plain read's: one that
// leaves the start of the reply wanted unfinished refuses nothing more;
// bytes left of anything else are refused with the stretch before them.
result<frame> hearReply(link& port, const replyWanted& want, os::deadline end, tracer* trace,
                        os::deadline sent, uint64_t& refused, size_t& arrived) {
  frame bytes;    // read, from `at` on not yet passed over
  size_t at = 0;  // dropped before a read, not byte by byte: a flood is long
  noiseStretch noise;
  bool passed = false;
  for (;;) {
    const std::span<const uint8_t> left = std::span(bytes).subspan(at);
    const rtuPiece piece = nextRTUPiece(left, want);
    const auto drop = [&](size_t n) {
      at += n;
      passed = true;
    };
    switch (piece.kind) {
      case rtuPieceKind::reply:
        tellNoise(noise, want.unit, trace, refused, end);
        return {frame(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(piece.length)), {}};
      case rtuPieceKind::other:
        tellNoise(noise, want.unit, trace, refused, end);
        end += emit(trace, refusedEvent{left.first(piece.length), piece.length, true, want.unit});
        ++refused;
        drop(piece.length);
        continue;
      case rtuPieceKind::noise:
        addNoise(noise, left.first(1));
        drop(1);
        continue;
      case rtuPieceKind::more:
        break;
    }
    if (!left.empty()) {
      if (const std::optional<size_t> mine = findRTUReply(left.subspan(1), want)) {
        addNoise(noise, left.first(1 + *mine));
        drop(1 + *mine);
        continue;
      }
    }
    if (std::chrono::steady_clock::now() > end) {
      const bool cut = piece.wanted && !left.empty();
      if (!cut) addNoise(noise, left);
      tellNoise(noise, want.unit, trace, refused, end);
      const size_t got = cut ? left.size() : 0;
      const size_t of = cut ? piece.length : firstRead(framing::rtu, want);
      emit(trace, timeoutEvent{left.first(got), of, sent});
      return {{}, withKind(errorf("timeout after reading {}/{} bytes", got, of),
                           errorKind::timeout)};
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
    const size_t had = bytes.size();
    const size_t lacking = piece.length > had ? piece.length - had : 1;
    bytes.resize(had + (passed ? std::max(lacking, huntChunk) : lacking));
    const result<size_t> r = readOnce(port, std::span(bytes).subspan(had), end, trace, sent);
    bytes.resize(had + r.value);
    if (r.err) return {{}, r.err};
    arrived += r.value;
  }
}

// What an attempt sends: the message, its name in the trace ("request",
// "Diustou query") and in a failed write (empty: the link's own, "serial
// write" or "network write").
struct outgoing {
  const message& request;
  std::string_view name;
  std::string_view what;
};

// The attempt between its open and its close: the parser-clear sequence
// first where asked and the framing has a parser to clear; the request,
// framed (with the run's next transaction identifier where the framing
// numbers requests); its echo read back with -echo; then the reply read
// as `want` says, decoded and judged by `accept` (the caller's check of
// the message: a result). A refusal by the framing's checks or by
// `accept` is looked at for a line that echoes; a failed write or read, or
// a timeout, is not. `unanswered` is set when the connection was reset
// before the server said or took anything: at the request's write (the
// first of the connection: no clear sequence went before), or at the first
// read of the reply with no byte of it (nor an echo) come: a server that
// turned the client away. With `passedOver`, on a framing whose line others
// share, the reply is heard past what else comes first (hearReply), which
// counts there what it refused; without it, the first head read decides.
template <typename Accept>
std::invoke_result_t<Accept, const message&> talk(link& port, const lineSettings& line,
                                                   session& run, const outgoing& out, bool clear,
                                                   replyWanted want, Accept accept,
                                                   bool& unanswered, uint64_t* passedOver) {
  const framing f = framingOf(line);
  const bool echoable = mayEcho(f);
  // The writes of an attempt share one bound, the response timeout: a line
  // that does not take 16 bytes in that time is as dead as a silent module.
  os::deadline writeEnd = os::deadlineAfter(line.timeout);
  const bool cleared = clear && hasParserToClear(f);
  if (cleared) {
    if (error err = clearParser(port, writeEnd, line, run.trace)) return {{}, err};
  }
  if (numbersRequests(f)) want.transaction = ++run.ids.last;
  const frame framed = encodeFrame(f, out.request, want.transaction);
  const std::string_view what = out.what.empty() ? writeName(port) : out.what;
  const result<os::deadline> sent = writeFrame(port, framed, writeEnd, run.trace, out.name, what);
  if (sent.err) {
    // A reset that refuses the first write took none of it: as turned away.
    unanswered = !cleared && is(sent.err, net::connectionReset());
    return {{}, sent.err};
  }
  os::deadline end = os::deadlineAfter(line.timeout);
  if (echoable && line.wiring.echo) {
    if (error err = readEcho(port, framed, end, run.trace, sent.value)) return {{}, err};
  }

  if (passedOver != nullptr && sharesTheLine(f)) {
    size_t arrived = 0;
    const result<frame> heard =
        hearReply(port, want, end, run.trace, sent.value, *passedOver, arrived);
    if (heard.err) {
      unanswered = arrived == 0 && !cleared && !(echoable && line.wiring.echo) &&
                   is(heard.err, net::connectionReset());
      return {{}, heard.err};
    }
    const result<message> decoded = decodeFrame(f, heard.value);
    if (decoded.err) return {{}, decoded.err};
    return accept(decoded.value);
  }

  frame reply(firstRead(f, want));
  size_t count = 0;
  auto refused = [&](error err) {
    if (!echoable) return err;
    return withEchoHint(std::move(err), port, reply, framed, line, run.trace, end, sent.value);
  };
  if (error err = readFrame(port, reply, count, end, run.trace, sent.value)) {
    unanswered = count == 0 && !cleared && !(echoable && line.wiring.echo) &&
                 is(err, net::connectionReset());
    return {{}, err};
  }
  const result<size_t> length = checkHead(f, reply, want);
  if (length.err) return {{}, refused(length.err)};
  reply.resize(length.value);
  if (error err = readFrame(port, reply, count, end, run.trace, sent.value)) return {{}, err};
  const result<message> decoded = decodeFrame(f, reply);
  if (decoded.err) return {{}, refused(decoded.err)};
  std::invoke_result_t<Accept, const message&> accepted = accept(decoded.value);
  if (accepted.err) accepted.err = refused(accepted.err);
  return accepted;
}

// A transaction's reply: the framing's shared checks, the functions asked.
result<message> acceptReply(const message& reply) {
  if (error err = checkReply(reply, askedFunctions)) return {{}, err};
  return {reply, {}};
}

// A reply that shows a module is there: an exception as well as a reply of
// a function asked.
result<message> acceptAnswer(const message& reply) {
  if (!reply.pdu.empty() && (reply.pdu[0] & exceptionBit) != 0) return {reply, {}};
  return acceptReply(reply);
}

// One attempt from its open to its close, with -wait's waiting around it:
// an open that finds the line held, or a connection a server turned away
// (talk's `unanswered`), is tried again while the wait lasts. `reached`,
// where given, tells whether the last open of it succeeded. With
// `refused`, the reply is heard past what else is on a shared line
// (hearReply), which counts there what it passed over.
template <typename Accept>
std::invoke_result_t<Accept, const message&> attempt(const lineSettings& line, session& run,
                                                      const outgoing& out, bool clear,
                                                      const replyWanted& want, Accept accept,
                                                      bool* reached = nullptr,
                                                      uint64_t* refused = nullptr) {
  lineWait w = startWait(line);
  for (;;) {
    result<link> opened = openAttempt(line, run, w);
    if (reached != nullptr) *reached = !opened.err;
    if (opened.err) {
      endWait(w, run.trace);
      return {{}, opened.err};
    }
    bool unanswered = false;
    std::invoke_result_t<Accept, const message&> got =
        talk(opened.value, line, run, out, clear, want, accept, unanswered, refused);
    closeAttempt(opened.value, line, run);
    if (unanswered && waitAgain(line, w, "connection reset", run)) continue;
    endWait(w, run.trace);
    if (w.cancelled) return {{}, waitCancelled(w.heldBy)};
    return got;
  }
}

}  // namespace

error resolveNetwork(const lineSettings& line, session& run) {
  if (!line.network) return {};
  const std::string& host = line.network->host;
  result<std::vector<net::socketAddress>> found = net::resolvePeer(*line.network);
  if (found.err) {
    emit(run.trace, resolveEvent{host, {}, found.err});
    return found.err;
  }
  if (run.trace != nullptr) {
    std::string list;
    for (const net::socketAddress& a : found.value) {
      if (!list.empty()) list.push_back(' ');
      list.append(net::addressText(a));
    }
    emit(run.trace, resolveEvent{host, list, {}});
  }
  run.peer = net::peer{*line.network, std::move(found.value)};
  return {};
}

framing framingOf(const lineSettings& line) {
  return line.network ? line.network->kind : framing::rtu;
}

result<message> exchangeOnce(const lineSettings& line, session& run, const message& request,
                             bool clear) {
  const replyWanted want{.unit = request.unit, .functions = askedFunctions};
  return attempt(line, run, {request, "request", {}}, clear, want, acceptReply);
}

answer askOnce(const lineSettings& line, session& run, const message& request, bool clear) {
  const replyWanted want{.unit = request.unit, .functions = askedFunctions};
  answer out;
  out.reply = attempt(line, run, {request, "request", {}}, clear, want, acceptAnswer, &out.reached,
                      &out.refused);
  return out;
}

result<message> exchange(const lineSettings& line, session& run, const message& request) {
  result<message> first = exchangeOnce(line, run, request, false);
  // A line that cannot be wired as asked would fail the retry the same way;
  // a wait that was cancelled is not to be made again.
  if (!first.err || unusableLink(first.err) ||
      kindOf(first.err).kind == errorKind::interrupted) {
    return first;
  }
  result<message> second = exchangeOnce(line, run, request, true);
  if (!second.err) return second;
  const std::string_view retry = hasParserToClear(framingOf(line))
                                     ? "Diustou clear retry"
                                     : "plain retry (no parser to clear over Modbus TCP)";
  return {{}, errorf("normal attempt: {}; {}: {}", first.err, retry, wrap(second.err))};
}

result<uint8_t> readDiustouAddress(const lineSettings& line, session& run) {
  const message query = requestReadDiustouAddress();
  // The reply's length is the vendor's: two bytes of one register.
  const replyWanted want{.unit = query.unit,
                         .pduLength = replyPDULength(functionReadHoldingRegisters, 2)};
  return attempt(line, run, {query, "Diustou query", "write Diustou address query"}, true, want,
                 checkDiustouAddressReply);
}

result<uint8_t> checkDiustouAddressReply(const message& reply) {
  const frame& p = reply.pdu;
  const bool expected = reply.unit == 0x00 && p.size() == 4 &&
                        p[0] == functionReadHoldingRegisters && p[1] == 0x02 && p[2] == 0x00 &&
                        p[3] != 0;
  if (!expected) {
    return {0, withKind(errorf("unexpected Diustou address response: {}",
                               hex(encodeFrame(framing::rtu, reply))),
                        errorKind::mismatch)};
  }
  return {p[3], {}};
}

}  // namespace vandrik::modbus

#include "module.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "echo.h"
#include "framer.h"
#include "vandrik/net/listen.h"
#include "mbap.h"
#include "output.h"
#include "pty.h"
#include "react.h"
#include "send.h"
#include "transcript.h"
#include "wire.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/signals.h"
#include "vandrik/os/syserror.h"
#include "vandrik/os/write.h"

namespace vandrik::sim {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using os::systemError;
using net::acceptConnection;
using net::openListener;
using net::resetConnection;

// How long a piece of a reply may wait for room on a line nobody reads
// before the rest of it is dropped.
constexpr auto writeStall = std::chrono::seconds(1);

error catchSignals(os::uniqueFd& out) {
  const sigset_t set = os::signalSet({SIGINT, SIGTERM, SIGHUP});
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return systemError("sigprocmask", errno);
  out.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!out) return systemError("signalfd", errno);
  return {};
}

// ppoll that resumes after EINTR with the time that is left.
int pollUntil(std::span<pollfd> fds, const clock::time_point* deadline) {
  for (;;) {
    timespec ts{};
    if (deadline) ts = os::timeLeft(*deadline);
    const int n = ppoll(fds.data(), fds.size(), deadline ? &ts : nullptr, nullptr);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Sleeps for d unless a signal arrives first; false if one did.
bool pause(int signals, nanoseconds d) {
  if (d <= nanoseconds(0)) return true;
  const clock::time_point deadline = clock::now() + d;
  pollfd fds[] = {{signals, POLLIN, 0}};
  return pollUntil(fds, &deadline) == 0;
}

// One way in and out: the pty, or one accepted connection. Each has its
// own framer; the module behind them, its coils and its request numbers,
// is one.
struct channel {
  int fd = -1;            // the pty master, or `socket`
  os::uniqueFd socket;    // a connection's, owned; none for the pty
  uint64_t number = 0;    // connections count from 1 in the order accepted
  uint32_t speed = 0;     // of the line when its last bytes were read
  framer frames;
  mbapFramer mbap;
  clock::time_point lastInput{};
};

// Writes all bytes; false if a signal arrived while it waited for room.
// What finds no room within writeStall, or fails, is dropped: a reply
// nobody takes is lost, as on a wire.
bool writeAll(const channel& c, int signals, std::span<const uint8_t> bytes) {
  const os::deadline end = os::deadlineAfter(writeStall);
  if (c.socket) return !os::sendBefore(c.fd, bytes, end, signals).woken;
  return !os::writeBefore(c.fd, bytes, end, signals).woken;
}

// What the loop does after a piece of input was handled.
enum class next {
  carryOn,
  stop,    // a signal came
  hangUp,  // the hangup fault: close this line and end
  reset,   // the reset fault: reset this connection and go on
  close,   // this connection is done (a Modbus TCP header not taken)
};

struct moduleRun {
  const settings& s;
  const transcript& log;
  int signals;
  moduleState state;
  uint64_t accepted = 0;  // connections so far: the number of the last one
};

// Sends the reply of a reaction as planned; says whether the loop goes on.
next send(moduleRun& m, const channel& c, const reaction& r) {
  const sendPlan plan = planReply(m.s, r);
  const modbus::frame bytes = plannedBytes(plan);
  // On a bus the line says which module answered; one module's stays as
  // it always was.
  const std::string unit = !m.s.units.empty() && r.unit ? fmt::format(" unit={}", *r.unit) : "";
  // The flood's garbage would be a line of 128 KiB: its size says enough.
  if (plan.flood) {
    writeLine(m.log, fmt::format("tx-flood {}{}", bytes.size(), unit));
  } else if (!bytes.empty()) {
    writeLine(m.log, "tx " + modbus::hex(bytes) + unit);
  }
  for (const sendStep& step : plan.steps) {
    if (!pause(m.signals, step.wait)) return next::stop;
    if (!writeAll(c, m.signals, step.bytes)) return next::stop;
  }
  if (plan.reset) return next::reset;
  if (plan.hangUp) {
    // Gives the reader time to take the half reply: bytes still in the pty
    // when the master closes are lost.
    pause(m.signals, plan.hangUpDelay);
    return next::hangUp;
  }
  return next::carryOn;
}

// The transcript lines of one piece of input: what the module made of it
// and, on an echoing line, what went back for it.
void record(const settings& s, const transcript& log, const rxEvent& event, const reaction& r) {
  writeLine(log, r.note);
  if (s.echo) writeLine(log, "echo " + modbus::hex(echoOf(event, r)));
}

// On an echoing line the whole chunk goes back before any reply, so the
// module judges every event it completed first (the echo of a request
// depends on the faults that act on it), and their lines come first too.
next handleEchoing(moduleRun& m, channel& c, std::span<const uint8_t> chunk,
                   const std::vector<rxEvent>& events) {
  std::vector<reaction> reactions;
  for (const rxEvent& event : events) {
    reactions.push_back(react(m.s, m.state, event, c.speed));
    record(m.s, m.log, event, reactions.back());
  }
  const modbus::frame echo = echoOfInput(chunk, events, reactions, c.frames.pending.size());
  if (!echo.empty() && !writeAll(c, m.signals, echo)) return next::stop;
  for (const reaction& r : reactions) {
    const next n = send(m, c, r);
    if (n != next::carryOn) return n;
  }
  return next::carryOn;
}

// Acts on the events completed by `chunk`, the bytes just read (none when
// the line went quiet); says whether the loop goes on.
next handle(moduleRun& m, channel& c, std::span<const uint8_t> chunk,
            const std::vector<rxEvent>& events) {
  if (m.s.echo) return handleEchoing(m, c, chunk, events);
  for (const rxEvent& event : events) {
    const reaction r = react(m.s, m.state, event, c.speed);
    writeLine(m.log, r.note);
    const next n = send(m, c, r);
    if (n != next::carryOn) return n;
  }
  return next::carryOn;
}

// Modbus TCP: each request is served in its RTU form, which the transcript
// shows, and answered in Modbus TCP form. A header a gateway would not take
// ends the connection.
next handleMBAP(moduleRun& m, channel& c, const std::vector<mbapEvent>& events) {
  for (const mbapEvent& event : events) {
    if (event.kind == mbapEventKind::malformed) {
      writeLine(m.log, "rx-ignored " + modbus::hex(event.bytes) + " " +
                           std::string(ignoreReasonName(ignoreReason::mbap)));
      return next::close;
    }
    const rxEvent rtu{rxKind::frame, rtuFrameOf(event.bytes)};
    reaction r = react(m.s, m.state, rtu, c.speed);
    writeLine(m.log, r.note);
    r.reply = mbapReply(event.header, r);
    const next n = send(m, c, r);
    if (n != next::carryOn) return n;
  }
  return next::carryOn;
}

next handleChunk(moduleRun& m, channel& c, std::span<const uint8_t> chunk) {
  if (m.s.framing == framingKind::mbap) return handleMBAP(m, c, feedMBAP(c.mbap, chunk));
  return handle(m, c, chunk, feed(c.frames, chunk));
}

// Input cut short by the end of a line is recorded too.
void recordLeftovers(moduleRun& m, channel& c) {
  for (const rxEvent& event : endOfSilence(c.frames)) {
    record(m.s, m.log, event, react(m.s, m.state, event, c.speed));
  }
  if (!c.mbap.pending.empty()) {
    writeLine(m.log, "rx-ignored " + modbus::hex(c.mbap.pending) + " " +
                         std::string(ignoreReasonName(ignoreReason::partial)));
    c.mbap.pending.clear();
  }
}

// ---------------------------------------------------------------------------
// The pty

// Reads what the master has and hands it to the framer.
error takeInput(moduleRun& m, channel& line, next& n) {
  std::array<uint8_t, 512> buffer;
  const ssize_t got = read(line.fd, buffer.data(), buffer.size());
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return {};
  if (got <= 0) return systemError("read pty master", errno);
  line.speed = lineSpeed(line.fd);
  n = handleChunk(m, line, std::span(buffer.data(), static_cast<size_t>(got)));
  return {};
}

error ptyLoop(moduleRun& m, channel& line) {
  line.lastInput = clock::now();
  for (;;) {
    // A partial frame waits for the rest only as long as the line stays busy.
    const bool partial = !line.frames.pending.empty();
    const clock::time_point silence =
        line.lastInput + silenceLimit(line.speed != 0 ? line.speed : m.s.baud);
    pollfd fds[] = {{line.fd, POLLIN, 0}, {m.signals, POLLIN, 0}};
    const int ready = pollUntil(fds, partial ? &silence : nullptr);
    if (ready < 0) return systemError("poll", errno);

    next n = next::carryOn;
    if (fds[0].revents & POLLIN) {
      if (error err = takeInput(m, line, n)) return err;
      line.lastInput = clock::now();
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Cannot happen while we hold a slave descriptor; never spin on it.
      return newError("pty master reports a hang-up");
    } else if (ready == 0) {
      n = handle(m, line, {}, endOfSilence(line.frames));
    }
    if (n == next::hangUp) return {};
    if (n == next::stop || (fds[1].revents & POLLIN)) return {};
  }
}

error runPty(const settings& s, const transcript& log, int signals) {
  pty p;
  if (error err = openPty(p)) return err;
  if (error err = publishLink(p.slavePath, s.link)) return err;
  linkGuard published(p.slavePath, s.link);

  moduleRun m{s, log, signals, startState(s)};
  channel line;
  line.fd = p.master.get();
  line.speed = s.baud;
  const error failure = ptyLoop(m, line);

  // The final states, then the link goes before the master closes (the pty
  // number is reused at once).
  recordLeftovers(m, line);
  writeLine(log, "coils " + coilsText(s, m.state));
  published.release();
  p.master.reset();
  return failure;
}

// ---------------------------------------------------------------------------
// The network link

// Ends a connection: what it left unfinished is recorded, the socket
// closed (with a reset when asked), then its close line.
void endConnection(moduleRun& m, channel& c, bool reset) {
  recordLeftovers(m, c);
  if (reset) {
    resetConnection(c.socket);
  } else {
    c.socket.reset();
  }
  writeLine(m.log, fmt::format("close {}", c.number));
}

// Accepts the connections waiting, each as the connection faults say.
error acceptWaiting(moduleRun& m, int listener, std::vector<channel>& open) {
  for (;;) {
    os::uniqueFd fd;
    std::string peer;
    if (error err = acceptConnection(listener, fd, peer)) return err;
    if (!fd) return {};
    channel c;
    c.number = ++m.accepted;
    c.fd = fd.get();
    c.socket = std::move(fd);
    c.speed = m.s.baud;  // a serial server sets the rate on its own side
    c.lastInput = clock::now();
    const admission a = admit(m.s, c.number, open.size());
    std::string line = fmt::format("accept {} {}", c.number, peer);
    for (size_t i = 0; i < a.acted.size(); ++i) {
      line += (i == 0 ? " fault=" : ",") + std::string(faultName(a.acted[i]));
    }
    writeLine(m.log, line);
    if (a.verdict == admissionVerdict::serve) {
      open.push_back(std::move(c));
    } else {
      endConnection(m, c, a.verdict == admissionVerdict::reset);
    }
  }
}

// Reads what a connection has. End of stream or an error ends it.
next takeSocketInput(moduleRun& m, channel& c) {
  std::array<uint8_t, 512> buffer;
  const ssize_t got = read(c.fd, buffer.data(), buffer.size());
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return next::carryOn;
  if (got <= 0) return next::close;
  c.lastInput = clock::now();
  return handleChunk(m, c, std::span(buffer.data(), static_cast<size_t>(got)));
}

// The RTU framing's silence rule, as on the pty: a partial frame waits for
// the rest only as long as the connection stays busy.
std::optional<clock::time_point> silenceOf(const moduleRun& m, const channel& c) {
  if (m.s.framing != framingKind::rtu || c.frames.pending.empty()) return std::nullopt;
  return c.lastInput + silenceLimit(m.s.baud);
}

error listenLoop(moduleRun& m, int listener, std::vector<channel>& open) {
  for (;;) {
    std::vector<pollfd> fds = {{listener, POLLIN, 0}, {m.signals, POLLIN, 0}};
    std::optional<clock::time_point> wake;
    for (const channel& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      if (const auto at = silenceOf(m, c); at && (!wake || *at < *wake)) wake = at;
    }
    if (pollUntil(fds, wake ? &*wake : nullptr) < 0) return systemError("poll", errno);

    bool end = false;
    std::vector<bool> done(open.size(), false);
    for (size_t i = 0; i < open.size() && !end; ++i) {
      channel& c = open[i];
      next n = next::carryOn;
      if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
        n = takeSocketInput(m, c);
      } else if (const auto at = silenceOf(m, c); at && clock::now() >= *at) {
        n = handle(m, c, {}, endOfSilence(c.frames));
      }
      switch (n) {
        case next::carryOn:
          break;
        case next::stop:
          end = true;
          break;
        case next::hangUp:
          // The module hangs up and is gone, as on the pty.
          endConnection(m, c, false);
          done[i] = true;
          end = true;
          break;
        case next::reset:
          endConnection(m, c, true);
          done[i] = true;
          break;
        case next::close:
          endConnection(m, c, false);
          done[i] = true;
          break;
      }
    }
    std::vector<channel> still;
    for (size_t i = 0; i < open.size(); ++i) {
      if (!done[i]) still.push_back(std::move(open[i]));
    }
    open = std::move(still);
    if (end || (fds[1].revents & POLLIN)) return {};
    if (fds[0].revents & POLLIN) {
      if (error err = acceptWaiting(m, listener, open)) return err;
    }
  }
}

error runListening(const settings& s, const transcript& log, int signals) {
  os::uniqueFd listener;
  std::string bound;
  if (error err = openListener(*s.listen, listener, bound)) return err;
  // The readiness signal, as the published link is for the pty.
  say(STDOUT_FILENO, "listening " + bound + "\n");

  moduleRun m{s, log, signals, startState(s)};
  std::vector<channel> open;
  const error failure = listenLoop(m, listener.get(), open);
  listener.reset();
  for (channel& c : open) endConnection(m, c, false);
  writeLine(log, "coils " + coilsText(s, m.state));
  return failure;
}

}  // namespace

error runModule(const settings& s) {
  os::uniqueFd signals;
  if (error err = catchSignals(signals)) return err;
  transcript log;
  if (!s.transcript.empty()) {
    if (error err = openTranscript(s.transcript, log)) return err;
  }
  if (s.listen) return runListening(s, log, signals.get());
  return runPty(s, log, signals.get());
}

}  // namespace vandrik::sim

#include "module.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "echo.h"
#include "framer.h"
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

// Writes all bytes to the non-blocking master; false if a signal arrived
// while it waited for room. What finds no room within writeStall, or
// fails, is dropped: a reply nobody takes is lost, as on a wire.
bool writeAll(int master, int signals, std::span<const uint8_t> bytes) {
  return !os::writeBefore(master, bytes, os::deadlineAfter(writeStall), signals).woken;
}

enum class next { carryOn, stop, hangUp };

struct moduleRun {
  const settings& s;
  pty& line;
  const transcript& log;
  int signals;
  moduleState state;
  framer frames;
  uint32_t speed = 0;  // of the line when the last bytes were read
};

// Sends a planned reply; says whether the loop goes on.
next send(moduleRun& m, const sendPlan& plan) {
  const modbus::frame bytes = plannedBytes(plan);
  if (!bytes.empty()) writeLine(m.log, "tx " + modbus::hex(bytes));
  for (const sendStep& step : plan.steps) {
    if (!pause(m.signals, step.wait)) return next::stop;
    if (!writeAll(m.line.master.get(), m.signals, step.bytes)) return next::stop;
  }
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
next handleEchoing(moduleRun& m, std::span<const uint8_t> chunk,
                   const std::vector<rxEvent>& events) {
  std::vector<reaction> reactions;
  for (const rxEvent& event : events) {
    reactions.push_back(react(m.s, m.state, event, m.speed));
    record(m.s, m.log, event, reactions.back());
  }
  const modbus::frame echo = echoOfInput(chunk, events, reactions, m.frames.pending.size());
  if (!echo.empty() && !writeAll(m.line.master.get(), m.signals, echo)) return next::stop;
  for (const reaction& r : reactions) {
    const next n = send(m, planReply(m.s, r));
    if (n != next::carryOn) return n;
  }
  return next::carryOn;
}

// Acts on the events completed by `chunk`, the bytes just read (none when
// the line went quiet); says whether the loop goes on.
next handle(moduleRun& m, std::span<const uint8_t> chunk, const std::vector<rxEvent>& events) {
  if (m.s.echo) return handleEchoing(m, chunk, events);
  for (const rxEvent& event : events) {
    const reaction r = react(m.s, m.state, event, m.speed);
    writeLine(m.log, r.note);
    const next n = send(m, planReply(m.s, r));
    if (n != next::carryOn) return n;
  }
  return next::carryOn;
}

// Reads what the master has and hands it to the framer.
error takeInput(moduleRun& m, next& n) {
  std::array<uint8_t, 512> buffer;
  const ssize_t got = read(m.line.master.get(), buffer.data(), buffer.size());
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return {};
  if (got <= 0) return systemError("read pty master", errno);
  m.speed = lineSpeed(m.line.master.get());
  const std::span chunk(buffer.data(), static_cast<size_t>(got));
  n = handle(m, chunk, feed(m.frames, chunk));
  return {};
}

error loop(moduleRun& m) {
  clock::time_point lastInput = clock::now();
  for (;;) {
    // A partial frame waits for the rest only as long as the line stays busy.
    const bool partial = !m.frames.pending.empty();
    const clock::time_point silence =
        lastInput + silenceLimit(m.speed != 0 ? m.speed : m.s.baud);
    pollfd fds[] = {{m.line.master.get(), POLLIN, 0}, {m.signals, POLLIN, 0}};
    const int ready = pollUntil(fds, partial ? &silence : nullptr);
    if (ready < 0) return systemError("poll", errno);

    next n = next::carryOn;
    if (fds[0].revents & POLLIN) {
      if (error err = takeInput(m, n)) return err;
      lastInput = clock::now();
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Cannot happen while we hold a slave descriptor; never spin on it.
      return newError("pty master reports a hang-up");
    } else if (ready == 0) {
      n = handle(m, {}, endOfSilence(m.frames));
    }
    if (n == next::hangUp) return {};
    if (n == next::stop || (fds[1].revents & POLLIN)) return {};
  }
}

}  // namespace

error runModule(const settings& s) {
  os::uniqueFd signals;
  if (error err = catchSignals(signals)) return err;
  transcript log;
  if (!s.transcript.empty()) {
    if (error err = openTranscript(s.transcript, log)) return err;
  }
  pty line;
  if (error err = openPty(line)) return err;
  if (error err = publishLink(line.slavePath, s.link)) return err;
  linkGuard published(line.slavePath, s.link);

  moduleRun m{s, line, log, signals.get(), moduleState{}, framer{}, s.baud};
  m.state.coils = s.coils & 0x0F;
  const error failure = loop(m);

  // Input cut short by the end is recorded too, then the final states; the
  // link goes before the master closes (the pty number is reused at once).
  for (const rxEvent& event : endOfSilence(m.frames)) {
    record(s, log, event, react(s, m.state, event, m.speed));
  }
  writeLine(log, fmt::format("coils {:02x}", m.state.coils));
  published.release();
  line.master.reset();
  return failure;
}

}  // namespace vandrik::sim

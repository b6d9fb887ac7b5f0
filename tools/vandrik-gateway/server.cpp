#include "server.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "line.h"
#include "log.h"
#include "request.h"
#include "vandrik/net/listen.h"
#include "vandrik/options/values.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/fd.h"
#include "vandrik/os/signals.h"
#include "vandrik/os/syserror.h"
#include "vandrik/quote.h"

namespace vandrik::gateway {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A client may send this many requests ahead of their answers.
constexpr size_t maxQueuedPerClient = 16;
// A unit that fails this many times in a row is cooled down for a while.
constexpr unsigned failuresBeforeCoolDown = 3;
constexpr std::chrono::seconds coolDown{5};
// After a broadcast, the units act on it before the next request: the
// turnaround delay the Modbus serial line asks for.
constexpr std::chrono::milliseconds broadcastTurnaround{100};
// Reopening a lost line: the first try soon, then doubling, up to this.
constexpr std::chrono::milliseconds firstReopen{100};
constexpr std::chrono::seconds reopenCap{2};
// A line reopened is back once a transaction on it has been answered, or
// once it has stayed open this long: a serial server that takes the
// connection and drops it at once is a reopen that failed, not a line
// back, and the pause keeps growing.
constexpr std::chrono::seconds lineHolds{3};
// A listener whose accept failed (out of descriptors, say) rests this long
// before it is tried again, so that poll does not spin on a readable
// listener nothing can be taken from; waiting clients stay in its queue.
constexpr std::chrono::milliseconds acceptRest{100};

struct client {
  uint64_t id = 0;
  os::uniqueFd fd;
  std::string peer;
  std::vector<uint8_t> in;
  os::deadline lastHeard{};
  std::optional<os::deadline> partialSince{};  // a request has begun but not ended
  std::deque<clientRequest> waiting{};  // its requests not yet served, in its order
  bool closing = false;  // to be closed at the end of this round
};

struct queued {
  uint64_t client = 0;
  clientRequest request;
};

struct unitHealth {
  unsigned failures = 0;
  os::deadline coolUntil{};
};

struct server {
  const settings& s;
  modbus::tracer tracer{};
  modbus::tracer* trace = nullptr;
  os::uniqueFd listener{};
  os::uniqueFd signals{};
  std::list<client> clients{};
  uint64_t nextId = 1;
  // The clients with requests waiting, in the order of their turns: each
  // turn serves one request of the front client. A client that has more
  // after its turn goes to the back, but behind the clients whose requests
  // came while it was served (read in the round after its turn), so that
  // a client waits for at most one transaction of each other client.
  std::deque<uint64_t> turns{};
  std::optional<uint64_t> servedLast{};  // its turn was the last, and it goes back in line
  std::optional<modbus::link> line{};
  os::deadline lineFree{};  // the gap since the line last spoke ends here
  // Set from the loss until the line is back: a loss told, answered 0x0A.
  std::optional<os::deadline> lostSince{};
  os::deadline reopenedAt{};  // the open of the line in hand, while not back yet
  os::deadline reopenAt{};
  nanoseconds reopenPause{firstReopen};
  std::array<unitHealth, 256> units{};
  os::deadline listenerRestsUntil{};
  bool acceptFailing = false;  // told once until an accept succeeds again
  int stopSignal = 0;
};

client* findClient(server& g, uint64_t id) {
  for (client& c : g.clients) {
    if (c.id == id && !c.closing) return &c;
  }
  return nullptr;
}

void closeClient(client& c, std::string_view why) {
  if (c.closing) return;
  c.closing = true;
  if (why.empty()) {
    logLine("client {} closed", c.peer);
  } else {
    logLine("client {} {}", c.peer, why);
  }
}

// Sends the response whole at once, or drops the client: one that stopped
// reading has a full socket, and nothing waits for it.
void answer(server& g, const queued& q, std::span<const uint8_t> pdu) {
  client* c = findClient(g, q.client);
  if (c == nullptr) return;
  const modbus::frame out = responseFrame(q.request, pdu);
  ssize_t n;
  do {
    n = ::send(c->fd.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(out.size())) {
    c->lastHeard = clock::now();
    return;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    closeClient(*c, fmt::format("closed: {}", os::systemError(errno)));
  } else {
    closeClient(*c, "dropped: not reading its responses");
  }
}

void answerException(server& g, const queued& q, uint8_t code) {
  const modbus::frame pdu = exceptionPDU(q.request, code);
  answer(g, q, pdu);
}

// A reopen that did not work, or whose line did not hold: the next try
// after twice the pause.
void reopenLater(server& g) {
  g.reopenPause = std::min<nanoseconds>(g.reopenPause * 2, reopenCap);
  g.reopenAt = clock::now() + g.reopenPause;
}

void loseLine(server& g, const error& why) {
  if (!g.line) return;
  closeLine(*g.line, g.s, g.trace);
  g.line.reset();
  if (g.lostSince) return reopenLater(g);
  logLine("line lost: {}; answering 0x0A while reopening", why);
  g.lostSince = clock::now();
  g.reopenPause = firstReopen;
  g.reopenAt = *g.lostSince + g.reopenPause;
}

// Opens the line again; it is back only once it holds (lineBack).
error tryReopen(server& g) {
  result<modbus::link> opened = openLine(g.s, g.trace);
  if (opened.err) {
    reopenLater(g);
    return opened.err;
  }
  g.line = std::move(opened.value);
  g.reopenedAt = clock::now();
  g.lineFree = g.reopenedAt + g.s.gap;
  return {};
}

// The line reopened has held: told once, with the time it was away.
void lineBack(server& g) {
  if (!g.line || !g.lostSince) return;
  const double away = std::chrono::duration<double>(g.reopenedAt - *g.lostSince).count();
  logLine("line back after {:.3f}s", away);
  g.lostSince.reset();
  g.reopenPause = firstReopen;
}

bool requestsWaiting(const server& g) {
  if (!g.turns.empty()) return true;
  for (const client& c : g.clients) {
    if (c.id == g.servedLast && !c.closing) return !c.waiting.empty();
  }
  return false;
}

// The client served last goes to the back of the line, behind those that
// came meanwhile, if it has more to ask; if not, a request it sends later
// gives it a place by its arrival, as anyone's.
void endTurn(server& g) {
  if (!g.servedLast) return;
  const client* c = findClient(g, *g.servedLast);
  if (c != nullptr && !c->waiting.empty()) g.turns.push_back(c->id);
  g.servedLast.reset();
}

// The request whose turn it is, taken from its client's own queue.
std::optional<queued> takeTurn(server& g) {
  endTurn(g);
  while (!g.turns.empty()) {
    const uint64_t id = g.turns.front();
    g.turns.pop_front();
    client* c = findClient(g, id);
    if (c == nullptr || c->waiting.empty()) continue;
    queued q{id, std::move(c->waiting.front())};
    c->waiting.pop_front();
    g.servedLast = id;
    return q;
  }
  return std::nullopt;
}

// The request whose turn it is, answered at once or over the line.
void serveFront(server& g) {
  const std::optional<queued> next = takeTurn(g);
  if (!next) return;
  const queued& q = *next;
  client* c = findClient(g, q.client);
  if (c == nullptr) return;
  const uint8_t unit = q.request.unit;
  if (const std::optional<uint8_t> code = refusal(q.request, g.s.units, g.s.readOnly)) {
    return answerException(g, q, *code);
  }
  if (!g.line) return answerException(g, q, pathUnavailable);
  unitHealth& health = g.units[unit];
  if (unit != 0 && health.failures >= failuresBeforeCoolDown && clock::now() < health.coolUntil) {
    return answerException(g, q, targetFailed);
  }
  const forwarded f = forward(*g.line, g.s, g.trace, q.request, c->peer);
  g.lineFree = clock::now() + g.s.gap;
  switch (f.result) {
    case outcome::answered:
      health.failures = 0;
      lineBack(g);
      answer(g, q, f.pdu);
      return;
    case outcome::broadcast:
      g.lineFree += broadcastTurnaround;
      return;
    case outcome::failed:
      if (unit != 0 && ++health.failures >= failuresBeforeCoolDown) {
        health.coolUntil = clock::now() + coolDown;
        if (health.failures == failuresBeforeCoolDown) {
          logLine("unit {} failed {} times in a row: answered 0x0B at once for {}", unit,
                  health.failures, options::formatDuration(coolDown));
        }
      }
      answerException(g, q, targetFailed);
      return;
    case outcome::lost:
      loseLine(g, f.err);
      answerException(g, q, pathUnavailable);
      return;
  }
}

// A client that had no request waiting has one now, whose last byte
// reached this host at `at`: what orders the newcomers of one round.
struct arrival {
  timespec at{};
  uint64_t client = 0;
};

bool before(const arrival& a, const arrival& b) {
  if (a.at.tv_sec != b.at.tv_sec) return a.at.tv_sec < b.at.tv_sec;
  return a.at.tv_nsec < b.at.tv_nsec;
}

// The bytes the next request still needs: the header's first, then what
// its length field says. Zero when what is there already decides.
size_t stillNeeded(const client& c) {
  constexpr size_t header = 7;
  if (c.in.size() < header) return header - c.in.size();
  const size_t length = size_t{c.in[4]} << 8 | c.in[5];
  const size_t whole = header - 1 + length;
  return whole > c.in.size() ? whole - c.in.size() : 0;
}

// Receives up to `want` bytes with the time the kernel took the last of
// them (SO_TIMESTAMPNS); the clock now where the socket gives none.
ssize_t receiveStamped(int fd, uint8_t* into, size_t want, timespec& at) {
  iovec part{into, want};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  clock_gettime(CLOCK_REALTIME, &at);
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
      std::memcpy(&at, CMSG_DATA(h), sizeof at);
    }
  }
  return n;
}

// Reads what the client sent, one request at a time (so that each has its
// own time of arrival), into its queue, and into `arrived` when it had
// none waiting and was not the one served last (which keeps its place
// behind the others: endTurn); closes the client on a request it cannot
// place, past its queue, or when it has gone.
void readClient(client& c, std::optional<uint64_t> servedLast, std::vector<arrival>& arrived) {
  uint8_t chunk[7 + maxPDU];
  while (!c.closing) {
    // A header that readRequest let stand asks for 253 bytes at most.
    const size_t want = std::min(stillNeeded(c), sizeof chunk);
    timespec at{};
    ssize_t n = 0;
    if (want > 0) {
      n = receiveStamped(c.fd.get(), chunk, want, at);
      if (n == 0) return closeClient(c, "");
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return closeClient(c, fmt::format("closed: {}", os::systemError(errno)));
      }
      c.in.insert(c.in.end(), chunk, chunk + n);
      c.lastHeard = clock::now();
      if (!c.partialSince) c.partialSince = c.lastHeard;
    }
    const readOutcome r = readRequest(c.in);
    if (r.state == readState::incomplete) continue;
    if (r.state == readState::refused) return closeClient(c, fmt::format("closed: {}", r.err));
    c.in.clear();
    c.partialSince.reset();
    if (c.waiting.size() >= maxQueuedPerClient) {
      return closeClient(c, fmt::format("dropped: more than {} requests queued",
                                        maxQueuedPerClient));
    }
    if (c.waiting.empty() && servedLast != c.id) arrived.push_back({at, c.id});
    c.waiting.push_back(r.request);
  }
}

void acceptClients(server& g) {
  for (;;) {
    os::uniqueFd fd;
    std::string peer;
    if (error err = net::acceptConnection(g.listener.get(), fd, peer)) {
      // Out of descriptors, say: the waiting client stays queued in the
      // kernel, and the listener rests before it is tried again.
      if (!g.acceptFailing) logLine("{}; new clients wait", err);
      g.acceptFailing = true;
      g.listenerRestsUntil = clock::now() + acceptRest;
      return;
    }
    if (!fd) return;
    g.acceptFailing = false;
    size_t open = 0;
    for (const client& c : g.clients) open += c.closing ? 0 : 1;
    if (open >= g.s.maxClients) {
      logLine("client {} refused: {} clients connected already", peer, g.s.maxClients);
      continue;  // fd closes here
    }
    logLine("client {} connected", peer);
    // Each read then tells when its bytes arrived (readClient).
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    client c;
    c.id = g.nextId++;
    c.fd = std::move(fd);
    c.peer = std::move(peer);
    c.lastHeard = clock::now();
    g.clients.push_back(std::move(c));
  }
}

void checkTimers(server& g, os::deadline now) {
  for (client& c : g.clients) {
    if (c.closing) continue;
    if (c.partialSince && now - *c.partialSince >= g.s.timeout) {
      closeClient(c, fmt::format("closed: request incomplete after {}",
                                 options::formatDuration(g.s.timeout)));
    } else if (g.s.idleTimeout > nanoseconds{0} && c.waiting.empty() &&
               now - c.lastHeard >= g.s.idleTimeout) {
      closeClient(c, fmt::format("closed: idle for {}", options::formatDuration(g.s.idleTimeout)));
    }
  }
}

// Removes the clients closed this round, with their requests not yet
// served and their turns.
void sweep(server& g) {
  for (auto it = g.clients.begin(); it != g.clients.end();) {
    if (!it->closing) {
      ++it;
      continue;
    }
    std::erase(g.turns, it->id);
    if (g.servedLast == it->id) g.servedLast.reset();
    it = g.clients.erase(it);
  }
}

// The soonest moment something is due: a timer of a client, the gap's
// end with a request waiting, a reopen. Kept to the nanosecond: a gap of
// 1.75 ms rounded up to a poll's milliseconds would cost a tenth of the
// line at 115200 baud.
os::deadline nextDue(const server& g, os::deadline now) {
  os::deadline due = now + std::chrono::seconds(1);
  for (const client& c : g.clients) {
    if (c.partialSince) due = std::min(due, *c.partialSince + g.s.timeout);
    if (g.s.idleTimeout > nanoseconds{0}) due = std::min(due, c.lastHeard + g.s.idleTimeout);
  }
  if (requestsWaiting(g)) due = std::min(due, g.line ? g.lineFree : now);
  if (!g.line) due = std::min(due, g.reopenAt);
  if (g.line && g.lostSince) due = std::min(due, g.reopenedAt + lineHolds);
  if (now < g.listenerRestsUntil) due = std::min(due, g.listenerRestsUntil);
  return due;
}

void takeSignals(server& g) {
  signalfd_siginfo info;
  while (::read(g.signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGHUP) {
      logLine("SIGHUP: reopening the line");
      if (g.line) {
        closeLine(*g.line, g.s, g.trace);
        g.line.reset();
      }
      // A line lost already was away since then.
      if (!g.lostSince) g.lostSince = clock::now();
      g.reopenPause = firstReopen;
      if (error err = tryReopen(g)) {
        logLine("line lost: the reopen failed: {}; answering 0x0A while reopening", err);
      }
    } else if (g.stopSignal == 0) {
      g.stopSignal = sig;
    }
  }
}

std::string lineDescription(const settings& s, const modbus::link& l) {
  std::string text;
  if (s.network) {
    const auto& tcp = std::get<net::tcpLink>(l);
    text = fmt::format("line {} ({})", printablePath(s.port), net::addressText(tcp.remote));
  } else {
    const result<serial::lineSettings> got =
        serial::readPortSettings(std::get<serial::serialPort>(l));
    const int64_t baud = got.err ? s.baud : got.value.baud;
    const std::string format = got.err ? "8N1" : got.value.format;
    text = fmt::format("line {} at {} baud {}", printablePath(s.port), baud, format);
  }
  text += fmt::format(", timeout {}, gap {}", options::formatDuration(s.timeout),
                      options::formatDuration(s.gap));
  if (s.rs485 != serial::rs485Mode::off) text += fmt::format(", rs485 {}", serial::rs485Name(s.rs485));
  if (s.echo) text += ", echo";
  if (s.readOnly) text += ", read-only";
  if (!s.unitsText.empty()) text += fmt::format(", units {}", s.unitsText);
  return text;
}

}  // namespace

error serve(const settings& s) {
  server g{s};
  g.tracer.start = clock::now();
  // The gap is waited out in a poll, which the kernel may let run 50 us
  // long by default: 3 % of each transaction at 115200 baud. A slack of
  // 1 us keeps the line's pace; a failure only costs that.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  if (s.trace) g.trace = &g.tracer;

  // The signals are read from a descriptor, so none interrupts a forward
  // half done: a stop waits for the transaction in flight.
  const sigset_t set = os::signalSet({SIGTERM, SIGINT, SIGHUP});
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return os::systemError("sigprocmask", errno);
  g.signals.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!g.signals) return os::systemError("signalfd", errno);

  result<modbus::link> opened = openLine(s, g.trace);
  if (opened.err) return opened.err;
  g.line = std::move(opened.value);
  std::string bound;
  if (error err = net::openListener(s.listen, g.listener, bound)) {
    closeLine(*g.line, s, g.trace);
    return errorf("listen {}: {}", net::hostPort(s.listen.host, s.listen.port), wrap(err));
  }
  logLine("{}", lineDescription(s, *g.line));
  logLine("listening on {}", bound);

  std::vector<pollfd> fds;
  std::vector<client*> polled;
  std::vector<arrival> arrived;
  while (g.stopSignal == 0) {
    const os::deadline now = clock::now();
    fds.clear();
    polled.clear();
    fds.push_back({g.signals.get(), POLLIN, 0});
    // A negative descriptor is one poll leaves out: the resting listener.
    fds.push_back({now < g.listenerRestsUntil ? -1 : g.listener.get(), POLLIN, 0});
    // The line while idle: a hang-up shows even with no request to find it.
    const bool watchLine = g.line.has_value();
    if (watchLine) {
      const bool network = std::holds_alternative<net::tcpLink>(*g.line);
      fds.push_back({lineDescriptor(*g.line), static_cast<short>(network ? POLLRDHUP : 0), 0});
    }
    const size_t first = fds.size();
    for (client& c : g.clients) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      polled.push_back(&c);
    }
    const timespec wait = os::timeLeft(nextDue(g, now));
    int ready;
    do {
      ready = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return os::systemError("poll", errno);

    if (fds[0].revents != 0) takeSignals(g);
    if (fds[1].revents != 0) acceptClients(g);
    if (watchLine && g.line && (fds[2].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) {
      loseLine(g, newError(fds[2].revents & POLLRDHUP ? "connection closed by the peer"
                                                      : "hang-up"));
    }
    // The clients whose requests came during a forward take their turns
    // by when the first of them arrived, not by which client's socket is
    // read first.
    arrived.clear();
    for (size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents != 0) readClient(*polled[i - first], g.servedLast, arrived);
    }
    std::stable_sort(arrived.begin(), arrived.end(), before);
    for (const arrival& a : arrived) g.turns.push_back(a.client);
    endTurn(g);
    checkTimers(g, clock::now());
    sweep(g);
    if (!g.line && clock::now() >= g.reopenAt) (void)tryReopen(g);
    if (g.line && g.lostSince && clock::now() >= g.reopenedAt + lineHolds) lineBack(g);

    // Requests that need not wait for the line go at once; the line's one
    // when the gap has passed. After each forward the round starts again,
    // so that what clients sent meanwhile is read and takes its turn.
    while (requestsWaiting(g) && g.stopSignal == 0) {
      if (g.line && clock::now() < g.lineFree) break;
      const bool forwarding = g.line.has_value();
      serveFront(g);
      sweep(g);
      if (forwarding) break;
    }
  }

  logLine("stopped on {}", g.stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
  g.clients.clear();
  if (g.line) closeLine(*g.line, s, g.trace);
  return {};
}

}  // namespace vandrik::gateway

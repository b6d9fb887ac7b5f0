#include "bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>

#include "vandrik-sim/wire.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/syserror.h"

namespace vandrik::interop {

namespace {

using clock = std::chrono::steady_clock;

struct pendingByte {
  clock::time_point due;  // when its stop bit has reached the receiver
  uint8_t value;
};

// One direction of the wire.
struct lane {
  int from;
  int to;
  std::deque<pendingByte> queue;
  clock::time_point busyUntil{};  // the sender's last byte is on the wire until then
  size_t toLose = 0;              // bytes still to vanish in the noise burst
};

// Puts what the receiver will get of `sent` on the lane, spread over the
// time the sender needs to shift the bytes out.
void send(lane& l, std::span<const uint8_t> sent, clock::time_point now) {
  const uint32_t sentAt = sim::lineSpeed(l.from);
  const uint32_t readAt = sim::lineSpeed(l.to);
  if (sentAt == 0) return;  // no one can tell what such a sender shifts out
  const modbus::frame received = carry(sent, sentAt, readAt);
  const clock::time_point start = std::max(now, l.busyUntil);
  const auto onWire = sim::characterTime(sentAt) * static_cast<int64_t>(sent.size());
  l.busyUntil = start + std::chrono::duration_cast<clock::duration>(onWire);
  for (size_t i = 0; i < received.size(); ++i) {
    const auto at = onWire * static_cast<int64_t>(i + 1) / static_cast<int64_t>(received.size());
    l.queue.push_back({start + std::chrono::duration_cast<clock::duration>(at), received[i]});
  }
}

// Hands the receiver every byte that is due. What the receiving master
// cannot take now is lost, like bytes on a wire nobody listens to.
void deliver(lane& l, clock::time_point now) {
  std::array<uint8_t, 512> due;
  size_t n = 0;
  while (!l.queue.empty() && l.queue.front().due <= now && n < due.size()) {
    due[n++] = l.queue.front().value;
    l.queue.pop_front();
  }
  if (n == 0) return;
  ssize_t done = 0;
  do {
    done = write(l.to, due.data(), n);
  } while (done < 0 && errno == EINTR);
}

// Reads what the sending side has written; false with errno on failure.
bool take(lane& l, clock::time_point now) {
  std::array<uint8_t, 512> buffer;
  const ssize_t got = read(l.from, buffer.data(), buffer.size());
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  auto bytes = std::span(buffer.data(), static_cast<size_t>(got));
  const size_t lost = std::min(l.toLose, bytes.size());
  l.toLose -= lost;
  if (lost < bytes.size()) send(l, bytes.subspan(lost), now);
  return true;
}

std::optional<clock::time_point> nextDue(const lane& a, const lane& b) {
  std::optional<clock::time_point> next;
  for (const lane* l : {&a, &b}) {
    if (l->queue.empty()) continue;
    if (!next || l->queue.front().due < *next) next = l->queue.front().due;
  }
  return next;
}

}  // namespace

modbus::frame carry(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt) {
  if (sentAt == 0 || readAt == 0) return {};
  if (sentAt == readAt) return modbus::frame(bytes.begin(), bytes.end());
  return sim::misread(bytes, sentAt, readAt);
}

error runBridge(int toolMaster, int peerMaster, int signals, size_t lostBytes) {
  lane toPeer{toolMaster, peerMaster, {}, {}, lostBytes};
  lane toTool{peerMaster, toolMaster, {}, {}, 0};
  for (;;) {
    pollfd fds[] = {{toolMaster, POLLIN, 0}, {peerMaster, POLLIN, 0}, {signals, POLLIN, 0}};
    const std::optional<clock::time_point> due = nextDue(toPeer, toTool);
    const timespec wait = due ? os::timeLeft(*due) : timespec{};
    const int ready = ppoll(fds, std::size(fds), due ? &wait : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) return os::systemError("poll", errno);
    if (ready > 0 && (fds[2].revents & POLLIN)) return {};

    const clock::time_point now = clock::now();
    if (ready > 0) {
      for (auto [fd, l] : {std::pair{fds[0], &toPeer}, std::pair{fds[1], &toTool}}) {
        // Both masters keep a slave of their own open, so a hang-up here is
        // a broken pty, never a program that closed its end; do not spin on it.
        if (fd.revents & (POLLHUP | POLLERR)) return newError("pty master reports a hang-up");
        if ((fd.revents & POLLIN) && !take(*l, now)) return os::systemError("read pty master", errno);
      }
    }
    deliver(toPeer, now);
    deliver(toTool, now);
  }
}

}  // namespace vandrik::interop

// The trace lines, made from an event and two instants: the text a
// technician reads, exactly.
#include "vandrik/trace/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/process.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::modbus {
namespace {

using namespace std::chrono_literals;

// Any instant will do as the run's start: the lines show differences.
const os::deadline start = os::deadline{} + 1000h;

// Builds one turn of RTS for the rows below. The defaults stand for a turn with no wait and no
// error, so a row names only what its text depends on. switched is set in each record made here,
// so no row covers a turn that did not happen.
serial::rtsSwitch rtsTurn(bool asserted, bool sending,
                          serial::emptyBy how = serial::emptyBy::transmitter,
                          std::chrono::nanoseconds waited = {}, error err = {}) {
  serial::rtsSwitch s;
  s.switched = true;
  s.asserted = asserted;
  s.sending = sending;
  s.how = how;
  s.waited = waited;
  s.err = std::move(err);
  return s;
}

// Each row gives an event, the instant it is traced at and the exact line wanted. The stamp is
// that instant minus start, in milliseconds with three decimals, right-aligned in ten columns
// after one space: 0.183 takes five columns and gets five spaces of padding.
TEST(TraceLine, EveryEvent) {
  // Events only view their bytes: these outlive the rows.
  const frame request = support::rtuFrame(requestReadCoils(1, 4));
  // Eight bytes with its CRC. The row that uses it claims only 3 were written, so the line must
  // say 3/8 and still print the whole frame in hex.
  const frame query = support::rtuFrame(requestReadDiustouAddress());
  const uint8_t reply[] = {0x01, 0x01, 0x01, 0x05, 0x51, 0x8b};
  const frame lateReply = support::fromHex("11010105954b");
  const frame unasked = support::fromHex("12030200003d87");
  const os::deadline sent = start + 2ms;
  struct row {
    traceEvent event;
    os::deadline at;
    std::string want;
  };
  // Events that hold sent show two differences. A read at sent + 4.689 ms is stamped 6.689,
  // counted from start, and says after 4.689, counted from the write at 2 ms. Times are rounded,
  // not cut: 12'345'678 ns gives 12.346, while 9'876'543'210 ns gives 9876.543.
  const row rows[] = {
      {openEvent{"/dev/ttyUSB0", 9600, "8N1", {}}, start + 183us,
       "trace      0.183 ms open /dev/ttyUSB0 9600 baud 8N1\n"},
      {openEvent{"/dev/ttyUSB0", 9600, "8N1", newError("function not implemented")}, start,
       "trace      0.000 ms open /dev/ttyUSB0 9600 baud 8N1 as asked (not read back: function not "
       "implemented)\n"},
      {openFailure{"/dev/ttyUSB0", newError("Serial port busy")}, start + 1ms,
       "trace      1.000 ms open /dev/ttyUSB0 failed: Serial port busy\n"},
      {writeEvent{"request", request, request.size(), {}}, sent,
       "trace      2.000 ms write request 0101000000043dc9\n"},
      {writeEvent{"parser-clear sequence", parserClearSequence, 8, {}}, start + 12'345'678ns,
       "trace     12.346 ms write parser-clear sequence 0d0a0d0a0d0a0d0a\n"},
      {writeEvent{"Diustou query", query, 3, newError("timed out")}, sent,
       "trace      2.000 ms write Diustou query 00030000000185db failed at 3/8: timed out\n"},
      {readEvent{std::span(reply).first(4), sent}, sent + 4'689us,
       "trace      6.689 ms read 01010105 after 4.689 ms\n"},
      // A read within a microsecond of the write still shows its time.
      {readEvent{std::span(reply).last(2), sent}, sent + 400ns,
       "trace      2.000 ms read 518b after 0.000 ms\n"},
      {timeoutEvent{{}, 3, sent}, sent + 1000ms + 52us,
       "trace   1002.052 ms timeout after 1000.052 ms with 0/3 bytes\n"},
      {timeoutEvent{std::span(reply).first(4), 6, sent}, sent + 50ms,
       "trace     52.000 ms timeout after 50.000 ms with 4/6 bytes: 01010105\n"},
      {readFailure{newError("Port has been closed"), sent}, sent + 7ms,
       "trace      9.000 ms read failed after 7.000 ms: Port has been closed\n"},
      {closeEvent{"/tmp/relay", {}}, start + 60ms, "trace     60.000 ms close /tmp/relay\n"},
      {closeEvent{"/tmp/relay", newError("input/output error")}, start + 60ms,
       "trace     60.000 ms close /tmp/relay failed: input/output error\n"},
      {pauseEvent{"settle", 25ms}, start + 3ms, "trace      3.000 ms pause settle 25 ms\n"},
      {pauseEvent{"hold", 1500ms}, start, "trace      0.000 ms pause hold 1500 ms\n"},
      {pauseEvent{"step", 200'500us}, start, "trace      0.000 ms pause step 200.5 ms\n"},
      {rateEvent{38400}, start + 9'876'543'210ns, "trace   9876.543 ms probe 38400 baud\n"},
      // scan's timeout per address: derived, the network default, given.
      {scanTimeoutEvent{39ms, false, 9600}, start,
       "trace      0.000 ms scan timeout 39ms per address: 17.5 characters at 9600 baud + 20ms\n"},
      {scanTimeoutEvent{300ms, false, 0}, start,
       "trace      0.000 ms scan timeout 300ms per address: the network default\n"},
      {scanTimeoutEvent{1500ms, true, 9600}, start,
       "trace      0.000 ms scan timeout 1.5s per address: -timeout\n"},
      // scan's refusals: another unit's reply, a function not asked, bytes
      // of no frame (a flood's shown only in part).
      {refusedEvent{lateReply, lateReply.size(), true, 0x12}, start + 40ms,
       "trace     40.000 ms refused 11010105954b: a reply from unit 17, not 18\n"},
      {refusedEvent{unasked, unasked.size(), true, 0x12}, start,
       "trace      0.000 ms refused 12030200003d87: function 0x03, not asked\n"},
      {refusedEvent{std::span(lateReply).last(3), 3, false, 0x12}, start,
       "trace      0.000 ms refused 3 bytes of no reply: 05954b\n"},
      {refusedEvent{std::span(lateReply).last(1), 1, false, 0x12}, start,
       "trace      0.000 ms refused 1 byte of no reply: 4b\n"},
      {refusedEvent{std::span(lateReply).first(2), 65536, false, 0x12}, start,
       "trace      0.000 ms refused 65536 bytes of no reply: 1101...\n"},
      // The wiring: what the open did, each turn of RTS, the echo.
      {directionEvent{{serial::rs485Mode::kernel, 0x2, 0x3, true}}, start + 1ms,
       "trace      1.000 ms rs485 kernel flags 0x2 -> 0x3: left on after the close\n"},
      {directionEvent{{serial::rs485Mode::kernel, 0x13, 0x13, false}}, start,
       "trace      0.000 ms rs485 kernel flags 0x13: on already\n"},
      {directionEvent{{serial::rs485Mode::rts, 0, 0, false}}, start,
       "trace      0.000 ms rs485 rts: rts off (receive)\n"},
      {directionEvent{{serial::rs485Mode::rtsInverted, 0, 0, false}}, start,
       "trace      0.000 ms rs485 rts-inverted: rts on (receive)\n"},
      {rtsEvent{rtsTurn(true, true)}, start, "trace      0.000 ms rts on (send)\n"},
      {rtsEvent{rtsTurn(false, true)}, start, "trace      0.000 ms rts off (send)\n"},
      {rtsEvent{rtsTurn(false, false, serial::emptyBy::transmitter, 1'052us)}, start,
       "trace      0.000 ms rts off (receive): transmitter empty 1.052 ms after the write\n"},
      {rtsEvent{rtsTurn(true, false, serial::emptyBy::drainAndCharacter, 2ms)}, start,
       "trace      0.000 ms rts on (receive): output drained, then a character time 2.000 ms "
       "after the write\n"},
      {rtsEvent{rtsTurn(false, false, serial::emptyBy::transmitter, 1s,
                        newError("transmitter not empty: timed out"))},
       start, "trace      0.000 ms rts off (receive) failed: transmitter not empty: timed out\n"},
      {echoEvent{request, request.size(), sent}, sent + 812us,
       "trace      2.812 ms echo 0101000000043dc9 after 0.812 ms\n"},
      {echoEvent{std::span(request).first(2), request.size(), sent}, sent + 1s,
       "trace   1002.000 ms echo 0101 (2/8 bytes) when the wait ended after 1000.000 ms\n"},
      // A network port: its resolution once per run, each connect.
      {resolveEvent{"localhost", "127.0.0.1:502 [::1]:502", {}}, start + 102us,
       "trace      0.102 ms resolve localhost: 127.0.0.1:502 [::1]:502\n"},
      {resolveEvent{"plc.invalid", {}, newError("name or service not known")}, start,
       "trace      0.000 ms resolve plc.invalid failed: name or service not known\n"},
      {connectEvent{"127.0.0.1:502", 40312, {}}, start + 230us,
       "trace      0.230 ms connect 127.0.0.1:502 from port 40312\n"},
      {connectEvent{"[::1]:1502", 0, newError("connection refused")}, start,
       "trace      0.000 ms connect [::1]:1502 failed: connection refused\n"},
      {waitEvent{"lock", 84510us, false}, start + 84722us,
       "trace     84.722 ms wait 84.510 ms for the line (held: lock)\n"},
      {waitEvent{"connection refused", 30s, true}, start + 30001ms,
       "trace  30001.000 ms wait 30000.000 ms for the line (held: connection refused): gave up\n"},
      // Past the width, the number just grows: a line is never cut.
      {rateEvent{4800}, start + 20min, "trace 1200000.000 ms probe 4800 baud\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row. The two
  // strings printed on failure are enough to tell which row it was.
  for (const row& r : rows) EXPECT_EQ(traceLine(r.event, start, r.at), r.want);
}

// Both differences are held at zero separately: first the time since the write, then the stamp
// itself. Neither case may change the other number on the line.
TEST(TraceLine, AClockBeforeItsOriginShowsZeroNotANegativeTime) {
  const os::deadline sent = start + 5ms;
  // The read is traced 1 ms after start but its write lies at 5 ms, so the elapsed time would be
  // -4 ms and must print as 0.000. The event has no bytes, which leaves the hex empty and two
  // spaces in a row.
  EXPECT_EQ(traceLine(readEvent{{}, sent}, start, start + 1ms),
            "trace      1.000 ms read  after 0.000 ms\n");
  // Here the instant is 1 ms before the origin, so it is the stamp that would be negative.
  EXPECT_EQ(traceLine(rateEvent{9600}, start, start - 1ms), "trace      0.000 ms probe 9600 baud\n");
}

// What emit writes, read back from a pipe.
std::string emitted(tracer* t, const std::vector<traceEvent>& events, int readEnd) {
  // All events are written before anything is read, on the same thread, so the lines have to fit
  // in the pipe. A null tracer is passed on as it is.
  for (const traceEvent& e : events) emit(t, e);
  std::string out;
  char buffer[512];
  // The write end is still open when the pipe runs dry, so read reports no end of file. The loop
  // ends because the read end is non-blocking and read then returns -1; with a blocking descriptor
  // it would hang here.
  for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

TEST(Emit, WritesOneLineAnEventOnlyWithATracer) {
  int fds[2];
  // O_NONBLOCK applies to both ends, and emitted relies on it for the read end.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::vector<traceEvent> events = {rateEvent{9600}, closeEvent{"/tmp/relay", {}}};

  // The null case runs first, on an empty pipe, so any byte found would have come from these
  // calls.
  EXPECT_EQ(emitted(nullptr, events, fds[0]), "");

  // The origin is the real clock, so the stamps differ from run to run. The checks below therefore
  // look only at the start and the end of each line, never at the number.
  tracer on{std::chrono::steady_clock::now(), fds[1], 0};
  const std::string text = emitted(&on, events, fds[0]);
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("trace ")) << text;
  // The substring stops before the newline, so the suffix is matched against the first line alone.
  EXPECT_TRUE(text.substr(0, first).ends_with(" ms probe 9600 baud")) << text;
  EXPECT_TRUE(text.ends_with(" ms close /tmp/relay\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  close(fds[0]);
  close(fds[1]);
}

// Drops three lines on a full pipe, empties it, then emits one more event. The count kept in the
// tracer links the two halves: it grows while there is no room and is cleared once it has been
// told.
TEST(Emit, ALineThatFindsNoRoomIsDroppedAndCountedInTheNextThatDoes) {
  // A pipe whose reader stopped reading. Blocking, as a standard error
  // usually is: a write that waited would hang, so an alarm ends the test
  // process instead.
  alarm(20);
  support::stalledPipe full;
  support::makeFullPipe(full);
  // ASSERT rather than EXPECT: without a full pipe the emits below would prove nothing about
  // dropping.
  ASSERT_GE(full.writeEnd, 0);
  tracer t{std::chrono::steady_clock::now(), full.writeEnd, 0};

  for (int i = 0; i < 3; ++i) emit(&t, rateEvent{9600});
  // Getting this far already shows that emit returned instead of waiting for room. Each of the
  // three calls adds one to the count.
  EXPECT_EQ(t.dropped, 3u);
  // Cancels the pending alarm, so that it cannot kill the process during a later test.
  alarm(0);

  // The reader catches up: the next line says what was lost, then itself.
  std::string drained;
  char buffer[4096];
  for (ssize_t n; (n = ::read(full.readEnd, buffer, sizeof buffer)) > 0;) drained.append(buffer, n);
  // Bytes must have been waiting, or the pipe was not full and the drops had another cause. They
  // are thrown away, so text below holds only what is emitted afterwards.
  ASSERT_FALSE(drained.empty());
  // One event now yields two lines, the notice about the loss and then the event's own.
  const std::string text = emitted(&t, {closeEvent{"/tmp/relay", {}}}, full.readEnd);
  EXPECT_EQ(t.dropped, 0u);
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_TRUE(text.substr(0, first).ends_with(" ms dropped 3 lines: no room on the trace's output"))
      << text;
  EXPECT_TRUE(text.ends_with(" ms close /tmp/relay\n")) << text;
  // Two newlines, not four: the three lost lines are counted in the notice but not written again.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// Covers the case where no later event comes along to carry the notice. tellDropped then writes it
// by itself, and the count returns to zero.
TEST(Emit, LinesDroppedAtTheEndAreToldWhenTheRunEnds) {
  alarm(20);
  support::stalledPipe full;
  support::makeFullPipe(full);
  ASSERT_GE(full.writeEnd, 0);
  tracer t{std::chrono::steady_clock::now(), full.writeEnd, 0};
  emit(&t, rateEvent{9600});
  emit(&t, rateEvent{19200});
  alarm(0);
  char buffer[4096];
  // Makes room first, since the notice goes to the same pipe and would find it full as well. The
  // bytes are discarded, so the text read later is the notice alone.
  while (::read(full.readEnd, buffer, sizeof buffer) > 0) {
  }
  tellDropped(t);
  EXPECT_EQ(t.dropped, 0u);
  std::string text;
  for (ssize_t n; (n = ::read(full.readEnd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  EXPECT_TRUE(text.starts_with("trace ")) << text;
  EXPECT_TRUE(text.ends_with(" ms dropped 2 lines: no room on the trace's output\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Nothing dropped, nothing told.
  tellDropped(t);
  // -1 means an empty non-blocking pipe whose write end is still open; 0 would mean end of file,
  // and a positive count would be a second notice.
  EXPECT_EQ(::read(full.readEnd, buffer, sizeof buffer), -1);
}

// Paths in the table above print bare; these three hold a byte that forces quotes and an escape.
// The same treatment is checked for an open, a close and a failed open.
TEST(TraceLine, APathThatWouldBreakTheLineIsQuoted) {
  // Printed raw, the newline would split one event over two lines. The wanted text has a backslash
  // and the letter n in its place.
  EXPECT_EQ(traceLine(openEvent{"/tmp/x\ny", 9600, "8N1", {}}, start, start),
            "trace      0.000 ms open \"/tmp/x\\ny\" 9600 baud 8N1\n");
  // The escape byte would otherwise reach a terminal as the start of a control sequence.
  EXPECT_EQ(traceLine(closeEvent{"/tmp/\x1b[2J", {}}, start, start),
            "trace      0.000 ms close \"/tmp/\\x1b[2J\"\n");
  // The byte 0xff never occurs in valid UTF-8, so it is shown by its value.
  EXPECT_EQ(traceLine(openFailure{"/tmp/\xff", newError("no such file or directory")}, start,
                      start),
            "trace      0.000 ms open \"/tmp/\\xff\" failed: no such file or directory\n");
}

}  // namespace
}  // namespace vandrik::modbus

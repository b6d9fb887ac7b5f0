// One Modbus transaction against the simulator on a real pty.
#include "vandrik/exchange/transaction.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "support/frames.h"
#include "support/scratch.h"
#include "support/sim.h"
#include "vandrik/links/serial/serial.h"

namespace vandrik::modbus {
namespace {

using namespace std::chrono_literals;
using support::simulator;
using support::startSimulator;

// The defaults fit a simulator started without -baud or -address, so a test names only what it
// changes. Tests that count on a silent attempt pass a shorter timeout, since such an attempt
// lasts the whole of it.
lineSettings settingsFor(const std::string& port, int64_t baud = 9600, uint64_t address = 1,
                         std::chrono::nanoseconds timeout = 1s) {
  return lineSettings{.port = port, .baud = baud, .address = address, .timeout = timeout};
}

// A transaction as the only one of its run.
result<message> exchangeAlone(const lineSettings& line, const message& request) {
  // A fresh session for every call, so one transaction can hand nothing to the next through it.
  session run;
  return exchange(line, run, request);
}
// A single attempt, with clear choosing whether the parser-clear sequence goes first. Its error
// comes bare, without the "normal attempt: " prefix that exchange adds, and no retry follows to
// disturb what is left on the line.
result<message> exchangeOnceAlone(const lineSettings& line, const message& request, bool clear) {
  session run;
  return exchangeOnce(line, run, request, clear);
}

using support::fromHex;
using support::rtuFrame;
using support::withCRC;

// Matches whole transcript lines, not parts of them: a line with anything before or after the
// wanted text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Coils 0x05 is binary 0101, relays 1 and 3 on, which comes back as the one data byte 05 after
// unit 01, function 01 and byte count 01.
TEST(Exchange, AnswerAtOnceCostsOneAttempt) {
  simulator sim = startSimulator({"-coils", "0x05"});
  const result<message> r = exchangeAlone(settingsFor(sim.link), requestReadCoils(1, 4));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(hex(rtuFrame(r.value)), withCRC("01010105"));
  // Unit 01, function 01, first coil 0000, count 0004, then the CRC. A list of exactly one request
  // also rules out a second attempt.
  EXPECT_EQ(sim.received(), std::vector<std::string>{"0101000000043dc9"});
  EXPECT_FALSE(contains(sim.transcript(), "rx-clear 0d0a0d0a0d0a0d0a"))
      << "no clear retry was needed";
}

// The same request must go out twice, the second time after the clear sequence. No -coils is
// given, so the data byte of the answer is 00.
TEST(Exchange, ClearRetrySucceedsWhenOnlyTheClearedParserAnswers) {
  simulator sim = startSimulator({"-fault", "clear-only"});
  const result<message> r = exchangeAlone(settingsFor(sim.link, 9600, 1, 1s), requestReadCoils(1, 4));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(hex(rtuFrame(r.value)), "010101005188");
  const std::vector<std::string> lines = sim.transcript();
  ASSERT_TRUE(contains(lines, "rx-clear 0d0a0d0a0d0a0d0a"));
  EXPECT_EQ(sim.received(), (std::vector<std::string>{"0101000000043dc9", "0101000000043dc9"}));
}

TEST(Exchange, ClearRetryDiscardsWhatTheClearSequenceDrewOut) {
  // The first request is lost; the clear sequence of the retry draws a
  // complete, valid read-coils reply with other coil states. Only the flush
  // after the settle pause keeps it from passing for the answer.
  const std::string junk = withCRC("0101010a");
  // The fault silent@1:1 covers the first request only. The junk says 0x0a, relays 2 and 4, while
  // the true state is 0x05, relays 1 and 3, so taking one for the other shows in the data byte.
  simulator sim = startSimulator({"-coils", "0x05", "-fault", "silent@1:1", "-clear-reply", junk});
  const result<message> r = exchangeAlone(settingsFor(sim.link, 9600, 1, 200ms), requestReadCoils(1, 4));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(hex(rtuFrame(r.value)), withCRC("01010105"));
  // The junk really went out, between the sequence and the retried request.
  EXPECT_EQ(sim.transcript(),
            (std::vector<std::string>{"rx 1 0101000000043dc9 fault=silent",
                                      "rx-clear 0d0a0d0a0d0a0d0a", "tx " + junk,
                                      "rx 2 0101000000043dc9", "tx " + withCRC("01010105")}));
}

TEST(Exchange, FragmentedReplyIsAssembled) {
  // The six reply bytes come one by one, 20 ms apart, so the reply takes about 100 ms, far within
  // the timeout of 1 s. A single received request shows that the pieces were joined without a
  // retry.
  simulator sim = startSimulator(
      {"-coils", "0x0f", "-fault", "fragments", "-fragment-size", "1", "-fragment-delay", "20ms"});
  const result<message> r = exchangeAlone(settingsFor(sim.link), requestReadCoils(1, 4));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(hex(rtuFrame(r.value)), withCRC("0101010f"));
  EXPECT_EQ(sim.received().size(), 1u);
}

TEST(Exchange, FailuresOfBothAttemptsAreJoinedInOneMessage) {
  struct row {
    std::vector<std::string> sim;
    std::string want;  // the error of each attempt
  };
  // Each fault lasts through both attempts, so one text serves for both halves of the joined
  // message. In the bad-crc row the last byte is 77 where the true CRC of 01010100 ends in 88.
  const row rows[] = {
      {{"-fault", "exception", "-exception-code", "2"}, "Modbus exception function=0x81 code=0x02"},
      {{"-fault", "bad-crc"}, "invalid response CRC: 010101005177"},
      {{"-fault", "wrong-address"}, "response address 2, want 1"},
      {{"-fault", "silent"}, "timeout after reading 0/3 bytes"},
      {{"-fault", "respond", "-response", "010302002a", "-response-crc"},
       "unexpected Modbus function 0x03"},
      // An exception with a damaged CRC reports the CRC first.
      {{"-fault", "respond", "-response", "018102c190"}, "invalid response CRC: 018102c190"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(fmt::format("simulator {}", fmt::join(r.sim, " ")));
    simulator sim = startSimulator(r.sim);
    // Far above the time the refused replies take, however busy the machine.
    const result<message> got = exchangeAlone(settingsFor(sim.link, 9600, 1, 1s), requestReadCoils(1, 4));
    // A failed exchange returns an empty message, never the refused reply.
    EXPECT_EQ(got.value, message{});
    EXPECT_EQ(got.err.message(), "normal attempt: " + r.want + "; Diustou clear retry: " + r.want);
    // The second attempt's error stays reachable; the first is text only.
    EXPECT_EQ(unwrap(got.err).message(), r.want);
    // The retry follows every kind of failure here, also a prompt and well-formed exception, not
    // just a timeout.
    EXPECT_TRUE(contains(sim.transcript(), "rx-clear 0d0a0d0a0d0a0d0a"));
  }
}

TEST(Exchange, ByteCountZeroAndTwoHundredFiftyFiveSetTheFrameLength) {
  // The frame length is 3 header bytes, the byte count and 2 CRC bytes: 5 bytes for count 00 and
  // 260 for count ff. Neither count fits a request for 4 coils, and the exchange still accepts
  // both.
  std::string full = "0101ff";
  for (int i = 0; i < 255; ++i) full += "a5";
  const std::string rows[] = {"010100", full};
  for (const std::string& body : rows) {
    SCOPED_TRACE("response " + body);
    simulator sim = startSimulator({"-fault", "respond", "-response", body, "-response-crc"});
    const result<message> r = exchangeAlone(settingsFor(sim.link), requestReadCoils(1, 4));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(hex(rtuFrame(r.value)), withCRC(body));
    EXPECT_EQ(rtuFrame(r.value).size(), fromHex(body).size() + 2);
  }
}

TEST(Exchange, WrongAddressLeavesTheRestUnread) {
  simulator sim = startSimulator({"-fault", "wrong-address", "-coils", "0x03"});
  // One attempt only: the retry would discard the very bytes this test looks for.
  const result<message> r = exchangeOnceAlone(settingsFor(sim.link), requestReadCoils(1, 4), false);
  ASSERT_EQ(r.err.message(), "response address 2, want 1");
  // The last 3 of the 6 reply bytes are still waiting on the line.
  const int fd = open(sim.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t buf[16];
  size_t n = 0;
  pollfd p{fd, POLLIN, 0};
  // The bytes may come in pieces, so the loop gathers until it has 3. A second without input ends
  // it, and the comparison below then fails instead of the test hanging.
  while (n < 3 && poll(&p, 1, 1000) > 0) {
    const ssize_t k = read(fd, buf + n, sizeof buf - n);
    if (k <= 0) break;
    n += static_cast<size_t>(k);
  }
  close(fd);
  // The whole reply is 02010103 and its CRC. The attempt read the first 3 bytes, enough to see the
  // wrong address, which leaves 03 and the two CRC bytes.
  const frame want = appendCRC(fromHex("02010103"));
  EXPECT_EQ(hex(std::span(buf, n)), hex(std::span(want).subspan(3)));
}

TEST(Exchange, TrailingBytesAreDiscardedByTheNextAttempt) {
  simulator sim = startSimulator({"-fault", "trailing", "-trailing-bytes", "3", "-coils", "0x01"});
  // Each valid reply is followed by 3 bytes that nobody reads. If the next transaction did not
  // drop them, it would take them for the header of its own reply.
  for (int i = 0; i < 3; ++i) {
    const result<message> r = exchangeAlone(settingsFor(sim.link), requestReadCoils(1, 4));
    ASSERT_FALSE(r.err) << "transaction " << i << ": " << r.err.message();
    EXPECT_EQ(hex(rtuFrame(r.value)), "010101019048");
  }
  EXPECT_EQ(sim.received().size(), 3u) << "each transaction must succeed at its first attempt";
}

TEST(Exchange, CustomRateIsReallySet) {
  if (const std::string why = support::noCustomRates(); !why.empty()) GTEST_SKIP() << why;
  simulator sim = startSimulator({"-baud", "12345"});
  const result<message> r = exchangeAlone(settingsFor(sim.link, 12345), requestReadCoils(1, 4));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(hex(rtuFrame(r.value)), "010101005188");

  // The simulator stays at 12345 baud while the line is now set to 9600, so both attempts go
  // unanswered.
  const result<message> wrong = exchangeAlone(settingsFor(sim.link, 9600, 1, 150ms), requestReadCoils(1, 4));
  EXPECT_EQ(wrong.err.message(),
            "normal attempt: timeout after reading 0/3 bytes; "
            "Diustou clear retry: timeout after reading 0/3 bytes");
  // Shows that the request did arrive and was ignored for its rate, not lost on the way.
  EXPECT_TRUE(sim.waitForLine("rx-ignored 0101000000043dc9 baud"));
}

TEST(Exchange, OtherUnitAddressIsNotAnswered) {
  // Coils 0x08 is relay 4 alone, and the reply carries unit 07.
  simulator sim = startSimulator({"-address", "7", "-coils", "0x08"});
  const result<message> ok = exchangeAlone(settingsFor(sim.link, 9600, 7), requestReadCoils(7, 4));
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(hex(rtuFrame(ok.value)), withCRC("07010108"));
  const result<message> other = exchangeAlone(settingsFor(sim.link, 9600, 1, 150ms), requestReadCoils(1, 4));
  EXPECT_EQ(unwrap(other.err).message(), "timeout after reading 0/3 bytes");
}

TEST(Exchange, PartialReplyTimesOutWithTheCountSoFar) {
  // With 10 s between bytes, the 1 s attempt ends with 1 of the 3 header bytes read, and the error
  // counts that one.
  simulator sim = startSimulator(
      {"-fault", "fragments@1:1", "-fragment-size", "1", "-fragment-delay", "10s"});
  // The first byte comes at once, the second long after the attempt has ended.
  const result<message> r = exchangeOnceAlone(settingsFor(sim.link, 9600, 1, 1s), requestReadCoils(1, 4), false);
  EXPECT_EQ(r.err.message(), "timeout after reading 1/3 bytes");
}

TEST(Exchange, HangUpInTheMiddleOfAReply) {
  simulator sim = startSimulator({"-fault", "hangup"});
  const std::string link = sim.link;
  const result<message> r = exchangeOnceAlone(settingsFor(link), requestReadCoils(1, 4), false);
  const std::string msg = r.err.message();
  // The hang-up may surface as the end of input or as a read error, so either text passes.
  EXPECT_TRUE(msg == "Port has been closed" || msg == "input/output error") << msg;
}

TEST(Exchange, OpenFailuresInBothAttempts) {
  const support::scratchFile notATerminal;
  ASSERT_FALSE(notATerminal.path.empty());
  struct row {
    std::string port;
    std::string want;
  };
  // The first port fails in the open itself. The second opens, being an ordinary file, and fails
  // when its terminal settings are read.
  const row rows[] = {
      {"/nonexistent/ttyUSB9", "open /nonexistent/ttyUSB9: no such file or directory"},
      {notATerminal.path, "open " + notATerminal.path +
                              ": Invalid serial port: error getting term settings: inappropriate ioctl "
                              "for device"},
  };
  for (const row& r : rows) {
    const result<message> got = exchangeAlone(settingsFor(r.port), requestReadCoils(1, 4));
    EXPECT_EQ(got.err.message(), "normal attempt: " + r.want + "; Diustou clear retry: " + r.want);
  }
}

TEST(Exchange, BusyDevice) {
  simulator sim = startSimulator();
  // The pty itself, as another user would name it.
  const std::string device = std::filesystem::canonical(sim.link);
  // Must stay in scope to the end of the test: it is what keeps the device busy through both
  // attempts.
  result<serial::serialPort> held = serial::openSerialPort(device, 9600);
  ASSERT_FALSE(held.err) << held.err.message();

  // Linux lets a privileged process open a terminal that is in exclusive mode, so the exchange
  // runs without privileges to meet the refusal even when the tests run as root.
  const std::string got =
      support::unprivileged([&] { return exchangeAlone(settingsFor(device), requestReadCoils(1, 4)).err.message(); });
  const std::string want = "open " + device + ": Serial port busy";
  EXPECT_EQ(got, "normal attempt: " + want + "; Diustou clear retry: " + want);
  EXPECT_TRUE(sim.received().empty()) << "nothing may be written to a busy device";
}

}  // namespace
}  // namespace vandrik::modbus

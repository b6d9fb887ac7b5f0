// What the gateway asks of its clients, and what it does for them: bad
// headers and slow or idle clients closed alone, -read-only, -units and
// malformed requests answered without the line, broadcasts, and the order
// of answers.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "client.h"
#include "gateway.h"
#include "support/frames.h"
#include "support/sim.h"

namespace vandrik::gateway_test {
namespace {

using namespace std::chrono_literals;
using support::simulator;
using support::startSimulator;

struct badHeader {
  std::string name;
  bytes frame;
  std::string why;  // the log's reason
};

class refusedHeaders : public testing::TestWithParam<badHeader> {};

// A header that cannot start a frame closes that client at once, nothing
// of it reaches the line, and the client beside it goes on.
TEST_P(refusedHeaders, closeThatClientOnly) {
  const badHeader& c = GetParam();
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection other = connectTo(gw.port);
  ASSERT_EQ(ask(other, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  connection bad = connectTo(gw.port);
  ASSERT_TRUE(sendAll(bad, c.frame));
  EXPECT_TRUE(closedByPeer(bad, 5s));
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: client " + bad.local + " closed: " + c.why)) << gw.log();
  const std::optional<response> after = ask(other, 2, 1, readCoilsPDU);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->transaction, 2);
  EXPECT_EQ(after->pdu, coilsPDU(0));
  EXPECT_EQ(lineInput(sim), (std::vector<std::string>{"rx 1 " + support::readCoils,
                                                       "rx 2 " + support::readCoils}));
}

bytes withPDU(bytes head, size_t pduBytes) {
  head.insert(head.end(), pduBytes, 0x01);
  return head;
}

const std::string lengthWant = ", want 2 to 254 (a PDU of 1 to 253 bytes)";

INSTANTIATE_TEST_SUITE_P(
    gateway, refusedHeaders,
    testing::Values(
        badHeader{"protocol1", request(7, 1, readCoilsPDU, 1), "protocol 1, want 0"},
        badHeader{"protocolFFFF", request(7, 1, readCoilsPDU, 0xFFFF), "protocol 65535, want 0"},
        badHeader{"length0", request(7, 1, {}, 0, 0), "length 0" + lengthWant},
        badHeader{"length1", request(7, 1, {}, 0, 1), "length 1" + lengthWant},
        badHeader{"length255", withPDU(request(7, 1, {}, 0, 255), 254), "length 255" + lengthWant},
        badHeader{"length65535", withPDU(request(7, 1, {}, 0, 0xFFFF), 300), "length 65535" + lengthWant},
        // A good request first: the bad one behind it still closes the client.
        badHeader{"behindAGoodOne",
                  [] {
                    bytes two = request(6, 1, readCoilsPDU);
                    const bytes bad = request(7, 1, readCoilsPDU, 2);
                    two.insert(two.end(), bad.begin(), bad.end());
                    return two;
                  }(),
                  "protocol 2, want 0"}),
    [](const testing::TestParamInfo<badHeader>& info) { return info.param.name; });

// The longest PDU there is (253 bytes) is a request, not a refusal: the
// bound of the table above is the right one.
TEST(gatewayRequests, theLongestPDUGoesToTheLine) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection c = connectTo(gw.port);
  // Write multiple coils: 1976 coils in 247 bytes, 253 bytes in all. The
  // module refuses it, but hears it whole.
  bytes pdu = {0x0F, 0x00, 0x00, 0x07, 0xB8, 0xF7};
  pdu.resize(253, 0x00);
  const std::optional<response> r = ask(c, 9, 1, pdu);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transaction, 9);
  EXPECT_EQ(r->pdu, exceptionOf(0x0F, 0x01));
  const std::vector<std::string> heard = lineInput(sim);
  ASSERT_EQ(heard.size(), 1u) << testing::PrintToString(heard);
  EXPECT_EQ(heard[0], "rx 1 " + support::withCRC("01" + hexOf(pdu)));
}

struct partialCase {
  std::string name;
  bytes sent;  // a request's beginning, never finished
  bool answered = false;  // a whole request came before it
};

class partialRequests : public testing::TestWithParam<partialCase> {};

TEST_P(partialRequests, closedAfterTheTimeout) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "300ms"});
  connection other = connectTo(gw.port);
  connection slow = connectTo(gw.port);
  ASSERT_TRUE(sendAll(slow, GetParam().sent));
  std::vector<std::string> heard;
  if (GetParam().answered) {
    const std::optional<response> r = readResponse(slow, 5s);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->pdu, coilsPDU(0));
    heard.push_back("rx 1 " + support::readCoils);
  }
  EXPECT_TRUE(closedByPeer(slow, 5s));
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: client " + slow.local +
                             " closed: request incomplete after 300ms"))
      << gw.log();
  EXPECT_EQ(ask(other, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  heard.push_back(fmt::format("rx {} {}", heard.size() + 1, support::readCoils));
  EXPECT_EQ(lineInput(sim), heard);
}

INSTANTIATE_TEST_SUITE_P(
    gateway, partialRequests,
    testing::Values(partialCase{"threeHeaderBytes", {0x00, 0x01, 0x00}},
                    partialCase{"headerAndPartOfThePDU", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00}},
                    // One whole request, then the start of the next: the
                    // first is answered, the rest still times out.
                    partialCase{"afterAWholeOne",
                                [] {
                                  bytes b = request(1, 1, readCoilsPDU);
                                  b.insert(b.end(), {0x00, 0x02, 0x00, 0x00});
                                  return b;
                                }(),
                                true}),
    [](const testing::TestParamInfo<partialCase>& info) { return info.param.name; });

// A request that trickles in byte by byte but whole within -timeout of its
// first byte is served: the bound is on the request, not on a pause.
TEST(gatewayRequests, aRequestInPiecesWithinTheTimeoutIsServed) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "3s"});
  connection c = connectTo(gw.port);
  const bytes whole = request(0x1234, 1, readCoilsPDU);
  for (const uint8_t b : whole) {
    ASSERT_TRUE(sendAll(c, bytes{b}));
    std::this_thread::sleep_for(20ms);
  }
  const std::optional<response> r = readResponse(c, 5s);
  ASSERT_TRUE(r) << gw.log();
  EXPECT_EQ(r->transaction, 0x1234);
  EXPECT_EQ(r->pdu, coilsPDU(0));
}

// And one that trickles for longer than -timeout is closed, however
// lively each piece: the clock runs from the first byte.
TEST(gatewayRequests, aTrickleLongerThanTheTimeoutIsClosed) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "300ms"});
  connection c = connectTo(gw.port);
  const bytes whole = request(0x1234, 1, bytes(200, 0x01));
  bool closed = false;
  for (size_t i = 0; i < whole.size() && !closed; ++i) {
    closed = !sendAll(c, bytes{whole[i]}, 1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed || closedByPeer(c, 5s));
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: client " + c.local + " closed: request incomplete after 300ms"))
      << gw.log();
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{});
}

TEST(gatewayClients, anIdleClientIsClosedAndABusyOneIsNot) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-idle-timeout", "600ms"});
  connection idle = connectTo(gw.port);
  connection busy = connectTo(gw.port);
  // The busy one asks every 100 ms for twice the idle time.
  for (uint16_t i = 1; i <= 12; ++i) {
    const std::optional<response> r = ask(busy, i, 1, readCoilsPDU);
    ASSERT_TRUE(r) << "request " << i << "\n" << gw.log();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closedByPeer(idle, 5s));
  EXPECT_TRUE(gw.hasLine("vandrik-gateway: client " + idle.local + " closed: idle for 600ms")) << gw.log();
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: client " + busy.local + " closed"), 0u) << gw.log();
  EXPECT_TRUE(silentFor(busy, 10ms));
}

// -read-only: every request but the reads it lists is refused at once
// with 0x01, unit 0 included, and nothing goes to the line; a read still
// does. Among them those that change a unit without a write function:
// diagnostics that restart it or silence it until it is power-cycled.
TEST(gatewayReadOnly, writesAreRefusedWithoutTheLine) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-read-only"});
  connection c = connectTo(gw.port);
  struct write {
    uint8_t unit;
    bytes pdu;
  };
  const std::vector<write> writes = {
      {1, writeCoilPDU(1, true)},
      {1, {0x06, 0x00, 0x00, 0x00, 0x01}},
      {1, {0x0F, 0x00, 0x00, 0x00, 0x04, 0x01, 0x0F}},
      {1, {0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}},
      {1, {0x16, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      {1, {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}},
      {0, writeCoilPDU(2, true)},  // a broadcast refused is answered
      {1, {0x15, 0x09, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34}},  // write file record
      {1, {0x08, 0x00, 0x04, 0x00, 0x00}},  // force listen-only mode
      {1, {0x08, 0x00, 0x01, 0x00, 0x00}},  // restart communications
      {1, {0x08, 0x00, 0x0A, 0x00, 0x00}},  // clear the counters
      {1, {0x08, 0x00, 0x13, 0x00, 0x00}},  // past the counters
      {1, {0x2B, 0x0D, 0x00, 0x01}},        // CANopen general reference
      {1, {0x41, 0x00, 0x00, 0x00, 0x01}},  // user functions
      {1, {0x64}},
      {0, {0x08, 0x00, 0x04, 0x00, 0x00}},
      {1, {0x05, 0x00}},  // a write too short to be one is refused as a write
  };
  uint16_t tid = 100;
  for (const write& w : writes) {
    SCOPED_TRACE(hexOf(w.pdu));
    const std::optional<response> r = ask(c, ++tid, w.unit, w.pdu);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, tid);
    EXPECT_EQ(r->unit, w.unit);
    EXPECT_EQ(r->pdu, exceptionOf(w.pdu[0], 0x01));
  }
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{});
  EXPECT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{"rx 1 " + support::readCoils});
  EXPECT_EQ(sim.stop(), "00");
}

// -read-only passes the reads it lists to the line, and only those: each
// beside its nearest neighbour that is not one, the sub-functions' and
// MEI types' edges included. Each request goes to a unit of its own (the
// module answers some and lets others time out: none fails three times
// to be cooled down).
TEST(gatewayReadOnly, exactlyTheListedReadsGoToTheLine) {
  struct asked {
    bytes pdu;
    bool passes;
  };
  const std::vector<asked> requests = {
      {readCoilsPDU, true},
      {{0x02, 0x00, 0x00, 0x00, 0x04}, true},
      {{0x03, 0x00, 0x00, 0x00, 0x01}, true},
      {{0x04, 0x00, 0x00, 0x00, 0x01}, true},
      {{0x07}, true},
      {{0x08, 0x00, 0x00, 0x12, 0x34}, true},   // return query data
      {{0x08, 0x00, 0x01, 0x00, 0x00}, false},  // restart communications
      {{0x08, 0x00, 0x02, 0x00, 0x00}, true},   // the diagnostic register
      {{0x08, 0x00, 0x03, 0x3A, 0x00}, false},  // change the ASCII delimiter
      {{0x08, 0x00, 0x0A, 0x00, 0x00}, false},  // clear the counters
      {{0x08, 0x00, 0x0B, 0x00, 0x00}, true},   // the first counter
      {{0x08, 0x00, 0x12, 0x00, 0x00}, true},   // the last
      {{0x08, 0x00, 0x14, 0x00, 0x00}, false},  // clear the overrun counter
      {{0x0B}, true},
      {{0x0C}, true},
      {{0x11}, true},
      {{0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}, true},
      {{0x15, 0x09, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, false},
      {{0x18, 0x00, 0x00}, true},
      {{0x2B, 0x0D, 0x00}, false},
      {{0x2B, 0x0E, 0x01, 0x00}, true},  // read device identification
      {{0x2B, 0x0F, 0x01, 0x00}, false},
  };
  std::string units;
  for (size_t i = 1; i <= requests.size(); ++i) units += fmt::format("{}{}", i == 1 ? "" : ",", i);
  simulator sim = startSimulator({"-address", units});
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-read-only"});
  connection c = connectTo(gw.port);
  std::string passed;
  for (size_t i = 0; i < requests.size(); ++i) {
    const asked& a = requests[i];
    SCOPED_TRACE(hexOf(a.pdu));
    const uint8_t unit = static_cast<uint8_t>(i + 1);
    const std::optional<response> r = ask(c, static_cast<uint16_t>(i + 1), unit, a.pdu);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, i + 1);
    if (a.passes) {
      passed += support::withCRC(fmt::format("{:02x}{}", unit, hexOf(a.pdu)));
    } else {
      EXPECT_EQ(r->pdu, exceptionOf(a.pdu[0], 0x01));
    }
  }
  // What the line heard, whatever the module made of it ("rx N HEX", or
  // "rx-ignored HEX WHY" for what it could not frame): the reads, in order.
  std::string heard;
  for (const std::string& l : lineInput(sim)) {
    const size_t from = l.find(' ') + 1;
    const size_t field = l.rfind("rx ", 0) == 0 ? l.find(' ', from) + 1 : from;
    heard += l.substr(field, l.find(' ', field) - field);
  }
  EXPECT_EQ(heard, passed) << testing::PrintToString(lineInput(sim));
}

// -units: a unit not listed is answered 0x0B at once, without the line,
// broadcasts too when 0 is not listed.
TEST(gatewayUnits, anUnlistedUnitIsAnswered0x0BWithoutTheLine) {
  simulator sim = startSimulator({"-address", "1,2"});
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-units", "1"});
  connection c = connectTo(gw.port);
  const std::optional<response> two = ask(c, 5, 2, readCoilsPDU);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->unit, 2);
  EXPECT_EQ(two->pdu, exceptionOf(0x01, 0x0B));
  const std::optional<response> all = ask(c, 6, 0, writeCoilPDU(1, true));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->unit, 0);
  EXPECT_EQ(all->pdu, exceptionOf(0x05, 0x0B));
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{});
  EXPECT_EQ(ask(c, 7, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{"rx 1 " + support::readCoils});
  EXPECT_EQ(sim.stop(), "1=00 2=00");
}

struct malformed {
  uint8_t unit;
  bytes pdu;
  bool read;  // a read -read-only passes, were it whole
};

class malformedRequests : public testing::TestWithParam<bool> {};

// A request whose length its function does not allow (or whose byte count
// disagrees with it) is answered 0x03 at once, broadcasts too, and nothing
// goes to the line; under -read-only a malformed write is refused as a
// write, 0x01. A good request after them all is served.
TEST_P(malformedRequests, areAnswered0x03WithoutTheLine) {
  const bool readOnly = GetParam();
  const std::vector<malformed> requests = {
      {1, {0x01, 0x01}, true},  // read coils without its address and quantity
      {1, {0x01, 0x00, 0x00, 0x00, 0x04, 0x00}, true},
      {1, {0x03, 0x00, 0x00}, true},
      {1, {0x04}, true},
      {1, {0x07, 0x00}, true},
      {1, {0x08, 0x00, 0x02, 0x00}, true},
      {1, {0x11, 0x00}, true},
      {1, {0x14, 0x06, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00}, true},  // not whole sub-requests
      {1, {0x18, 0x00}, true},
      {1, {0x2B, 0x0E, 0x01}, true},
      {1, {0x05, 0x00, 0x00, 0xFF}, false},
      {1, {0x06, 0x00, 0x00, 0x00, 0x01, 0x02}, false},
      {1, {0x0F, 0x00, 0x00, 0x00, 0x04, 0x02, 0x0F, 0x00}, false},  // 2 bytes for 4 coils
      {1, {0x0F, 0x00, 0x00, 0x00, 0x04, 0x01}, false},              // the byte missing
      {1, {0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00}, false},
      {1, {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01}, false},  // 2 bytes for 2 registers
      {1, {0x15, 0x09, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, false},
      {1, {0x16, 0x00, 0x00, 0xFF, 0xFF, 0x00}, false},
      {1, {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01}, false},
      {0, {0x05, 0x00, 0x00}, false},  // a broadcast refused is answered
      {0, {0x01, 0x01}, true},
  };
  simulator sim = startSimulator();
  std::vector<std::string> args = {"-port", sim.link, "-timeout", "200ms"};
  if (readOnly) args.push_back("-read-only");
  gateway gw(args);
  connection c = connectTo(gw.port);
  uint16_t tid = 0x100;
  for (const malformed& m : requests) {
    SCOPED_TRACE(hexOf(m.pdu));
    const std::optional<response> r = ask(c, ++tid, m.unit, m.pdu);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, tid);
    EXPECT_EQ(r->unit, m.unit);
    EXPECT_EQ(r->pdu, exceptionOf(m.pdu[0], readOnly && !m.read ? 0x01 : 0x03));
  }
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{});
  EXPECT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  EXPECT_EQ(lineInput(sim), std::vector<std::string>{"rx 1 " + support::readCoils});
}

// One client's malformed requests never cool the unit down for another:
// read coils with no address or quantity, three times and more, and the
// other client's reads of the same unit are still answered by it.
TEST_P(malformedRequests, neverCoolTheUnitDown) {
  simulator sim = startSimulator({"-coils", "0x05"});
  std::vector<std::string> args = {"-port", sim.link, "-timeout", "200ms"};
  if (GetParam()) args.push_back("-read-only");
  gateway gw(args);
  connection bad = connectTo(gw.port);
  connection poller = connectTo(gw.port);
  const bytes noAddress = {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01};
  std::vector<std::string> heard;
  for (uint16_t round = 1; round <= 3; ++round) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sendAll(bad, noAddress));
      const std::optional<response> r = readResponse(bad, 5s);
      ASSERT_TRUE(r) << gw.log();
      EXPECT_EQ(r->transaction, 0);
      EXPECT_EQ(r->pdu, exceptionOf(0x01, 0x03));
    }
    const std::optional<response> polled = ask(poller, round, 1, readCoilsPDU);
    ASSERT_TRUE(polled) << gw.log();
    EXPECT_EQ(polled->pdu, coilsPDU(0x05)) << "round " << round << "\n" << gw.log();
    heard.push_back(fmt::format("rx {} {}", round, support::readCoils));
  }
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: unit 1 failed"), 0u) << gw.log();
  EXPECT_EQ(lineInput(sim), heard);
}

INSTANTIATE_TEST_SUITE_P(gateway, malformedRequests, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "readOnly" : "plain");
                         });

// A broadcast write is carried out and never answered: the next answer the
// client reads is its next request's.
TEST(gatewayBroadcast, isWrittenAndNotAnswered) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection c = connectTo(gw.port);
  ASSERT_TRUE(sendAll(c, request(0x0A0A, 0, writeCoilPDU(2, true))));
  ASSERT_TRUE(sim.waitForRequest(1));
  EXPECT_TRUE(silentFor(c, 300ms));
  const std::optional<response> r = ask(c, 0x0B0B, 1, readCoilsPDU);
  ASSERT_TRUE(r) << gw.log();
  EXPECT_EQ(r->transaction, 0x0B0B);
  EXPECT_EQ(r->pdu, coilsPDU(0x02));
  EXPECT_EQ(lineInput(sim), (std::vector<std::string>{"rx 1 " + support::writeCoilAt(0, 2, true),
                                                       "rx 2 " + support::readCoils}));
  EXPECT_EQ(sim.stop(), "02");
}

// Pipelined requests of one client are answered in their order with their
// transaction ids, also when one of them needs no line: it waits its turn.
TEST(gatewayOrder, pipelinedRequestsAreAnsweredInOrder) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-units", "1"});
  connection c = connectTo(gw.port);
  struct step {
    uint16_t tid;
    uint8_t unit;
    bytes pdu;
    bytes reply;
  };
  const std::vector<step> steps = {
      {0x0101, 1, writeCoilPDU(1, true), writeCoilPDU(1, true)},
      {0x0202, 1, readCoilsPDU, coilsPDU(0x01)},
      {0x0303, 9, readCoilsPDU, exceptionOf(0x01, 0x0B)},  // not on -units
      {0x0404, 1, writeCoilPDU(3, true), writeCoilPDU(3, true)},
      {0xFFFF, 1, readCoilsPDU, coilsPDU(0x05)},
      {0x0000, 1, writeCoilPDU(1, false), writeCoilPDU(1, false)},
  };
  bytes all;
  for (const step& s : steps) {
    const bytes one = request(s.tid, s.unit, s.pdu);
    all.insert(all.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(sendAll(c, all));
  for (const step& s : steps) {
    SCOPED_TRACE(s.tid);
    const std::optional<response> r = readResponse(c, 5s);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, s.tid);
    EXPECT_EQ(r->protocol, 0);
    EXPECT_EQ(r->unit, s.unit);
    EXPECT_EQ(r->length, s.reply.size() + 1);
    EXPECT_EQ(r->pdu, s.reply);
  }
  EXPECT_EQ(sim.stop(), "04");
}

struct turnsCase {
  std::string name;
  std::string sent;    // who sends each request, in this order: "aab" is a, a, then b
  std::string served;  // whose request reaches the line, in its order
};

class clientsTakeTurns : public testing::TestWithParam<turnsCase> {};

// The clients with requests waiting take turns, one request each, the
// first in a round the one whose request came first; each client's own
// requests keep their order. Each request is sent only once the gateway
// has read the one before (its socket holds nothing unread), while a long
// -gap keeps them all waiting together.
TEST_P(clientsTakeTurns, oneRequestEachInTheOrderTheyCame) {
  const turnsCase& c = GetParam();
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-gap", "1s"});
  std::vector<connection> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo(gw.port));
  ASSERT_EQ(ask(clients[0], 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));  // the gap begins
  // Request k (from 1) switches a relay of its own: the line tells whose
  // it is.
  const auto pduOf = [](size_t k) { return writeCoilPDU(static_cast<int>((k - 1) % 4 + 1), k <= 4); };
  for (size_t k = 1; k <= c.sent.size(); ++k) {
    const connection& from = clients[c.sent[k - 1] - 'a'];
    ASSERT_TRUE(sendAll(from, request(static_cast<uint16_t>(k), 1, pduOf(k))));
    for (int i = 0; i < 1000 && !readByGateway(gw.port, from.local); ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(readByGateway(gw.port, from.local)) << "the gateway did not read request " << k;
  }
  // Each client's answers in the order of its requests.
  for (size_t k = 1; k <= c.sent.size(); ++k) {
    SCOPED_TRACE(k);
    const std::optional<response> r = readResponse(clients[c.sent[k - 1] - 'a'], 10s);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, k);
    EXPECT_EQ(r->pdu, pduOf(k));
  }
  // The line's order, as whose request it was.
  std::string served;
  const std::vector<std::string> heard = lineInput(sim);
  for (size_t i = 1; i < heard.size(); ++i) {
    for (size_t k = 1; k <= c.sent.size(); ++k) {
      const bytes pdu = pduOf(k);
      const std::string frame = support::writeCoil(pdu[2] + 1, pdu[3] == 0xFF);
      if (heard[i] == fmt::format("rx {} {}", i + 1, frame)) served += c.sent[k - 1];
    }
  }
  EXPECT_EQ(served, c.served) << testing::PrintToString(heard);
}

INSTANTIATE_TEST_SUITE_P(
    gateway, clientsTakeTurns,
    testing::Values(turnsCase{"alternating", "abab", "abab"},
                    // a sent three ahead: b's one waits for a's first only.
                    turnsCase{"onePipelines", "aaab", "abaa"},
                    // b came first, so b is first in each round.
                    turnsCase{"theFirstToComeGoesFirst", "baabb", "babab"},
                    turnsCase{"threeClients", "aabbc", "abcab"},
                    turnsCase{"aLateComerJoinsTheRound", "aaacb", "acbaa"}),
    [](const testing::TestParamInfo<turnsCase>& info) { return info.param.name; });

// The size of a 0x0B answer to a read, as the gateway frames it.
constexpr size_t exceptionAnswer = 7 + 2;

// Bytes a connection holds unread.
size_t unread(const connection& c) {
  int n = 0;
  return ioctl(c.fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// One client pipelines sixteen reads to units that are not on the line,
// each costing the whole -timeout; another's read of the live unit waits
// for at most the transaction in flight when it came, not for the sixteen.
// The line's order judges it: the requests of the first that reached the
// line before the second's are at most those answered when the second's
// was sent, and the one under way.
TEST(gatewayOrder, aClientWaitsForAtMostOneTransactionOfAnother) {
  simulator sim = startSimulator({"-address", "1"});
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection a = connectTo(gw.port);
  connection b = connectTo(gw.port);
  bytes sixteen;
  for (int unit = 100; unit <= 115; ++unit) {
    const bytes one = request(static_cast<uint16_t>(unit), static_cast<uint8_t>(unit), readCoilsPDU);
    sixteen.insert(sixteen.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(sendAll(a, sixteen));
  ASSERT_TRUE(sim.waitForLine("rx-ignored " + support::readCoilsAt(100)));  // a holds the line
  ASSERT_TRUE(sendAll(b, request(1, 1, readCoilsPDU)));
  const size_t answeredBefore = unread(a) / exceptionAnswer;
  const std::optional<response> r = readResponse(b, 10s);
  ASSERT_TRUE(r) << gw.log();
  EXPECT_EQ(r->transaction, 1);
  EXPECT_EQ(r->pdu, coilsPDU(0));
  // a's own answers, all sixteen in the order of its requests.
  for (int unit = 100; unit <= 115; ++unit) {
    SCOPED_TRACE(unit);
    const std::optional<response> ra = readResponse(a, 10s);
    ASSERT_TRUE(ra) << gw.log();
    EXPECT_EQ(ra->transaction, unit);
    EXPECT_EQ(ra->unit, unit);
    EXPECT_EQ(ra->pdu, exceptionOf(0x01, 0x0B));
  }
  // On the line: a's requests in their order, b's among them.
  const std::vector<std::string> heard = lineInput(sim);
  std::vector<std::string> ofA;
  size_t aheadOfB = heard.size();
  for (size_t i = 0; i < heard.size(); ++i) {
    if (heard[i].rfind("rx-ignored ", 0) == 0) {
      ofA.push_back(heard[i]);
    } else if (heard[i].rfind("rx ", 0) == 0 && heard[i].find(" " + support::readCoils) != std::string::npos) {
      aheadOfB = ofA.size();
    }
  }
  std::vector<std::string> wantA;
  for (int unit = 100; unit <= 115; ++unit) {
    wantA.push_back("rx-ignored " + support::readCoilsAt(unit) + " address");
  }
  EXPECT_EQ(ofA, wantA);
  EXPECT_LE(aheadOfB, answeredBefore + 1) << testing::PrintToString(heard);
}

// Clients whose requests arrive while another's forward holds the gateway
// take their turns in the order the requests arrived, not in the order of
// their connections: a's requests, sent first, go before b's, although b
// connected first; and a's second waits for b's one.
TEST(gatewayOrder, requestsArrivingDuringAForwardKeepTheirOrder) {
  if (!support::noCustomRates().empty()) {
    GTEST_SKIP() << "qemu-user hands over no kernel receive times (SO_TIMESTAMPNS), by which the "
                    "gateway orders what arrived during a forward";
  }
  simulator sim = startSimulator({"-fault", "delay@1:1", "-delay", "600ms"});
  gateway gw({"-port", sim.link, "-timeout", "2s"});
  connection b = connectTo(gw.port);
  connection a = connectTo(gw.port);
  connection holder = connectTo(gw.port);
  ASSERT_TRUE(sendAll(holder, request(1, 1, readCoilsPDU)));
  ASSERT_TRUE(sim.waitForRequest(1));  // the module sits on it for 600 ms
  bytes two = request(2, 1, writeCoilPDU(2, true));
  const bytes second = request(3, 1, writeCoilPDU(3, true));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(sendAll(a, two));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(sendAll(b, request(4, 1, writeCoilPDU(4, true))));
  EXPECT_EQ(readResponse(holder, 5s).value().transaction, 1);
  EXPECT_EQ(readResponse(a, 5s).value().transaction, 2);
  EXPECT_EQ(readResponse(b, 5s).value().transaction, 4);
  EXPECT_EQ(readResponse(a, 5s).value().transaction, 3);
  EXPECT_EQ(lineInput(sim), (std::vector<std::string>{"rx 1 " + support::readCoils + " fault=delay",
                                                       "rx 2 " + support::writeCoil(2, true),
                                                       "rx 3 " + support::writeCoil(4, true),
                                                       "rx 4 " + support::writeCoil(3, true)}));
}

}  // namespace
}  // namespace vandrik::gateway_test

// Clients that misbehave (garbage, never reading, connecting a thousand
// times, one too many) are dealt with alone: the others go on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <random>
#include <sstream>
#include <thread>

#include "client.h"
#include "gateway.h"
#include "support/frames.h"
#include "support/sanitized.h"
#include "support/sim.h"

namespace vandrik::gateway_test {
namespace {

using namespace std::chrono_literals;
using support::simulator;
using support::startSimulator;
using clock = std::chrono::steady_clock;

struct garbageCase {
  std::string name;
  bytes data;       // 64 KiB
  std::string why;  // the log's reason
};

bytes filled(uint8_t b) { return bytes(64 * 1024, b); }

bytes random64k() {
  std::mt19937 draw(7);
  bytes out(64 * 1024);
  for (uint8_t& b : out) b = static_cast<uint8_t>(draw());
  return out;
}

class garbage : public testing::TestWithParam<garbageCase> {};

// 64 KiB of garbage: that client is closed, nothing reaches the line, and
// another client's reads before, during and after keep working.
TEST_P(garbage, closesItsSenderAndReachesNothing) {
  const garbageCase& c = GetParam();
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection good = connectTo(gw.port);
  connection bad = connectTo(gw.port);
  ASSERT_EQ(ask(good, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  // Sent from a thread: the gateway closes the connection part way, and
  // the rest meets a reset.
  std::thread flood([&] { sendAll(bad, c.data, 5s); });
  for (uint16_t tid = 2; tid <= 6; ++tid) {
    const std::optional<response> r = ask(good, tid, 1, readCoilsPDU);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, tid);
    EXPECT_EQ(r->pdu, coilsPDU(0));
  }
  flood.join();
  EXPECT_TRUE(closedByPeer(bad, 5s));
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: client " + bad.local + " closed: " + c.why)) << gw.log();
  EXPECT_EQ(ask(good, 7, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  // The good client's six reads and nothing else.
  std::vector<std::string> want;
  for (int i = 1; i <= 7; ++i) want.push_back(fmt::format("rx {} {}", i, support::readCoils));
  EXPECT_EQ(lineInput(sim), want);
  EXPECT_EQ(sim.stop(), "00");
}

INSTANTIATE_TEST_SUITE_P(
    gateway, garbage,
    testing::Values(garbageCase{"ones", filled(0xFF), "protocol 65535, want 0"},
                    garbageCase{"zeros", filled(0x00), "length 0, want 2 to 254 (a PDU of 1 to 253 bytes)"},
                    garbageCase{"random", random64k(), [] {
                                  const bytes r = random64k();
                                  return fmt::format("protocol {}, want 0", r[2] << 8 | r[3]);
                                }()}),
    [](const testing::TestParamInfo<garbageCase>& info) { return info.param.name; });

struct stalledCase {
  std::string name;
  size_t batch;      // requests sent at a time
  std::string why;   // the log's reason
};

class neverReads : public testing::TestWithParam<stalledCase> {};

// A client that pipelines requests and never reads its answers is dropped,
// whether it floods the queue or fills its own socket; the other client is
// not held up meanwhile.
TEST_P(neverReads, isDroppedAndHoldsUpNobody) {
  const stalledCase& c = GetParam();
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms", "-gap", "0s"});
  connection good = connectTo(gw.port);
  // The smallest receive buffer there is: a few answers fill it.
  connection stalled = connectTo(gw.port, 1);
  const std::string line = "vandrik-gateway: client " + stalled.local + " " + c.why;
  uint16_t tid = 0;
  uint16_t goodTid = 0;
  const clock::time_point deadline = clock::now() + 20s;
  while (!gw.hasLine(line) && clock::now() < deadline) {
    bytes batch;
    for (size_t i = 0; i < c.batch; ++i) {
      const bytes one = request(++tid, 1, readCoilsPDU);
      batch.insert(batch.end(), one.begin(), one.end());
    }
    if (!sendAll(stalled, batch, 1s)) break;  // closed already
    // The batch served before the good client asks: the stalled client's
    // answers pile up in its socket, not its requests in its queue, as the
    // turns would have it.
    const clock::time_point served = clock::now() + 5s;
    while (lineInput(sim).size() < size_t{tid} + goodTid && !gw.hasLine(line) && clock::now() < served) {
      std::this_thread::sleep_for(2ms);
    }
    // Between batches the good client is served: its one request waits at
    // most for the request in flight, never for the stalled client.
    const std::optional<response> r = ask(good, ++goodTid, 1, readCoilsPDU);
    ASSERT_TRUE(r) << "the good client's request " << goodTid << "\n" << gw.log();
    EXPECT_EQ(r->transaction, goodTid);
    EXPECT_EQ(r->pdu, coilsPDU(0));
  }
  EXPECT_TRUE(gw.waitForLine(line)) << gw.log();
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: client " + stalled.local + " "), 2u) << gw.log();
  EXPECT_TRUE(closedByPeer(stalled, 5s));
  for (int i = 0; i < 3; ++i) {
    const std::optional<response> r = ask(good, ++goodTid, 1, readCoilsPDU);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, goodTid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    gateway, neverReads,
    testing::Values(stalledCase{"floodsTheQueue", 40, "dropped: more than 16 requests queued"},
                    stalledCase{"fillsItsSocket", 4, "dropped: not reading its responses"}),
    [](const testing::TestParamInfo<stalledCase>& info) { return info.param.name; });

enum class ending { orderly, reset };

class churn : public testing::TestWithParam<ending> {};

// A thousand connects and closes leave the gateway's descriptors as they
// were, and it serves on.
TEST_P(churn, leavesNoDescriptorBehind) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection first = connectTo(gw.port);
  ASSERT_EQ(ask(first, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  const int before = gw.openDescriptors();
  ASSERT_GT(before, 0);
  constexpr int rounds = 1000;
  const clock::time_point deadline = clock::now() + 60s;
  for (int i = 0; i < rounds && clock::now() < deadline; ++i) {
    connection c = connectTo(gw.port);
    ASSERT_GE(c.fd, 0);
    if (GetParam() == ending::reset) {
      const linger hard{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
  }
  // Every one of them is seen to end (closed; or refused, when the
  // gateway met a burst of them in its backlog before their ends), then
  // the count is taken.
  const auto ended = [&] {
    size_t n = 0;
    std::istringstream log(gw.log());
    for (std::string line; std::getline(log, line);) {
      n += line.find(" closed") != std::string::npos || line.find(" refused: ") != std::string::npos;
    }
    return n;
  };
  const clock::time_point settle = clock::now() + 30s;
  while (ended() < rounds && clock::now() < settle) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended(), size_t{rounds}) << gw.log().substr(0, 2000);
  // A descriptor the sanitizers' runtime holds for a moment is let go of;
  // a leaked one stays.
  const clock::time_point quiet = clock::now() + 5s;
  while (gw.openDescriptors() != before && clock::now() < quiet) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gw.openDescriptors(), before);
  EXPECT_EQ(ask(first, 2, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  connection last = connectTo(gw.port);
  EXPECT_EQ(ask(last, 3, 1, readCoilsPDU).value().pdu, coilsPDU(0));
}

INSTANTIATE_TEST_SUITE_P(gateway, churn, testing::Values(ending::orderly, ending::reset),
                         [](const testing::TestParamInfo<ending>& info) {
                           return info.param == ending::orderly ? "orderly" : "reset";
                         });

// -max-clients (16 by default): the 17th is accepted and closed at once,
// with its line; the 16 go on, and a place that frees is taken again.
TEST(gatewayClients, theSeventeenthIsRefused) {
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  std::vector<connection> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(connectTo(gw.port));
    ASSERT_TRUE(gw.waitForLine("vandrik-gateway: client " + clients.back().local + " connected"));
  }
  connection extra = connectTo(gw.port);
  bytes got;
  EXPECT_TRUE(closedByPeer(extra, 5s, &got));
  EXPECT_EQ(got, bytes{});
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: client " + extra.local +
                             " refused: 16 clients connected already"))
      << gw.log();
  for (uint16_t i = 0; i < 16; ++i) {
    const std::optional<response> r = ask(clients[i], i, 1, readCoilsPDU);
    ASSERT_TRUE(r) << "client " << i;
    EXPECT_EQ(r->transaction, i);
  }
  const std::string gone = clients.front().local;
  clients.front().close();
  ASSERT_TRUE(gw.waitForLine("vandrik-gateway: client " + gone + " closed"));
  connection again = connectTo(gw.port);
  const std::optional<response> r = ask(again, 99, 1, readCoilsPDU);
  ASSERT_TRUE(r) << gw.log();
  EXPECT_EQ(r->pdu, coilsPDU(0));
}

}  // namespace
}  // namespace vandrik::gateway_test

namespace vandrik::gateway_test {
namespace {

// The gateway is built as this program is: with the sanitizers or without.
using support::sanitized;

// Out of descriptors, the gateway cannot accept a waiting client. It must
// not spin on the listener meanwhile (each round a failed accept and a log
// line): it says so once, and once descriptors are there again the client
// is served.
// Reachable with the flags alone: -max-clients 1024 beside the usual soft
// limit of 1024 descriptors and the gateway's own six.
TEST(gatewayClients, outOfDescriptorsItWaitsWithoutSpinning) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own (a pipe to probe memory) and "
                    "reports falsely without them";
  }
  simulator sim = startSimulator();
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection first = connectTo(gw.port);
  ASSERT_EQ(ask(first, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  // The limit at the number the next descriptor would get: none is left.
  const int open = gw.lowestFreeDescriptor();
  ASSERT_GT(open, 0);
  rlimit old{};
  ASSERT_EQ(prlimit(gw.program.pid, RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit low{static_cast<rlim_t>(open), old.rlim_max};
  ASSERT_EQ(prlimit(gw.program.pid, RLIMIT_NOFILE, &low, nullptr), 0);
  connection waiting = connectTo(gw.port);
  ASSERT_TRUE(sendAll(waiting, request(2, 1, readCoilsPDU)));
  std::this_thread::sleep_for(1s);
  // Told once, not once a round.
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: accept"), 1u)
      << "a failed accept every round: the gateway spins on its listener\n" << gw.log().substr(0, 2000);
  // The client already served is not held up meanwhile.
  EXPECT_EQ(ask(first, 3, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  ASSERT_EQ(prlimit(gw.program.pid, RLIMIT_NOFILE, &old, nullptr), 0);
  const std::optional<response> r = readResponse(waiting, 10s);
  ASSERT_TRUE(r) << gw.log().substr(0, 2000);
  EXPECT_EQ(r->transaction, 2);
  EXPECT_EQ(r->pdu, coilsPDU(0));
}

}  // namespace
}  // namespace vandrik::gateway_test

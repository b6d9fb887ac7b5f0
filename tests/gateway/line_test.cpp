// The line behind the gateway failing: a unit off the bus, the device
// gone and back, and the gateway stopped while it is busy.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "client.h"
#include "gateway.h"
#include "support/frames.h"
#include "support/sim.h"

namespace vandrik::gateway_test {
namespace {

using namespace std::chrono_literals;
using support::simulator;
using support::startListeningSimulator;
using support::startSimulator;
using clock = std::chrono::steady_clock;

// The requests for a unit off the bus that reached the line: the module
// ignores them as another unit's.
size_t ignoredFor(const simulator& sim, int unit) {
  const std::string head = "rx-ignored " + support::readCoilsAt(unit) + " address";
  size_t n = 0;
  for (const std::string& line : sim.transcript()) n += line == head;
  return n;
}

// Unit 9 is off the bus beside the live unit 1: its requests fail with
// 0x0B, each within -timeout, while the live client's reads all succeed;
// after three failures it is answered at once without the line, and once
// the cool-down is over the line is tried again.
TEST(gatewayUnits, aDeadUnitBesideALiveOne) {
  simulator sim = startSimulator({"-address", "1"});
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection live = connectTo(gw.port);
  connection dead = connectTo(gw.port);
  std::atomic<bool> done{false};
  std::atomic<int> liveReads{0}, liveFailures{0};
  std::thread reader([&] {
    for (uint16_t tid = 1; !done && tid < 2000; ++tid) {
      const std::optional<response> r = ask(live, tid, 1, readCoilsPDU, 3s);
      if (!r || r->transaction != tid || r->pdu != coilsPDU(0)) ++liveFailures;
      ++liveReads;
    }
  });
  // Each waits at most for one live read ahead of it and its own timeout.
  const auto deadAsk = [&](uint16_t tid) {
    const std::optional<response> r = ask(dead, tid, 9, readCoilsPDU, 200ms + 2s);
    EXPECT_TRUE(r) << "request " << tid << "\n" << gw.log();
    if (r) {
      EXPECT_EQ(r->transaction, tid);
      EXPECT_EQ(r->unit, 9);
      EXPECT_EQ(r->pdu, exceptionOf(0x01, 0x0B));
    }
  };
  for (uint16_t tid = 1; tid <= 3; ++tid) {
    deadAsk(tid);
    EXPECT_EQ(ignoredFor(sim, 9), tid);
  }
  const clock::time_point cooled = clock::now();
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: unit 9 failed 3 times in a row: answered 0x0B at once for 5s"))
      << gw.log();
  for (uint16_t tid = 4; tid <= 8; ++tid) deadAsk(tid);
  EXPECT_EQ(ignoredFor(sim, 9), 3u) << "a request in the cool-down went to the line";
  // After the 5 s the line is tried again.
  std::this_thread::sleep_until(cooled + 5s + 200ms);
  deadAsk(9);
  EXPECT_EQ(ignoredFor(sim, 9), 4u);
  done = true;
  reader.join();
  EXPECT_GT(liveReads.load(), 8);
  EXPECT_EQ(liveFailures.load(), 0);
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: unit 1 "), 0u) << gw.log();
}

// Reads the coils of unit 1 every 20 ms from transaction `tid` on, while
// the answer is 0x0A (the line away), for 15 s at most: the first other
// answer, or nothing when none came whole.
std::optional<response> askUntilServed(const connection& c, uint16_t tid, const gateway& gw) {
  const clock::time_point deadline = clock::now() + 15s;
  for (;; ++tid) {
    std::optional<response> r = ask(c, tid, 1, readCoilsPDU, 6s);
    if (!r || r->transaction != tid) {
      ADD_FAILURE() << "request " << tid << " unanswered\n" << gw.log();
      return std::nullopt;
    }
    if (r->pdu != exceptionOf(0x01, 0x0A) || clock::now() >= deadline) return r;
    std::this_thread::sleep_for(20ms);
  }
}

// The line lost and back, whichever way it is held. `stop` ends the
// line's far end; `restart` brings it back where it was.
void lostAndBack(const gateway& gw, const std::string& lostWhy, const std::function<void()>& stop,
                 const std::function<void()>& restart) {
  connection c = connectTo(gw.port);
  ASSERT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  stop();
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: line lost: " + lostWhy + "; answering 0x0A while reopening"))
      << gw.log();
  // Answered at once: far sooner than the 5 s -timeout a try of the line
  // would take; pipelined, each in its order.
  bytes three;
  for (uint16_t tid = 2; tid <= 4; ++tid) {
    const bytes one = request(tid, 1, tid == 3 ? writeCoilPDU(1, true) : readCoilsPDU);
    three.insert(three.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(sendAll(c, three));
  for (uint16_t tid = 2; tid <= 4; ++tid) {
    const std::optional<response> r = readResponse(c, 2500ms);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, tid);
    EXPECT_EQ(r->pdu, exceptionOf(tid == 3 ? 0x05 : 0x01, 0x0A));
  }
  restart();
  // 0x0A until the line is reopened; then the new module's answer, which
  // shows the line back (told before the answer goes out).
  const std::optional<response> r = askUntilServed(c, 5, gw);
  ASSERT_TRUE(r) << gw.log();
  EXPECT_EQ(r->pdu, coilsPDU(0x03)) << gw.log();  // the new module's
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: line back after "), 1u) << gw.log();
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: client "), 1u) << "the client was closed\n" << gw.log();
}

TEST(gatewayLine, aPtyGoneAndBack) {
  // The gateway's -port is a path of the test's own, pointing at the
  // simulator of the moment: the same path before and after.
  const std::string dir = std::filesystem::temp_directory_path() / ("vandrik-gateway-line-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/line";
  const auto pointAt = [&](const std::string& target) {
    std::filesystem::remove(path + ".new");
    std::filesystem::create_symlink(target, path + ".new");
    std::filesystem::rename(path + ".new", path);
  };
  std::optional<simulator> sim(startSimulator());
  pointAt(sim->link);
  {
    gateway gw({"-port", path, "-timeout", "5s"});
    lostAndBack(
        gw, "hang-up", [&] { EXPECT_EQ(sim->stop(), "00"); },
        [&] {
          sim.emplace(startSimulator({"-coils", "0x03"}));
          pointAt(sim->link);
        });
  }
  sim.reset();
  std::filesystem::remove_all(dir);
}

TEST(gatewayLine, aSerialServerGoneAndBack) {
  std::optional<simulator> sim(startListeningSimulator());
  const std::string where = sim->link;
  gateway gw({"-port", "rtu+tcp://" + where, "-timeout", "5s"});
  lostAndBack(
      gw, "connection closed by the peer", [&] { EXPECT_EQ(sim->stop(), "00"); },
      [&] { sim.emplace(startListeningSimulator({"-listen", where, "-coils", "0x03"})); });
  EXPECT_EQ(sim->link, where);
}

struct inFlightCase {
  std::string name;
  bool network;
  std::string why;  // the log's reason
};

class lostInFlight : public testing::TestWithParam<inFlightCase> {};

// The line lost in the middle of a reply (the module hangs up after half
// of it): that request is answered 0x0A, not 0x0B, and so is the next; the
// log tells the hang-up as such, not in words that read as if the
// gateway had closed the line.
TEST_P(lostInFlight, isAnswered0x0A) {
  const std::vector<std::string> fault = {"-fault", "hangup@2:1", "-hangup-delay", "100ms"};
  simulator sim = GetParam().network ? startListeningSimulator(fault) : startSimulator(fault);
  gateway gw({"-port", (GetParam().network ? "rtu+tcp://" : "") + sim.link, "-timeout", "5s"});
  connection c = connectTo(gw.port);
  ASSERT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  // Far sooner than the 5 s a timeout would take.
  for (uint16_t tid = 2; tid <= 3; ++tid) {
    const std::optional<response> r = ask(c, tid, 1, readCoilsPDU, 2500ms);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->transaction, tid);
    EXPECT_EQ(r->pdu, exceptionOf(0x01, 0x0A)) << gw.log();
  }
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: line lost: "), 1u) << gw.log();
  EXPECT_TRUE(gw.hasLine("vandrik-gateway: line lost: " + GetParam().why + "; answering 0x0A while reopening"))
      << gw.log();
  EXPECT_EQ(lineInput(sim).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(gateway, lostInFlight,
                         testing::Values(inFlightCase{"pty", false, "hang-up"},
                                         inFlightCase{"serialServer", true, "connection closed by the peer"}),
                         [](const testing::TestParamInfo<inFlightCase>& info) { return info.param.name; });

// The most reopens that can have come within `elapsed` of a loss: the
// pauses between them double from 100 ms up to 2 s.
size_t reopensWithin(clock::duration elapsed) {
  size_t n = 0;
  clock::duration at{0};
  for (clock::duration pause = 100ms;; pause = std::min<clock::duration>(pause * 2, 2s)) {
    at += pause;
    if (at > elapsed) return n;
    ++n;
  }
}

// A serial server that takes each connection and drops it at once (here
// the 2nd to the 5th; one that serves a single client while another holds
// it does the same): the line is lost once, and each connection that drops
// is a reopen that failed, so the pause keeps doubling and the line is not
// told back. The 6th holds: a transaction succeeds, and the line is back.
TEST(gatewayLine, aServerThatDropsEachConnectionIsNoLineBack) {
  simulator sim = startListeningSimulator({"-fault", "reset@2:1,drop@2:4"});
  gateway gw({"-port", "rtu+tcp://" + sim.link, "-timeout", "1s"});
  connection c = connectTo(gw.port);
  ASSERT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0));
  const clock::time_point lost = clock::now();  // the line is lost after this
  const std::optional<response> cut = ask(c, 2, 1, readCoilsPDU);  // reset half way
  ASSERT_TRUE(cut) << gw.log();
  EXPECT_EQ(cut->pdu, exceptionOf(0x01, 0x0A));
  // Until the 6th connection, the drops are never more than the pauses
  // allow since the loss, and the line is never told back.
  const auto accepted = [&](const std::string& tag) {
    size_t n = 0;
    for (const std::string& line : sim.transcript()) {
      n += line.rfind("accept ", 0) == 0 && line.find(tag) != std::string::npos;
    }
    return n;
  };
  size_t mostDrops = 0, allowed = 0;
  bool toldBack = false;
  while (!sim.waitForLine("accept 6 ", 0ms) && clock::now() < lost + 15s) {
    const size_t drops = accepted(" fault=drop");
    const size_t reopens = reopensWithin(clock::now() - lost);
    if (drops > reopens && drops > mostDrops) {
      mostDrops = drops;
      allowed = reopens;
    }
    toldBack = toldBack || gw.linesStartingWith("vandrik-gateway: line back after ") > 0;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(toldBack) << gw.log();
  EXPECT_EQ(mostDrops, 0u) << mostDrops << " connections dropped where the pauses allow " << allowed
                           << "\n" << testing::PrintToString(sim.transcript());
  EXPECT_EQ(accepted(" fault=drop"), 4u);
  const std::optional<response> r = askUntilServed(c, 3, gw);
  ASSERT_TRUE(r) << gw.log();
  EXPECT_EQ(r->pdu, coilsPDU(0)) << gw.log();
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: line back after "), 1u) << gw.log();
  EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: line lost: "), 1u) << gw.log();
}

// SIGHUP: the line closed and opened again at once, and served on.
TEST(gatewayLine, sighupReopensTheLine) {
  simulator sim = startSimulator({"-coils", "0x01"});
  gateway gw({"-port", sim.link, "-timeout", "200ms"});
  connection c = connectTo(gw.port);
  ASSERT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0x01));
  support::signalProgram(gw.program, SIGHUP);
  EXPECT_TRUE(gw.waitForLine("vandrik-gateway: SIGHUP: reopening the line")) << gw.log();
  EXPECT_EQ(ask(c, 2, 1, readCoilsPDU).value().pdu, coilsPDU(0x01));
  EXPECT_TRUE(gw.running());
}

// SIGHUP with the device's path gone: the reopen fails, and the log says
// why; once the path is back, the line is reopened and back.
TEST(gatewayLine, aReopenThatFailsSaysWhy) {
  simulator sim = startSimulator({"-coils", "0x01"});
  const std::string dir =
      std::filesystem::temp_directory_path() / ("vandrik-gateway-hup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/line";
  std::filesystem::create_symlink(sim.link, path);
  {
    gateway gw({"-port", path, "-timeout", "200ms"});
    connection c = connectTo(gw.port);
    ASSERT_EQ(ask(c, 1, 1, readCoilsPDU).value().pdu, coilsPDU(0x01));
    std::filesystem::remove(path);
    support::signalProgram(gw.program, SIGHUP);
    EXPECT_TRUE(gw.waitForLine("vandrik-gateway: line lost: the reopen failed: open " + path +
                               ": no such file or directory; answering 0x0A while reopening"))
        << gw.log();
    EXPECT_EQ(ask(c, 2, 1, readCoilsPDU).value().pdu, exceptionOf(0x01, 0x0A));
    std::filesystem::create_symlink(sim.link, path);
    const std::optional<response> r = askUntilServed(c, 3, gw);
    ASSERT_TRUE(r) << gw.log();
    EXPECT_EQ(r->pdu, coilsPDU(0x01)) << gw.log();
    EXPECT_EQ(gw.linesStartingWith("vandrik-gateway: line back after "), 1u) << gw.log();
  }
  std::filesystem::remove_all(dir);
}

struct stopCase {
  int signal;
  std::string name;
};

class stopUnderLoad : public testing::TestWithParam<stopCase> {};

// SIGTERM (or SIGINT) with four clients busy: the request in flight is
// answered, no client sees half a response, the gateway exits 0 within 2 s
// and the line is free for the next user at once.
TEST_P(stopUnderLoad, answersTheRequestInFlightAndGivesTheLineBack) {
  // Request 12 is the one in flight: the module sits on it for 400 ms.
  simulator sim = startSimulator({"-fault", "delay@12:1", "-delay", "400ms"});
  gateway gw({"-port", sim.link});
  constexpr int clients = 4;
  struct seen {
    uint16_t lastSent = 0, lastAnswered = 0;
    std::string end;  // how its connection ended
    bool wrong = false;
  };
  std::array<seen, clients> seen{};
  std::vector<connection> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(connectTo(gw.port));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Each client reads its own number of coils: the transcript tells
      // whose request was in flight.
      const bytes pdu = {0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
      for (uint16_t tid = 1; tid < 5000; ++tid) {
        seen[i].lastSent = tid;
        if (!sendAll(connections[i], request(tid, 1, pdu), 5s)) {
          seen[i].end = "send failed";
          return;
        }
        std::string why;
        const std::optional<response> r = readResponse(connections[i], 5s, &why);
        if (!r) {
          seen[i].end = why;
          return;
        }
        if (r->transaction != tid || r->pdu != coilsPDU(0)) seen[i].wrong = true;
        seen[i].lastAnswered = tid;
      }
    });
  }
  ASSERT_TRUE(sim.waitForRequest(12, 10s)) << gw.log();
  const stopped s = gw.stop(GetParam().signal, 5s);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(s.result.exitCode, 0) << gw.log();
  EXPECT_LT(s.took, 2s + 1s) << "generous: the bound is 2 s";
  EXPECT_TRUE(gw.hasLine("vandrik-gateway: stopped on " + GetParam().name)) << gw.log();

  // Whose request was in flight, and which of its requests it was: each
  // client's requests reached the line one after another.
  std::string inFlight;
  for (const std::string& line : sim.transcript()) {
    if (line.rfind("rx 12 ", 0) == 0) inFlight = line.substr(6, 16);
  }
  ASSERT_EQ(inFlight.size(), 16u);
  const int owner = std::stoi(inFlight.substr(10, 2), nullptr, 16) - 1;
  ASSERT_GE(owner, 0);
  ASSERT_LT(owner, clients);
  uint16_t inFlightTid = 0;
  for (const std::string& line : lineInput(sim)) inFlightTid += line.find(" " + inFlight) != std::string::npos;
  for (int i = 0; i < clients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(seen[i].wrong);
    // Ended between responses, never inside one: nothing of a response,
    // or the request just sent refused by a connection already closed.
    // (A request sent after the gateway's last read draws a reset.)
    EXPECT_TRUE(seen[i].end == "closed by the peer after 0/7 bytes" || seen[i].end == "send failed" ||
                seen[i].end == "Connection reset by peer after 0/7 bytes")
        << seen[i].end;
  }
  ASSERT_GE(inFlightTid, 1);
  EXPECT_GE(seen[owner].lastAnswered, inFlightTid) << "the request in flight was not answered\n" << gw.log();

  // The line is given back as found: another user opens it at once.
  const std::string device = std::filesystem::canonical(sim.link);
  const std::string status = support::unprivileged([&] {
    const support::processResult r = support::runVandrik({"status", "-port", device, "-timeout", "1s"});
    return std::to_string(r.exitCode) + " " + r.out + r.err;
  }, 30s);
  EXPECT_EQ(status, "0 relay_1=OFF relay_2=OFF relay_3=OFF relay_4=OFF\n");
}

INSTANTIATE_TEST_SUITE_P(gateway, stopUnderLoad,
                         testing::Values(stopCase{SIGTERM, "SIGTERM"}, stopCase{SIGINT, "SIGINT"}),
                         [](const testing::TestParamInfo<stopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vandrik::gateway_test

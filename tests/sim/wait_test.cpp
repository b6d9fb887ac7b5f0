// -wait against the simulator: a line another program holds (this test's
// lock on the pty, another user's exclusive use, a second client of a
// server that takes one at a time) is waited for, and the run gets through
// once it is free; when it stays held the run fails as it does without
// -wait; without -wait it fails at once, as ever. Several runs queued on
// one line all get through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim.h"
#include "vandrik/links/serial/serial.h"
#include "vandrik/os/fd.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;
using words = std::vector<std::string>;

const std::string statusLine = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n";

// Standard error of a running program until one of `texts` has come,
// within `limit`; what was read, which `finish` no longer returns.
std::string readErrorUntil(support::runningProgram& program, const std::vector<std::string>& texts,
                           std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  const auto seen = [&] {
    for (const std::string& t : texts) {
      if (got.find(t) != std::string::npos) return true;
    }
    return false;
  };
  while (!seen()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{program.err, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(program.err, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The lock another serial program takes on the device, held by the test.
struct heldLock {
  os::uniqueFd fd;
};

heldLock lockDevice(const std::string& path) {
  heldLock h{os::uniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))};
  if (h.fd.get() >= 0 && flock(h.fd.get(), LOCK_EX | LOCK_NB) != 0) h.fd.reset();
  return h;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A sequence that has written `switched` meets a held line at its next
// switch and is stopped with SIGINT while it waits; once it has given the
// wait up, the line is let go and the run finishes. The trace read
// meanwhile goes to `seen`, the run's end to `r`.
void stopInItsWait(support::runningProgram& tool, const std::string& device,
                   const std::string& switched, std::string& seen, processResult& r) {
  ASSERT_TRUE(support::waitForOutput(tool, switched, 20s)) << tool.outSoFar;
  heldLock lock = lockDevice(device);
  ASSERT_GE(lock.fd.get(), 0);
  seen = readErrorUntil(tool, {"failed: Serial port busy\n"}, 20s);
  ASSERT_NE(seen.find("failed: Serial port busy\n"), std::string::npos) << seen;
  support::signalProgram(tool, SIGINT);
  // Given up at once, long before its 60 s; the restore then waits too.
  seen += readErrorUntil(tool, {"(held: lock): gave up\n"}, 20s);
  ASSERT_NE(seen.find("(held: lock): gave up\n"), std::string::npos) << seen;
  lock.fd.reset();
  r = support::finish(tool, 60s);
}

TEST(Wait, ARunWaitsForAHeldLineAndGetsItOnceFree) {
  simulator sim = startSimulator({"-coils", "0x05"});
  const std::string device = std::filesystem::canonical(sim.link);
  heldLock lock = lockDevice(device);
  ASSERT_GE(lock.fd.get(), 0);
  support::runningProgram tool =
      support::startVandrik({"status", "-port", sim.link, "-wait", "60s", "-trace"});
  // Its first try meets the lock; then it waits, and the lock goes.
  const std::string seen = readErrorUntil(tool, {"failed: Serial port busy\n"}, 20s);
  ASSERT_NE(seen.find("failed: Serial port busy\n"), std::string::npos) << seen;
  EXPECT_TRUE(sim.received().empty()) << "nothing may be written while the line is held";
  lock.fd.reset();
  const processResult r = support::finish(tool, 60s);
  const std::string trace = seen + r.err;
  EXPECT_EQ(r.exitCode, 0) << trace;
  EXPECT_EQ(r.out, statusLine);
  // One line for the wait, what held the line, then the attempt that got it.
  EXPECT_EQ(count(trace, " for the line (held: lock)\n"), 1u) << trace;
  EXPECT_EQ(count(trace, "failed: Serial port busy"), 1u) << "the tries while it waits are not traced";
  const size_t wait = trace.find(" for the line (held: lock)\n");
  EXPECT_LT(wait, trace.find(" baud 8N1\n")) << trace;
  EXPECT_EQ(sim.received().size(), 1u);
}

TEST(Wait, ALineStillHeldFailsAsWithoutTheWait) {
  simulator sim = startSimulator({"-coils", "0x05"});
  heldLock lock = lockDevice(std::filesystem::canonical(sim.link));
  ASSERT_GE(lock.fd.get(), 0);
  const std::string busy = "open " + sim.link + ": Serial port busy";
  const std::string error = "vandrik: normal attempt: " + busy + "; Diustou clear retry: " + busy + "\n";
  struct row {
    words flags;
    size_t gaveUp;  // wait lines, both attempts' when it waits
  };
  const row rows[] = {{{}, 0}, {{"-wait", "0s"}, 0}, {{"-wait", "150ms"}, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.flags));
    words plain = {"status", "-port", sim.link};
    plain.insert(plain.end(), r.flags.begin(), r.flags.end());
    const processResult got = runVandrik(plain);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, error);
    words traced = plain;
    traced.push_back("-trace");
    const processResult t = runVandrik(traced);
    EXPECT_TRUE(t.err.ends_with(error)) << t.err;
    EXPECT_EQ(count(t.err, " for the line (held: lock): gave up\n"), r.gaveUp) << t.err;
    EXPECT_EQ(count(t.err, " for the line "), r.gaveUp) << t.err;
  }
  EXPECT_TRUE(sim.received().empty()) << "nothing may be written to a held line";
}

// Stopped while it waits, a sequence gives the wait up at once (the switch
// fails as the line is held) and goes to its restore, which waits for the
// line in turn.
TEST(Wait, AnInterruptedSequenceGivesUpItsWaitForTheRestore) {
  simulator sim = startSimulator({"-coils", "0x00"});
  const std::string device = std::filesystem::canonical(sim.link);
  support::runningProgram tool =
      support::startVandrik({"sequence", "-port", sim.link, "-cycles", "2", "-step-delay", "200ms",
                             "-confirm", "-wait", "60s", "-trace"});
  std::string seen;
  processResult r;
  stopInItsWait(tool, device, "relay_1=OFF\n", seen, r);
  if (HasFatalFailure()) return;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  // The switch that waited failed as the line was held, or the run saw the
  // signal first; either way the states went back.
  EXPECT_TRUE(r.err.ends_with(": Serial port busy\n") ||
              r.err.ends_with("vandrik: sequence interrupted\n"))
      << r.err;
  EXPECT_TRUE(tool.outSoFar.ends_with("original relay states restored and verified\n") ||
              r.out.ends_with("original relay states restored and verified\n"))
      << tool.outSoFar << r.out;
}

// A signal that ends the wait stopped the run: the switch that waited was
// not refused by the line, and the run is told as interrupted in both
// forms, never as a busy line (which a script would try again). The wait
// is given up once, with no retry to wait again; the restore then waits
// for the line in its turn.
TEST(Wait, ASequenceStoppedInItsWaitIsInterruptedNotBusy) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "-json" : "text");
    simulator sim = startSimulator({"-coils", "0x00"});
    const std::string device = std::filesystem::canonical(sim.link);
    words args = {"sequence", "-port", sim.link, "-cycles", "2", "-step-delay", "200ms",
                  "-confirm", "-wait", "60s", "-trace"};
    if (json) args.push_back("-json");
    support::runningProgram tool = support::startVandrik(args);
    // The switch after this line's is the one that meets the lock.
    const std::string switched =
        json ? "{\"event\":\"switched\",\"relay\":1,\"on\":false}\n" : "relay_1=OFF\n";
    std::string seen;
    processResult r;
    stopInItsWait(tool, device, switched, seen, r);
    if (HasFatalFailure()) return;
    const std::string trace = seen + r.err;
    const std::string out = tool.outSoFar + r.out;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(trace.ends_with("\nvandrik: sequence interrupted\n")) << trace;
    EXPECT_EQ(count(trace, " gave up\n"), 1u) << trace;
    if (json) {
      EXPECT_TRUE(out.ends_with(
          "{\"event\":\"sequence_restored\",\"verified\":true}\n"
          "{\"event\":\"error\",\"message\":\"sequence interrupted\",\"kind\":\"interrupted\"}\n"))
          << out;
      EXPECT_EQ(out.find("busy"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.ends_with("relay_1=OFF\noriginal relay states restored and verified\n"))
          << out;
    }
    EXPECT_EQ(sim.stop(), "00");
  }
}

// As another user, whom the holder's exclusive use refuses before the lock
// is reached.
TEST(Wait, ExclusiveUseIsWaitedForToo) {
  simulator sim = startSimulator({"-coils", "0x05"});
  const std::string device = std::filesystem::canonical(sim.link);
  result<serial::serialPort> held = serial::openSerialPort(device, 9600);
  ASSERT_FALSE(held.err) << held.err.message();
  const std::string got = support::unprivileged([&] {
    const processResult r =
        runVandrik({"status", "-port", device, "-wait", "100ms", "-timeout", "1s", "-trace"});
    return r.err;
  }, 30s);
  EXPECT_NE(got.find(" for the line (held: exclusive use): gave up\n"), std::string::npos) << got;
  const std::string busy = "open " + device + ": Serial port busy";
  EXPECT_TRUE(got.ends_with("vandrik: normal attempt: " + busy + "; Diustou clear retry: " + busy + "\n"))
      << got;
}

// A connection to a server that takes one client at a time, held by the
// test as another client.
os::uniqueFd connectTo(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  os::uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

TEST(Wait, AServerBusyWithAnotherClientIsWaitedFor) {
  for (const auto& [framing, scheme] : {std::pair{"mbap", "tcp://"}, std::pair{"rtu", "rtu+tcp://"}}) {
    SCOPED_TRACE(scheme);
    simulator sim = support::startListeningSimulator(
        {"-framing", framing, "-coils", "0x05", "-fault", "one-client"});
    const std::string port = scheme + sim.link;
    os::uniqueFd other = connectTo(sim.link);
    ASSERT_GE(other.get(), 0);
    ASSERT_TRUE(sim.waitForLine("accept 1 "));
    // Without -wait: turned away at once.
    const processResult busy = runVandrik({"status", "-port", port});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.err.find("connection reset by peer"), std::string::npos) << busy.err;

    support::runningProgram tool =
        support::startVandrik({"status", "-port", port, "-wait", "60s", "-trace"});
    // Its first try is turned away: at the connect, or with a close once
    // the connection is found reset.
    const std::string seen =
        readErrorUntil(tool, {"failed: connection reset by peer\n", " ms close "}, 20s);
    ASSERT_TRUE(seen.find("failed: connection reset by peer\n") != std::string::npos ||
                seen.find(" ms close ") != std::string::npos)
        << seen;
    other.reset();
    const processResult r = support::finish(tool, 60s);
    const std::string trace = seen + r.err;
    EXPECT_EQ(r.exitCode, 0) << trace;
    EXPECT_EQ(r.out, statusLine);
    EXPECT_EQ(count(trace, " for the line (held: connection reset)\n"), 1u) << trace;
    // The tries the server turned away while it waited leave no lines: a
    // connect line for the first try, one for the try that got through.
    EXPECT_EQ(count(trace, " ms connect "), 2u) << trace;
  }
}

// A peer that takes each connection, reads the request and resets the
// connection without a byte of reply: a server that turned the client away
// only once it had written. Runs until stopped, on loopback.
struct resettingPeer {
  os::uniqueFd listener;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> resets{0};
  std::thread serving;

  ~resettingPeer() {
    stop = true;
    if (serving.joinable()) serving.join();
  }
};

void serveResets(resettingPeer& p) {
  const auto end = std::chrono::steady_clock::now() + 60s;  // bounded, whatever happens
  while (!p.stop && std::chrono::steady_clock::now() < end) {
    pollfd l{p.listener.get(), POLLIN, 0};
    if (poll(&l, 1, 50) <= 0) continue;
    os::uniqueFd c(::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.get() < 0) continue;
    pollfd r{c.get(), POLLIN, 0};
    if (poll(&r, 1, 5000) <= 0) continue;
    char buf[64];
    if (::read(c.get(), buf, sizeof buf) <= 0) continue;
    const linger hard{1, 0};
    (void)setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ++p.resets;
  }
}

bool startResettingPeer(resettingPeer& p) {
  p.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(p.listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p.listener.get(), 8) != 0 ||
      getsockname(p.listener.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    return false;
  }
  p.port = ntohs(a.sin_port);
  p.serving = std::thread(serveResets, std::ref(p));
  return true;
}

TEST(Wait, AResetBeforeAnyByteOfTheReplyIsWaitedOn) {
  resettingPeer peer;
  ASSERT_TRUE(startResettingPeer(peer));
  const std::string port = fmt::format("tcp://127.0.0.1:{}", peer.port);
  const processResult r = runVandrik({"status", "-port", port, "-wait", "200ms", "-trace"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.ends_with("vandrik: normal attempt: connection reset by peer; plain retry (no "
                              "parser to clear over Modbus TCP): connection reset by peer\n"))
      << r.err;
  // Both attempts waited, tried again and gave up.
  EXPECT_EQ(count(r.err, " for the line (held: connection reset): gave up\n"), 2u) << r.err;
  // Each attempt shows its first try and its last, in full; none between.
  EXPECT_EQ(count(r.err, " ms connect "), 4u) << r.err;
  EXPECT_EQ(count(r.err, " ms read failed after "), 4u) << r.err;
  EXPECT_GT(peer.resets.load(), 2);
}

// A reset after part of the reply is no busy server: it fails as ever, with
// no wait.
TEST(Wait, AResetAfterPartOfTheReplyIsNotWaitedOn) {
  simulator sim = support::startListeningSimulator({"-framing", "mbap", "-coils", "0x05", "-fault", "reset"});
  const processResult r =
      runVandrik({"status", "-port", "tcp://" + sim.link, "-wait", "3s", "-trace"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("connection reset by peer"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, " for the line "), 0u) << r.err;
  EXPECT_EQ(sim.received().size(), 2u) << "one request an attempt";
}

// Four runs at once, five times over, each switching a relay and proving
// it, on one line at 9600 baud as the wire takes it: with -wait every one
// gets through, none is turned away busy.
TEST(Wait, RunsQueuedOnOneLineAllGetThrough) {
  simulator sim = startSimulator({"-coils", "0x00", "-wire-time"});
  size_t verified = 0;
  std::string failures;
  for (int round = 0; round < 5; ++round) {
    std::vector<support::runningProgram> runs;
    for (int relay = 1; relay <= 4; ++relay) {
      runs.push_back(support::startVandrik({"set", "-port", sim.link, "-relay", std::to_string(relay),
                                            round % 2 == 0 ? "-on" : "-on=false", "-confirm",
                                            "-wait", "60s"}));
    }
    for (int relay = 1; relay <= 4; ++relay) {
      const processResult r = support::finish(runs[static_cast<size_t>(relay - 1)], 120s);
      if (r.exitCode == 0 &&
          r.out == fmt::format("relay_{}: on={} verified\n", relay, round % 2 == 0)) {
        ++verified;
      } else {
        failures += r.err;
      }
    }
  }
  EXPECT_EQ(verified, 20u) << failures;
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace vandrik

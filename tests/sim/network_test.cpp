// The built tool over a network port against the simulator listening on
// loopback: every command over RTU over TCP and Modbus TCP, the header and
// connection faults of bad peers, and the restore of an interrupted
// sequence over new connections.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sim.h"
#include "vandrik/os/fd.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startListeningSimulator;
using words = std::vector<std::string>;

const std::string plainRetry = "plain retry (no parser to clear over Modbus TCP)";

// Both schemes: the simulator's framing and the -port it answers at.
struct scheme {
  std::string framing;  // vandrik-sim -framing
  std::string prefix;   // of the -port
};
const scheme schemes[] = {{"rtu", "rtu+tcp://"}, {"mbap", "tcp://"}};

simulator listening(const scheme& s, words more = {}) {
  words args = {"-framing", s.framing};
  args.insert(args.end(), more.begin(), more.end());
  return startListeningSimulator(args);
}

std::string portOf(const scheme& s, const simulator& sim) { return s.prefix + sim.link; }

TEST(Network, EveryCommandOverBothSchemes) {
  struct row {
    words command;      // after -port PORT
    std::string out;
    std::string coils;  // the simulator's at the end, from 0x05
    words received;     // in their RTU form, as the simulator records them
  };
  const row rows[] = {
      {{"status"}, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n", "05", {"0101000000043dc9"}},
      {{"set", "-relay", "2", "-on", "-confirm"}, "relay_2: on=true verified\n", "07",
       {"01050001ff00ddfa", "0101000000043dc9"}},
      {{"set", "-relay", "1", "-confirm", "-address", "1"}, "relay_1: on=false verified\n", "04",
       {"010500000000cdca", "0101000000043dc9"}},
      {{"set-temporary", "-relay", "3", "-restore-after", "1s", "-confirm"},
       "relay_3: temporary on=false verified; restoring on=true in 1s\n"
       "relay_3: restored on=true and verified\n",
       "05",
       {"0101000000043dc9", "0105000200006c0a", "0101000000043dc9", "01050002ff002dfa",
        "0101000000043dc9"}},
      {{"probe", "-timeout", "1s"},
       "detected: port=PORT address=1\nrelay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n", "05",
       {"0101000000043dc9"}},
  };
  for (const scheme& s : schemes) {
    for (const row& r : rows) {
      SCOPED_TRACE(fmt::format("{} {}", s.prefix, fmt::join(r.command, " ")));
      simulator sim = listening(s, {"-coils", "0x05"});
      const std::string port = portOf(s, sim);
      words args = {r.command.front(), "-port", port};
      args.insert(args.end(), r.command.begin() + 1, r.command.end());
      const processResult got = runVandrik(args);
      EXPECT_EQ(got.out, std::regex_replace(r.out, std::regex("PORT"), port));
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.exitCode, 0);
      EXPECT_EQ(sim.received(), r.received);
      EXPECT_EQ(sim.stop(), r.coils);
    }
  }
}

TEST(Network, SequenceOverBothSchemes) {
  for (const scheme& s : schemes) {
    SCOPED_TRACE(s.prefix);
    simulator sim = listening(s, {"-coils", "0x09"});
    const processResult r = runVandrik({"sequence", "-port", portOf(s, sim), "-cycles", "1",
                                        "-step-delay", "200ms", "-confirm"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("original: relay_1=ON relay_2=OFF relay_3=OFF relay_4=ON\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("original relay states restored and verified\n")) << r.out;
    // The original read, 4 normalising, 8 switches and 4 restores, each
    // write with its read-back.
    EXPECT_EQ(sim.received().size(), 1u + 2 * (4 + 8 + 4));
    EXPECT_EQ(sim.stop(), "09");
  }
}

// Modbus TCP: a new transaction identifier for each request of the run,
// the clear retry's second attempt included; the frames shown with their
// header.
TEST(Network, ModbusTCPNumbersEveryRequestOfTheRun) {
  simulator sim = listening(schemes[1], {"-coils", "0x05", "-fault", "silent@2:1"});
  const processResult r = runVandrik(
      {"set", "-port", portOf(schemes[1], sim), "-relay", "4", "-on", "-confirm", "-timeout", "1s", "-trace"});
  EXPECT_EQ(r.out, "relay_4: on=true verified\n");
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> writes;
  const std::regex write(R"(trace +[0-9.]+ ms write request ([0-9a-f]+)\n)");
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), write); it != std::sregex_iterator(); ++it) {
    writes.push_back((*it)[1]);
  }
  // The write, then the read-back (unanswered), then its plain retry: no
  // parser-clear sequence over Modbus TCP.
  EXPECT_EQ(writes, (std::vector<std::string>{"00010000000601050003ff00", "000200000006010100000004",
                                              "000300000006010100000004"}));
  EXPECT_EQ(r.err.find("parser-clear"), std::string::npos) << r.err;
  EXPECT_EQ(sim.stop(), "0d");
}

// RTU over TCP keeps the line's clear retry: the CR LF sequence goes
// through to the module.
TEST(Network, RTUOverTCPSendsTheParserClearSequence) {
  simulator sim = listening(schemes[0], {"-coils", "0x05", "-fault", "silent@1:1"});
  const processResult r = runVandrik({"status", "-port", portOf(schemes[0], sim), "-timeout", "1s", "-trace"});
  EXPECT_EQ(r.out, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_NE(r.err.find("write parser-clear sequence 0d0a0d0a0d0a0d0a\n"), std::string::npos) << r.err;
  EXPECT_EQ(sim.received(), (std::vector<std::string>{"0101000000043dc9", "0101000000043dc9"}));
}

TEST(Network, TraceShowsResolutionConnectsAndCloses) {
  simulator sim = listening(schemes[1], {"-coils", "0x05"});
  const std::string port = portOf(schemes[1], sim);
  const processResult r = runVandrik({"status", "-port", port, "-trace"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string t = R"(trace +[0-9]+\.[0-9]{3} ms )";
  const std::regex want(t + "resolve 127\\.0\\.0\\.1: " + std::regex_replace(sim.link, std::regex("\\."), "\\.") + "\n" +
                        t + "connect " + std::regex_replace(sim.link, std::regex("\\."), "\\.") + " from port [0-9]+\n" +
                        t + "write request 000100000006010100000004\n" +
                        "(" + t + "read [0-9a-f]+ after [0-9.]+ ms\n)+" +
                        t + "close " + std::regex_replace(port, std::regex("[.+]"), "\\$&") + "\n");
  EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
}

// A peer that misbehaves: one line, exit 1, no signal, for each.
TEST(Network, BadPeers) {
  struct row {
    const scheme& s;
    words sim;
    std::string want;  // a regular expression for the whole error line
  };
  const std::string mbapTimeout = "timeout after reading [0-8]/9 bytes";
  const std::string closed = "(connection closed by the peer|connection reset by peer)";
  // PEER stands for the simulator's address. A reset that comes before the
  // non-blocking connect has ended (seen under qemu-user) is the connect's;
  // one that comes between the flush and a send is the send's. The flush
  // that finds it ends the attempt, so no send meets a broken pipe after it.
  const std::string reset =
      "(((network write|write Diustou parser-clear sequence): wrote 0/8: )?"
      "connection reset by peer|connect PEER: connection reset by peer)";
  const std::string plainRetry = R"(plain retry \(no parser to clear over Modbus TCP\))";
  const row rows[] = {
      // Accepts and never answers.
      {schemes[1], {"-fault", "silent"},
       "normal attempt: timeout after reading 0/9 bytes; " + plainRetry + ": timeout after reading 0/9 bytes"},
      {schemes[0], {"-fault", "silent"},
       "normal attempt: timeout after reading 0/3 bytes; Diustou clear retry: timeout after reading 0/3 bytes"},
      // A byte every 300 ms: the attempt still ends at its timeout.
      {schemes[1], {"-fault", "fragments", "-fragment-size", "1", "-fragment-delay", "300ms"},
       "normal attempt: " + mbapTimeout + "; " + plainRetry + ": " + mbapTimeout},
      // Resets in the middle of the reply.
      {schemes[1], {"-fault", "reset"},
       "normal attempt: connection reset by peer; " + plainRetry + ": connection reset by peer"},
      {schemes[0], {"-fault", "reset"},
       "normal attempt: connection reset by peer; Diustou clear retry: connection reset by peer"},
      // Closes at once, and resets at once. A request that reaches a
      // socket already closed draws a reset, so either may be what the
      // attempt reads.
      {schemes[1], {"-fault", "drop"},
       "normal attempt: " + closed + "; " + plainRetry + ": " + closed},
      {schemes[0], {"-fault", "refuse"},
       "normal attempt: " + reset + "; Diustou clear retry: " + reset},
      // 64 KiB of garbage, refused by the checks.
      {schemes[1], {"-fault", "flood"}, "normal attempt: response [a-z ]+ .*; " + plainRetry + ": response .*"},
      {schemes[0], {"-fault", "flood"}, "normal attempt: .*; Diustou clear retry: .*"},
      // A reply that is the request itself (the gateway frames the reply's
      // bytes but the last two): refused, and with no -echo hint, as
      // Modbus TCP carries no echo.
      {schemes[1], {"-fault", "respond", "-response", "0101000000040000"},
       "normal attempt: response length 6, want 3: 000100000006010100; " + plainRetry +
           ": response length 6, want 3: 000200000006010100"},
      // The header's four checks.
      {schemes[1], {"-fault", "wrong-tid"},
       "normal attempt: response transaction id 0x0002, want 0x0001: 000200000004010101; " + plainRetry +
           ": response transaction id 0x0003, want 0x0002: 000300000004010101"},
      {schemes[1], {"-fault", "wrong-protocol"},
       "normal attempt: response protocol 1, want 0: 000100010004010101; " + plainRetry +
           ": response protocol 1, want 0: 000200010004010101"},
      {schemes[1], {"-fault", "wrong-length"},
       "normal attempt: response length 5, want 4: 000100000005010101; " + plainRetry +
           ": response length 5, want 4: 000200000005010101"},
      {schemes[1], {"-fault", "wrong-unit"},
       "normal attempt: response unit 2, want 1: 000100000004020101; " + plainRetry +
           ": response unit 2, want 1: 000200000004020101"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(fmt::format("{} {}", r.s.prefix, fmt::join(r.sim, " ")));
    words simArgs = {"-coils", "0x05"};
    simArgs.insert(simArgs.end(), r.sim.begin(), r.sim.end());
    simulator sim = listening(r.s, simArgs);
    // What the peer does must come within the attempt however busy the
    // machine.
    const processResult got = runVandrik({"status", "-port", portOf(r.s, sim), "-timeout", "1s"}, 20s);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_EQ(got.out, "");
    const std::string peer = std::regex_replace(sim.link, std::regex("\\."), "\\.");
    const std::string want = std::regex_replace(r.want, std::regex("PEER"), peer);
    EXPECT_TRUE(std::regex_match(got.err, std::regex("vandrik: " + want + "\n"))) << got.err;
  }
}

TEST(Network, ARefusedConnectIsEachAttemptsFailure) {
  uint16_t port = 0;
  {
    // A port that was free a moment ago: nothing listens there now.
    os::uniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), size), 0);
    ASSERT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
    port = ntohs(a.sin_port);
  }
  const std::string refused = fmt::format("connect 127.0.0.1:{}: connection refused", port);
  const processResult r = runVandrik({"status", "-port", fmt::format("tcp://127.0.0.1:{}", port)});
  EXPECT_EQ(r.err, "vandrik: normal attempt: " + refused + "; " + plainRetry + ": " + refused + "\n");
  EXPECT_EQ(r.exitCode, 1);
  const processResult t = runVandrik({"status", "-port", fmt::format("rtu+tcp://127.0.0.1:{}", port), "-trace"});
  EXPECT_NE(t.err.find(fmt::format("connect 127.0.0.1:{} failed: connection refused\n", port)),
            std::string::npos) << t.err;
  EXPECT_TRUE(t.err.ends_with("vandrik: normal attempt: " + refused + "; Diustou clear retry: " + refused + "\n"));
}

// A server that takes one client at a time: while another holds it, the
// tool's connection is refused; once it is free, the tool gets through.
TEST(Network, AServerBusyWithAnotherClient) {
  simulator sim = listening(schemes[1], {"-coils", "0x05", "-fault", "one-client"});
  const std::string port = portOf(schemes[1], sim);
  {
    const size_t colon = sim.link.rfind(':');
    os::uniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(sim.link.substr(colon + 1))));
    ASSERT_EQ(::connect(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(sim.waitForLine("accept 1 "));
    const processResult busy = runVandrik({"status", "-port", port, "-timeout", "1s"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.err.find("connection reset by peer"), std::string::npos) << busy.err;
  }
  ASSERT_TRUE(sim.waitForLine("close 1"));
  const processResult free = runVandrik({"status", "-port", port});
  EXPECT_EQ(free.out, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n");
  EXPECT_EQ(free.exitCode, 0);
}

// Stopped by SIGINT mid-run, a sequence over a network writes the states
// back and verifies them, over new connections.
TEST(Network, AnInterruptedSequenceRestoresOverNewConnections) {
  for (const scheme& s : schemes) {
    SCOPED_TRACE(s.prefix);
    simulator sim = listening(s, {"-coils", "0x05"});
    support::runningProgram tool = support::startVandrik(
        {"sequence", "-port", portOf(s, sim), "-cycles", "2", "-step-delay", "200ms", "-confirm"});
    ASSERT_TRUE(support::waitForOutput(tool, "relay_2=ON\n", 20s));
    support::signalProgram(tool, SIGINT);
    const processResult r = support::finish(tool);
    EXPECT_TRUE(r.out.ends_with("original relay states restored and verified\n")) << r.out;
    EXPECT_EQ(r.err, "vandrik: sequence interrupted\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sim.stop(), "05");
  }
}

// A name that does not resolve is one line before anything is sent. Run
// in a network namespace of its own, so that the lookup cannot leave the
// machine.
TEST(Network, ANameThatDoesNotResolve) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  words args = {"-n"};
  for (const std::string& w : support::vandrikCommand()) args.push_back(w);
  args.insert(args.end(), {"status", "-port", "tcp://relay-module.invalid:1502"});
  const processResult r = support::runProgram("/usr/bin/unshare", args);
  if (r.exitCode != 1 && r.err.find("unshare") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("vandrik: resolve relay-module\\.invalid: [a-z][^\n]*\n")))
      << r.err;
}

}  // namespace
}  // namespace vandrik

// Errors of a line or connection that is lost, or of a reply that never
// came, say what happened and nothing more: no advice to try -echo where
// nothing echoed (a write's reply starts as its request does), and a reset
// found by the flush before a write is told as the reset, not as the broken
// pipe that a later send would meet.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/sim.h"

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startListeningSimulator;
using support::startSimulator;
using words = std::vector<std::string>;

const std::string hint = "try -echo";

// Where the simulator is: a pty, or listening with a framing.
enum class place { pty, rtuTCP, mbap };

simulator startAt(place p, words args) {
  if (p == place::pty) return startSimulator(args);
  args.insert(args.begin(), {"-framing", p == place::mbap ? "mbap" : "rtu"});
  return startListeningSimulator(args);
}

std::string portOf(place p, const simulator& sim) {
  switch (p) {
    case place::pty: return sim.link;
    case place::rtuTCP: return "rtu+tcp://" + sim.link;
    case place::mbap: return "tcp://" + sim.link;
  }
  return {};
}

TEST(LostLink, NoEchoHintWhereNothingEchoed) {
  struct row {
    place where;
    words sim;      // after -coils 0x05
    words command;  // after -port PORT
    std::string want;  // a regular expression for the whole error line
  };
  const words set = {"set", "-relay", "2", "-on", "-confirm", "-timeout", "300ms"};
  const row rows[] = {
      // The reply's start arrives, then the connection is reset: the bytes
      // are the reply's as much as the request's.
      {place::rtuTCP, {"-fault", "reset"}, set,
       "normal attempt: connection reset by peer; Diustou clear retry: connection reset by peer"},
      // The line hangs up; the retry finds no device.
      {place::pty, {"-fault", "hangup"}, set,
       "normal attempt: Port has been closed; Diustou clear retry: .*"},
      // The reply's first four bytes, and the rest only long after the
      // timeout: a reply's start, whatever the machine's speed.
      {place::pty, {"-fault", "fragments@1:1", "-fragment-size", "4", "-fragment-delay", "3s"},
       {"set", "-relay", "2", "-on", "-confirm", "-timeout", "1s"},
       "normal attempt: timeout after reading 1/5 bytes; Diustou clear retry: .*"},
  };
  for (const row& r : rows) {
    words simArgs = {"-coils", "0x05"};
    simArgs.insert(simArgs.end(), r.sim.begin(), r.sim.end());
    simulator sim = startAt(r.where, simArgs);
    words args = {r.command.front(), "-port", portOf(r.where, sim)};
    args.insert(args.end(), r.command.begin() + 1, r.command.end());
    SCOPED_TRACE(fmt::format("vandrik-sim {}; vandrik {}", fmt::join(simArgs, " "), fmt::join(args, " ")));
    const processResult got = runVandrik(args, 20s);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_TRUE(std::regex_match(got.err, std::regex("vandrik: " + r.want + "\n"))) << got.err;
    EXPECT_EQ(got.err.find(hint), std::string::npos) << got.err;
  }
}

TEST(LostLink, TheHintStaysWhereTheLineEchoes) {
  // The whole request came back where a read's reply should be: the read
  // is read on past the frame its header announced to see all of it.
  simulator sim = startSimulator({"-coils", "0x05", "-echo"});
  const processResult r = runVandrik({"status", "-port", sim.link, "-timeout", "300ms", "-trace"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string attempt =
      "invalid response CRC: 0101000000; the line echoes what is sent: try -echo";
  EXPECT_TRUE(r.err.ends_with("vandrik: normal attempt: " + attempt + "; Diustou clear retry: " +
                              attempt + "\n"))
      << r.err;
  // The look past the frame is traced as reads: what the first attempt
  // read, up to its close, is the request itself.
  const std::string first = r.err.substr(0, r.err.find(" close "));
  std::string read;
  const std::regex chunk("read ([0-9a-f]+) after ");
  for (auto m = std::sregex_iterator(first.begin(), first.end(), chunk); m != std::sregex_iterator(); ++m) {
    read += (*m)[1].str();
  }
  EXPECT_EQ(read, "0101000000043dc9") << r.err;
}

TEST(LostLink, AResetBeforeAWriteIsTheReset) {
  // Each peer closes or resets the connection at once: the flush that
  // starts an attempt, or the one after the clear sequence, finds that,
  // and the attempt ends with it instead of writing into a dead socket.
  struct row {
    place where;
    std::string fault;
    std::string retry;  // the second attempt's name
  };
  const std::string plain = R"(plain retry \(no parser to clear over Modbus TCP\))";
  const row rows[] = {
      {place::rtuTCP, "drop", "Diustou clear retry"},
      {place::rtuTCP, "refuse", "Diustou clear retry"},
      {place::mbap, "drop", plain},
      {place::mbap, "refuse", plain},
  };
  // A reset may also meet the connect still under way, or arrive between
  // the flush and a send (then it is that step's error, and still the
  // reset); a close reads as the end of the stream. Never a broken pipe.
  const std::string lost =
      "(connect 127\\.0\\.0\\.1:[0-9]+: |"
      "(network write|write Diustou parser-clear sequence): wrote 0/[0-9]+: )?"
      "(connection reset by peer|connection closed by the peer)";
  for (const row& r : rows) {
    simulator sim = startAt(r.where, {"-coils", "0x05", "-fault", r.fault});
    const words args = {"status", "-port", portOf(r.where, sim), "-timeout", "400ms"};
    SCOPED_TRACE(fmt::format("vandrik-sim -fault {}; vandrik {}", r.fault, fmt::join(args, " ")));
    const processResult got = runVandrik(args, 20s);
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_TRUE(std::regex_match(
        got.err, std::regex("vandrik: normal attempt: " + lost + "; " + r.retry + ": " + lost + "\n")))
        << got.err;
  }
}

}  // namespace
}  // namespace vandrik

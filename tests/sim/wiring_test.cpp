// -rs485 and -echo end to end against the simulator: a pseudo-terminal
// can neither switch RTS nor has the driver's RS-485 mode, so every mode
// must be refused there before anything is written; and a simulator that
// hands back every byte (-echo) stands in for a 2-wire line.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/sim.h"

namespace vandrik {
namespace {

using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;
using words = std::vector<std::string>;

const std::string echoHint = "; the line echoes what is sent: try -echo";

// A command and the flags that make it run; sequence and set-temporary as
// short as they go.
struct command {
  std::string name;
  words flags;
};
const command commands[] = {
    {"status", {}},
    {"set", {"-relay", "2", "-on", "-confirm"}},
    {"set-temporary", {"-relay", "3", "-on", "-restore-after", "1s", "-confirm"}},
    {"sequence", {"-cycles", "1", "-step-delay", "200ms", "-confirm"}},
    {"probe", {}},
};

words argsOf(const command& c, const std::string& link, const words& more) {
  words args = {c.name, "-port", link};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(Wiring, ALineThatCannotSwitchIsOneLineAndNothingIsWritten) {
  struct mode {
    std::string word;
    std::string reason;
  };
  const mode modes[] = {
      {"kernel", "the driver has no RS-485 mode"},
      {"rts", "the line has no modem control to switch RTS"},
      {"rts-inverted", "the line has no modem control to switch RTS"},
  };
  simulator sim = startSimulator({"-coils", "0x05"});
  for (const command& c : commands) {
    for (const mode& m : modes) {
      const words args = argsOf(c, sim.link, {"-rs485", m.word});
      SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
      const processResult r = runVandrik(args);
      const std::string open = fmt::format("open {}: -rs485 {}: {}", sim.link, m.word, m.reason);
      // The commands that read the relays before they move one say so.
      const std::string prefix = c.name == "sequence"        ? "read original states; refusing to start sequence: "
                                 : c.name == "set-temporary" ? "read original state; refusing to write: "
                                                             : "";
      EXPECT_EQ(r.err, "vandrik: " + prefix + open + "\n");
      EXPECT_EQ(r.out, "") << "not even a probe's progress line";
      EXPECT_EQ(r.exitCode, 1);
    }
  }
  EXPECT_EQ(sim.received(), words{}) << "nothing may reach the line";
  EXPECT_EQ(sim.stop(), "05");
}

TEST(Echo, EveryCommandWorksOnALineThatEchoesAsOnOneThatDoesNot) {
  // With -echo on a line that echoes, each command reports what it reports
  // on a plain line, and takes the same requests: no attempt is lost.
  for (const command& c : commands) {
    simulator plain = startSimulator({"-coils", "0x05"});
    const processResult want = runVandrik(argsOf(c, plain.link, {}));
    ASSERT_EQ(want.exitCode, 0) << want.err;
    simulator echoing = startSimulator({"-coils", "0x05", "-echo"});
    const words args = argsOf(c, echoing.link, {"-echo"});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const processResult got = runVandrik(args);
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.err, "");
    std::string out = want.out;
    if (const size_t at = out.find(plain.link); at != std::string::npos) {
      out.replace(at, plain.link.size(), echoing.link);  // probe names the port
    }
    EXPECT_EQ(got.out, out);
    EXPECT_EQ(echoing.received(), plain.received());
    EXPECT_EQ(echoing.stop(), plain.stop());
  }
}

TEST(Echo, ACollisionFailsTheAttemptAndTheClearRetryFollows) {
  // The first request's echo is garbled: the clear retry, whose sequence
  // is echoed too, gets the state.
  {
    simulator sim = startSimulator({"-coils", "0x03", "-echo", "-fault", "collision@1:1"});
    const processResult r = runVandrik({"status", "-port", sim.link, "-echo", "-trace"});
    EXPECT_EQ(r.out, "relay_1=ON relay_2=ON relay_3=OFF relay_4=OFF\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sim.received().size(), 2u);
    // The garbled echo and the retry's clean ones, in the trace.
    const std::regex echoes(
        "echo (?!0101000000043dc9 )[0-9a-f]{16} after [^\\n]*\\n"
        "(.*\\n)*.*write parser-clear sequence 0d0a0d0a0d0a0d0a\\n"
        ".*echo 0d0a0d0a0d0a0d0a after [^\\n]*\\n"
        "(.*\\n)*.*echo 0101000000043dc9 after ");
    EXPECT_TRUE(std::regex_search(r.err, echoes)) << r.err;
  }
  // Every echo garbled: both attempts fail, each saying what it sent and read.
  {
    simulator sim = startSimulator({"-coils", "0x03", "-echo", "-fault", "collision"});
    const processResult r = runVandrik({"status", "-port", sim.link, "-echo"});
    const std::regex both(
        "vandrik: normal attempt: echo differs from what was sent: sent 0101000000043dc9, read "
        "[0-9a-f]{16}; Diustou clear retry: echo differs from what was sent: sent "
        "0101000000043dc9, read [0-9a-f]{16}\\n");
    EXPECT_TRUE(std::regex_match(r.err, both)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST(Echo, WithoutTheFlagTheErrorSaysTheLineEchoes) {
  // A silent module: only the echoes come back. A reply that followed its
  // echo would land in the next attempt or in its flush as the machine's
  // load decides.
  simulator sim = startSimulator({"-coils", "0x05", "-echo", "-fault", "silent"});
  {
    const processResult r = runVandrik({"status", "-port", sim.link});
    // The echo of the request is read as a 5-byte frame whose CRC is wrong.
    EXPECT_EQ(r.err,
              "vandrik: normal attempt: invalid response CRC: 0101000000" + echoHint +
                  "; Diustou clear retry: invalid response CRC: 0101000000" + echoHint + "\n");
    EXPECT_EQ(r.exitCode, 1);
  }
  {
    // A write's reply equals its request: the write passes on its echo, and
    // the read-back that proves it does not.
    const processResult r = runVandrik({"set", "-port", sim.link, "-relay", "4", "-on", "-confirm"});
    EXPECT_TRUE(r.err.starts_with("vandrik: verify state: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(echoHint + "\n")) << r.err;
    EXPECT_EQ(r.exitCode, 1);
  }
  {
    // Every attempt ends on its echo: the timeout only has to let it come.
    const processResult r = runVandrik({"probe", "-port", sim.link, "-timeout", "1s"});
    EXPECT_NE(r.out.find("baud=9600 no_response status_error=normal attempt: invalid response CRC: "
                         "0101000000" + echoHint),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("discovery_error=invalid response CRC: 00030000000185" + echoHint + "\n"),
              std::string::npos)
        << r.out;
  }
  sim.stop();
}

TEST(Echo, WithTheFlagOnALineThatDoesNotEchoTheEchoTimesOut) {
  simulator sim = startSimulator({"-coils", "0x05"});
  // The module's reply must come within the first attempt however busy
  // the machine: the default 1s.
  const processResult r = runVandrik({"status", "-port", sim.link, "-echo"});
  EXPECT_EQ(r.err,
            "vandrik: normal attempt: echo: timeout after reading 6/8 bytes; Diustou clear retry: "
            "echo: timeout after reading 0/8 bytes\n");
  EXPECT_EQ(r.exitCode, 1);
  // The module's reply is not taken for an echo; the clear retry's
  // sequence gets none, and its request is not sent.
  EXPECT_EQ(sim.received().size(), 1u);
  sim.stop();
}

}  // namespace
}  // namespace vandrik

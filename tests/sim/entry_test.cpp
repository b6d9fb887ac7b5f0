// The program as a user runs it: words in; stdout, stderr and exit status out.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "support/frames.h"
#include "support/process.h"
#include "support/sim.h"
#include "vandrik/run.h"

namespace vandrik {
namespace {

using support::processResult;
using support::runVandrik;

// Starts the built tool as a child process and compares its exit code, ending signal and exact
// output; the last test calls run() inside the test process instead. Most tests pass their words
// straight to runVandrik, while runRedirected goes through a shell so that a stream is already
// closed or full when the tool starts. Tests that need a module start a simulator, give its link
// to -port, and afterwards read the simulator's own record to see which requests reached the line.
const std::string usage =
    "use: vandrik probe|status|set|set-temporary|sequence (use -port; writes require -confirm)";

TEST(Entry, NoArgumentsPrintsTheUsageAsAnError) {
  const processResult r = runVandrik({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vandrik: " + usage + "\n");
}

// After another command "--help" would be a flag error; here exit 0 and the same single line show
// that nothing behind the first word is parsed.
TEST(Entry, VersionIgnoresFurtherWords) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "-port", "/dev/null", "--help"}, {"version", "extra"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const processResult r = runVandrik(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "dev\n");
    EXPECT_EQ(r.err, "");
  }
}

// A valid "status" follows each bad word, so a tool that skipped a word it did not know would run
// that command and fail here with a different message.
TEST(Entry, WordsThatNameNoCommand) {
  struct row {
    std::string word;
    // The word as the error line must show it: a tab becomes \t, a quote \" and the escape byte
    // \x1b, while printable UTF-8 such as é stays as it is.
    std::string quoted;
  };
  const row rows[] = {
      {"Status", R"("Status")"},   {"STATUS", R"("STATUS")"}, {"statu", R"("statu")"},
      {"status-x", R"("status-x")"}, {" status", R"(" status")"}, {"-h", R"("-h")"},
      {"--help", R"("--help")"},   {"-port", R"("-port")"},   {"", R"("")"},
      {"a\tb", R"("a\tb")"},       {"say\"x", R"("say\"x")"}, {"relé", "\"relé\""},
      {"\x1b[31m", R"("\x1b[31m")"},
  };
  for (const row& c : rows) {
    const processResult r = runVandrik({c.word, "status"});
    EXPECT_EQ(r.exitCode, 1) << c.quoted;
    EXPECT_EQ(r.out, "") << c.quoted;
    EXPECT_EQ(r.err, "vandrik: unknown command " + c.quoted + ": " + usage + "\n");
  }
}

// A word from the command line that a flag error shows reaches the
// terminal as it stands only when it is printable; one with a control byte
// or a byte that is not UTF-8 is quoted with escapes, the way unknown
// commands and values are. The flags fail before any device is opened.
TEST(Entry, FlagErrorsShowNoRawControlByteOfTheWords) {
  struct row {
    std::vector<std::string> args;
    std::string err;  // after "vandrik: "
  };
  const row rows[] = {
      {{"status", "-z\x1b]0;x\a"}, R"(flag provided but not defined: "-z\x1b]0;x\a")"},
      {{"status", "--\xff=1"}, R"(flag provided but not defined: "-\xff")"},
      {{"status", "-a\rb=\x1b"}, R"(flag provided but not defined: "-a\rb")"},
      {{"status", "x\x1b[2J\r"}, R"(unexpected arguments: ["x\x1b[2J\r"])"},
      {{"set", "-relay", "1", "ok", "\xc3(", "\t"}, R"(unexpected arguments: [ok "\xc3(" "\t"])"},
      {{"status", "---\x1b[2J"}, R"(bad flag syntax: "---\x1b[2J")"},
      // Printable words print exactly as given, quotes and backslashes too.
      {{"status", "-relé"}, "flag provided but not defined: -relé"},
      {{"status", "-a\"b\\"}, "flag provided but not defined: -a\"b\\"},
      {{"status", "a\"b", "c\\d", "é", "-port", "x y"},
       "unexpected arguments: [a\"b c\\d é -port x y]"},
      {{"probe", "---"}, "bad flag syntax: ---"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const processResult r = runVandrik(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vandrik: " + c.err + "\n");
  }
}

TEST(Entry, FlagParserErrorsArePrintedOnceWithNothingElse) {
  const processResult r = runVandrik({"status", "-h"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vandrik: flag: help requested\n");
}

// Runs vandrik with a shell redirection applied to its own streams.
processResult runRedirected(const std::string& redirection, const std::vector<std::string>& args) {
  // sh -c puts the first word after the script in $0 and the rest in $@, so words with spaces or
  // quotes arrive unchanged. exec replaces the shell, so the exit code and signal seen by the
  // caller are the tool's own.
  std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + redirection};
  // This may be a launcher followed by the program; all its words go before the arguments, and the
  // first of them lands in $0.
  const std::vector<std::string> command = support::vandrikCommand();
  words.insert(words.end(), command.begin(), command.end());
  words.insert(words.end(), args.begin(), args.end());
  return support::runProgram("/bin/sh", words);
}

// No failed write ends a run early. A lost report line fails the run at
// its end (tests/sim/output_test.cpp), on a full disk as on a standard
// output closed from the start; a failed error line changes nothing.
TEST(Entry, AFailedWriteOfAReportOrErrorLineEndsNoRunEarly) {
  support::simulator sim = support::startSimulator({"-coils", "0x05"});
  struct row {
    std::string redirection;
    std::vector<std::string> args;
    int exitCode;
  };
  const row rows[] = {
      {">/dev/full", {"version"}, 1},
      {">&-", {"version"}, 1},
      {">/dev/full", {"status", "-port", sim.link}, 1},
      {">&-", {"status", "-port", sim.link}, 1},
      {"2>/dev/full", {"bogus"}, 1},
      {"2>&-", {"bogus"}, 1},
      {">/dev/full 2>/dev/full", {"status", "-port", "/nonexistent/tty"}, 1},
  };
  for (const row& r : rows) {
    const processResult got = runRedirected(r.redirection, r.args);
    EXPECT_EQ(got.signal, 0) << r.redirection << " " << r.args[0] << "\n" << got.err;
    EXPECT_EQ(got.exitCode, r.exitCode) << r.redirection << " " << r.args[0] << "\n" << got.err;
  }
  EXPECT_EQ(sim.received().size(), 2u) << "both status runs read the module";
}

// A standard output closed from the start: its place is held (the device
// never gets it), but the report is lost, and the run says so at its end
// as on a full disk, once, after the command's own error. The relays are
// switched all the same: a lost line changes nothing the command does.
TEST(Entry, AStandardOutputClosedFromTheStartFailsTheRunAtItsEnd) {
  struct row {
    std::vector<std::string> args;  // with PORT for the simulator's link
    std::string err;
    std::string coils;
    size_t requests;
  };
  const std::string lost = "write standard output: bad file descriptor";
  const std::string absent =
      "normal attempt: open /nonexistent/tty: no such file or directory; "
      "Diustou clear retry: open /nonexistent/tty: no such file or directory";
  const row rows[] = {
      {{"version"}, lost, "05", 0},
      {{"status", "-port", "PORT"}, lost, "05", 1},
      {{"status", "-port", "PORT", "-json"}, lost, "05", 1},
      {{"set", "-port", "PORT", "-relay", "2", "-on", "-confirm"}, lost, "07", 2},
      // Text: a failure writes nothing on standard output, so nothing is lost.
      {{"status", "-port", "/nonexistent/tty"}, absent, "05", 0},
      // JSON: the error object is a report line, lost like the others.
      {{"status", "-port", "/nonexistent/tty", "-json"}, absent + "\n" + lost, "05", 0},
      {{"status", "-port", "PORT", "-baud", "5", "-json"},
       "-baud must be between 1200 and 115200\n" + lost, "05", 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    support::simulator sim = support::startSimulator({"-coils", "0x05"});
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("PORT"), sim.link);
    const processResult r = runRedirected(">&-", args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vandrik: " + c.err + "\n");
    EXPECT_EQ(sim.received().size(), c.requests);
    EXPECT_EQ(sim.stop(), c.coils);
  }
}

// A closed standard error must not be the number the device gets: the
// trace would go to the module. Only frames may reach the line.
TEST(Entry, AClosedStandardDescriptorNeverBecomesTheDevice) {
  struct row {
    std::string redirection;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> transcript;
  };
  const std::string states = "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n";
  const std::vector<std::string> status = {"rx 1 0101000000043dc9",
                                           "tx " + support::withCRC("01010105")};
  // An open takes the lowest free descriptor: with 2 closed the device could become 2, and with 0
  // and 2 closed a first open takes 0 and the next one 2. In the last row relay 2 is coil address
  // 1, and the read-back turns from 05 into 05 | 02 = 07.
  const row rows[] = {
      {"2>&-", {"status", "-trace"}, states, status},
      {"<&- 2>&-", {"status", "-trace"}, states, status},
      {"2>&-",
       {"set", "-relay", "2", "-on", "-confirm", "-trace"},
       "relay_2: on=true verified\n",
       {"rx 1 01050001ff00ddfa", "tx 01050001ff00ddfa", "rx 2 0101000000043dc9",
        "tx " + support::withCRC("01010107")}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.redirection + " " + r.args[0]);
    support::simulator sim = support::startSimulator({"-coils", "0x05"});
    std::vector<std::string> args = r.args;
    // The command word must stay first, so the port goes in right behind it, ahead of the row's
    // own flags.
    args.insert(args.begin() + 1, {"-port", sim.link});
    const processResult got = runRedirected(r.redirection, args);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(sim.transcript(), r.transcript);
  }
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which by default kills the process; a
// signal of 0 shows that the tool outlives it and still ends with its usual exit code.
TEST(Entry, AClosedReaderIsOnlyAFailedWrite) {
  support::simulator sim = support::startSimulator({"-coils", "0x05"});
  const std::pair<std::vector<std::string>, int> rows[] = {
      {{"version"}, 0},
      {{"status", "-port", sim.link}, 0},
      {{"status", "-port", "/nonexistent/tty"}, 1},
  };
  for (const auto& [args, exitCode] : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    support::runningProgram tool = support::startVandrik(args, {.closedOutput = true});
    const processResult got = support::finish(tool);
    EXPECT_EQ(got.signal, 0) << args[0] << "\n" << got.err;
    EXPECT_EQ(got.exitCode, exitCode) << args[0] << "\n" << got.err;
  }
  EXPECT_EQ(sim.received().size(), 1u) << "the status run read the module";
}

TEST(Entry, SignalsKeepTheirDefaultActionDuringATransaction) {
  // The module takes the request and answers only after 3 s: the signal
  // arrives while the tool waits for the reply.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    support::simulator sim = support::startSimulator({"-fault", "delay", "-delay", "3s"});
    // The timeout is longer than the module's 3 s delay, so the tool cannot give up by itself
    // before the signal comes.
    support::runningProgram tool = support::startVandrik({"status", "-port", sim.link, "-timeout", "5s"});
    ASSERT_TRUE(sim.waitForLine("rx "));
    support::signalProgram(tool, sig);
    const processResult r = support::finish(tool, std::chrono::seconds(10));
    // The tool must die of the signal itself; catching it and exiting with a code would leave
    // signal at 0.
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Run, UnknownCommandWrapsAFreshUsageError) {
  const error first = run({"nope"}, stdout);
  const error second = run({"nope"}, stdout);
  ASSERT_TRUE(first);
  EXPECT_EQ(unwrap(first).message(), usage);
  // Both errors are still held here, so equal pointers could only mean one shared value.
  EXPECT_NE(unwrap(first).data, unwrap(second).data) << "each usage error is a new value";
  EXPECT_FALSE(unwrap(run({}, stdout))) << "the bare usage error wraps nothing";
}

}  // namespace
}  // namespace vandrik

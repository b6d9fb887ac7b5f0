// The commands' parse functions: the settings each command runs with. The
// end-to-end tests pin the refusals; these pin what a parse that succeeds
// hands on, defaults and the edges of each bound included.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vandrik/commands/commands.h"

namespace vandrik::commands {
namespace {

using namespace std::chrono_literals;
using options::duration;

// Builds the line settings that a row expects. Its default arguments are what status hands on when
// no flag is given, so a row names only what its flags change. Members not set here, such as the
// wiring and the wait, keep the defaults of the type.
modbus::lineSettings common(std::string port = "/dev/ttyUSB0", int64_t baud = 9600,
                            uint64_t address = 1, duration timeout = 1s) {
  return {.port = std::move(port), .baud = baud, .address = address, .timeout = timeout};
}

TEST(ParseStatus, Settings) {
  struct row {
    words in;
    modbus::lineSettings want;
  };
  // The rows accept a timeout of 1ns and one of 10s, and an address written in hexadecimal: 0x01
  // arrives as 1. The first row passes no words at all and so pins the defaults.
  const row rows[] = {
      {{}, common()},
      {{"-port", "/tmp/x", "-baud=1200", "-address", "255", "-timeout", "10s"},
       common("/tmp/x", 1200, 255, 10s)},
      {{"-baud", "115200", "-address", "0x01", "-timeout", "1ns"},
       common("/dev/ttyUSB0", 115200, 1, 1ns)},
      {{"-baud", "4800", "-baud", "19200"}, common("/dev/ttyUSB0", 19200)},  // the last one counts
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.in));
    const result<connectionSettings> got = parseStatus(r.in);
    // ASSERT leaves the whole test at the first refusal, because the value of a failed parse says
    // nothing. The rows after it are then not run.
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.line, r.want);
  }
}

TEST(ParseSet, Settings) {
  struct row {
    words in;
    uint64_t relay;
    bool on;
  };
  // Without -on the relay is to be switched off, as in the first row. In the third, -on=false
  // follows -on=true and wins, and -confirm=1 counts as true.
  const row rows[] = {
      {{"-relay", "1", "-confirm"}, 1, false},
      {{"-relay", "4", "-on", "-confirm"}, 4, true},
      {{"-relay=2", "-on=true", "-on=false", "-confirm=1"}, 2, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.in));
    const result<writeRequest> got = parseSet(r.in);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.line, common());
    EXPECT_EQ(got.value.relay, r.relay);
    EXPECT_EQ(got.value.on, r.on);
    EXPECT_TRUE(got.value.confirm);
  }
}

TEST(ParseTemporary, RestoreAfterAndItsBounds) {
  struct row {
    words extra;
    // Zero can mark a refusal because it lies below the lower bound of 1s, so no accepted row
    // could ever want it.
    duration want;  // 0: refused
  };
  // Both bounds are themselves accepted: 1s and 1m pass, while 999ms and one nanosecond over a
  // minute are refused. The fraction in 1.5s is kept, as 1500ms.
  const row rows[] = {
      {{}, 5s},
      {{"-restore-after", "1s"}, 1s},
      {{"-restore-after", "1m"}, 60s},
      {{"-restore-after", "1.5s"}, 1500ms},
      {{"-restore-after", "999ms"}, 0s},
      {{"-restore-after", "1m0.000000001s"}, 0s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.extra));
    // These words are valid by themselves, so a refusal can only come from what the row appends.
    words in = {"-relay", "3", "-on", "-confirm"};
    in.insert(in.end(), r.extra.begin(), r.extra.end());
    const result<temporarySettings> got = parseTemporary(in);
    if (r.want == 0s) {
      EXPECT_EQ(got.err.message(), "-restore-after must be between 1s and 60s");
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value.restoreAfter, r.want);
    // The relay and its state sit in the nested write request, next to the restore delay. Checking
    // them shows that parsing the delay leaves the switching request intact.
    EXPECT_EQ(got.value.write.relay, 3u);
    EXPECT_TRUE(got.value.write.on);
  }
}

TEST(ParseSequence, StepDelayCyclesAndTheirBounds) {
  struct row {
    words extra;
    duration stepDelay;
    uint64_t cycles;
    std::string err;
  };
  const std::string step = "-step-delay must be between 200ms and 5s";
  const std::string cycles = "-cycles must be between 1 and 10";
  // Each bound is tried on itself and just outside: 199.999999ms is one nanosecond short of 200ms,
  // and 5.000000001s is one nanosecond over 5s. A refused row leaves its delay and cycles at zero,
  // and they are not compared.
  const row rows[] = {
      {{}, 750ms, 2, ""},
      {{"-step-delay", "200ms", "-cycles", "1"}, 200ms, 1, ""},
      {{"-step-delay", "5s", "-cycles", "10"}, 5s, 10, ""},
      {{"-step-delay", "199.999999ms"}, {}, 0, step},
      {{"-step-delay", "5.000000001s"}, {}, 0, step},
      {{"-cycles", "0"}, {}, 0, cycles},
      {{"-cycles", "11"}, {}, 0, cycles},
      // The step delay is checked before the cycles.
      {{"-cycles", "11", "-step-delay", "1ms"}, {}, 0, step},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.extra));
    words in = {"-port", "/tmp/p", "-confirm"};
    in.insert(in.end(), r.extra.begin(), r.extra.end());
    const result<sequenceSettings> got = parseSequence(in);
    // This runs for accepted rows too: a parse that succeeds has an empty message, which equals
    // the empty err of its row.
    EXPECT_EQ(got.err.message(), r.err);
    if (!r.err.empty()) continue;
    EXPECT_EQ(got.value.line, common("/tmp/p"));
    EXPECT_EQ(got.value.stepDelay, r.stepDelay);
    EXPECT_EQ(got.value.cycles, r.cycles);
    EXPECT_TRUE(got.value.confirm);
  }
}

// Builds its expected line by hand instead of calling common, since a probe differs in two
// defaults: its timeout is 500ms where status has 1s, and its baud is 0.
TEST(ParseProbe, Settings) {
  struct row {
    words in;
    std::string port;
    uint64_t address;
    duration timeout;
  };
  const row rows[] = {
      {{}, "/dev/ttyUSB0", 1, 500ms},
      // No upper bound on the timeout.
      {{"-port", "/tmp/p", "-address", "255", "-timeout", "1h"}, "/tmp/p", 255, 1h},
      {{"-timeout=1ns"}, "/dev/ttyUSB0", 1, 1ns},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.in));
    const result<probeSettings> got = parseProbe(r.in);
    ASSERT_FALSE(got.err) << got.err.message();
    // No rate: each step of the scan sets its own.
    EXPECT_EQ(got.value.line, (modbus::lineSettings{.port = r.port, .baud = 0, .address = r.address,
                                                    .timeout = r.timeout}));
  }
  EXPECT_EQ(parseProbe({"-baud", "9600"}).err.message(), "flag provided but not defined: -baud");
}

// -trace: every command that talks to a module takes it, it lands in the
// settings the command hands on, and it changes no check: a refusal is
// the same, in text and order, wherever -trace stands.
struct traceParse {
  // The parse functions return results of different types. Reducing each to its error text and the
  // trace setting lets one table and one loop cover all the commands.
  std::string error;
  bool on = false;
};

using traceParser = traceParse (*)(const words&);

// The caller reads the setting before it knows whether the parse succeeded, so it is dropped here
// on an error: a refused parse reports on as false whatever its value holds.
template <typename T>
traceParse traceOf(const result<T>& r, bool on) {
  return {r.err.message(), !r.err && on};
}

// The lambdas capture nothing, which is what lets them convert to plain function pointers. The
// order of the rows matters: the test below pairs them by position with its own list of valid
// words.
const std::pair<const char*, traceParser> traceParsers[] = {
    {"status", [](const words& w) { auto r = parseStatus(w); return traceOf(r, r.value.trace); }},
    {"set", [](const words& w) { auto r = parseSet(w); return traceOf(r, r.value.trace); }},
    {"set-temporary",
     [](const words& w) { auto r = parseTemporary(w); return traceOf(r, r.value.write.trace); }},
    {"sequence", [](const words& w) { auto r = parseSequence(w); return traceOf(r, r.value.trace); }},
    {"probe", [](const words& w) { auto r = parseProbe(w); return traceOf(r, r.value.trace); }},
};

TEST(Trace, EveryCommandTakesTheFlag) {
  // The least each command needs to be accepted, in the order of traceParsers: status and probe
  // need nothing, sequence needs only -confirm. A command added to that table needs its entry here
  // at the same position, or the index picks the wrong words or runs past the end.
  const words valid[] = {{}, {"-relay", "1", "-confirm"}, {"-relay", "1", "-confirm"}, {"-confirm"}, {}};
  size_t i = 0;
  for (const auto& [name, parse] : traceParsers) {
    SCOPED_TRACE(name);
    const words& base = valid[i++];
    const traceParse plain = parse(base);
    EXPECT_EQ(plain.error, "");
    EXPECT_FALSE(plain.on);
    for (const std::string flag : {"-trace", "--trace", "-trace=true"}) {
      words w = base;
      w.push_back(flag);
      const traceParse traced = parse(w);
      EXPECT_EQ(traced.error, "") << flag;
      EXPECT_TRUE(traced.on) << flag;
    }
    // The last occurrence decides, so -trace followed by -trace=false leaves the trace off.
    words off = base;
    off.insert(off.end(), {"-trace", "-trace=false"});
    EXPECT_FALSE(parse(off).on);
  }
}

TEST(Trace, TakesNoPartInTheChecks) {
  // Refusals of every kind: the first check that fails is the one reported.
  const words refused[] = {
      {"stray"},
      {"-port="},
      {"-address", "0", "-baud", "1"},
      {"-baud", "1"},
      {"-timeout", "11s"},
      {"-relay", "5"},
      {"-relay", "1"},
      {"-relay", "1", "-confirm", "-restore-after", "0s"},
      {"-confirm", "-step-delay", "1ms", "-cycles", "0"},
      {"-confirm", "-cycles", "0"},
      {"-bogus"},
      {"-timeout"},
  };
  for (const auto& [name, parse] : traceParsers) {
    for (const words& w : refused) {
      const traceParse plain = parse(w);
      // One list serves all the commands, and some of its entries are fine for some of them. For
      // example, a timeout of 11s passes for probe, which has no upper bound, so there is no
      // refusal to compare.
      if (plain.error.empty()) continue;  // not a refusal of this command
      // In front, -trace is safe with every entry: it takes no value, so it cannot swallow the
      // word that follows it.
      words before = {"-trace"};
      before.insert(before.end(), w.begin(), w.end());
      words after = w;
      after.push_back("-trace");
      EXPECT_EQ(parse(before).error, plain.error) << name << " " << testing::PrintToString(w);
      // Not after a word that ends the flags, nor after a flag that wants a
      // value: there -trace is a word of its own, or that value.
      if (w.front() != "stray" && w.back() != "-timeout") {
        EXPECT_EQ(parse(after).error, plain.error) << name << " " << testing::PrintToString(w);
      }
    }
  }
  // A value for it that is not a boolean is the parser's refusal, as for -on.
  EXPECT_EQ(parseStatus({"-trace=yes"}).err.message(),
            "invalid boolean value \"yes\" for -trace: parse error");
}


// -rs485 and -echo, as each command takes them: the wiring it hands its
// connections.
struct wiringParse {
  std::string error;
  modbus::lineWiring wiring;
};
// Unlike traceOf, this passes the wiring on even when the parse failed, so it means something only
// when the error is empty.
template <typename T>
wiringParse wiringOf(const result<T>& r, modbus::lineWiring w) {
  return {r.err.message(), w};
}
using wiringParser = wiringParse (*)(const words&);

// The wiring belongs to the line settings, not beside them as trace does, hence the longer paths.
// For set-temporary the line is itself inside the write request.
const std::pair<const char*, wiringParser> wiringParsers[] = {
    {"status", [](const words& w) { auto r = parseStatus(w); return wiringOf(r, r.value.line.wiring); }},
    {"set", [](const words& w) { auto r = parseSet(w); return wiringOf(r, r.value.line.wiring); }},
    {"set-temporary",
     [](const words& w) { auto r = parseTemporary(w); return wiringOf(r, r.value.write.line.wiring); }},
    {"sequence",
     [](const words& w) { auto r = parseSequence(w); return wiringOf(r, r.value.line.wiring); }},
    {"probe", [](const words& w) { auto r = parseProbe(w); return wiringOf(r, r.value.line.wiring); }},
};

TEST(Wiring, EveryCommandTakesTheFlags) {
  using serial::rs485Mode;
  const words valid[] = {{}, {"-relay", "1", "-confirm"}, {"-relay", "1", "-confirm"}, {"-confirm"}, {}};
  struct row {
    words flags;
    modbus::lineWiring want;
  };
  // The two flags are independent: -echo alone leaves the mode off, and a mode alone leaves the
  // echo false. When either is repeated, the last one counts.
  const row rows[] = {
      {{}, {rs485Mode::off, false}},
      {{"-rs485", "off"}, {rs485Mode::off, false}},
      {{"-rs485", "kernel"}, {rs485Mode::kernel, false}},
      {{"--rs485=rts"}, {rs485Mode::rts, false}},
      {{"-rs485", "rts-inverted", "-echo"}, {rs485Mode::rtsInverted, true}},
      {{"-echo"}, {rs485Mode::off, true}},
      {{"-echo", "-echo=false"}, {rs485Mode::off, false}},
      {{"-rs485", "rts", "-rs485", "kernel"}, {rs485Mode::kernel, false}},
  };
  size_t i = 0;
  for (const auto& [name, parse] : wiringParsers) {
    const words& base = valid[i++];
    // Every command runs every row, so five commands and eight rows make 40 parses, each starting
    // from a fresh copy of the valid words.
    for (const row& r : rows) {
      words w = base;
      w.insert(w.end(), r.flags.begin(), r.flags.end());
      SCOPED_TRACE(fmt::format("{} {}", name, fmt::join(w, " ")));
      const wiringParse got = parse(w);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.wiring, r.want);
    }
  }
}

TEST(Wiring, AnyOtherModeIsRefusedAfterTheOtherChecks) {
  const std::string refusal = "-rs485 must be off, kernel, rts or rts-inverted";
  const words valid[] = {{}, {"-relay", "1", "-confirm"}, {"-relay", "1", "-confirm"}, {"-confirm"}, {}};
  size_t i = 0;
  for (const auto& [name, parse] : wiringParsers) {
    const words& base = valid[i++];
    // The mode must match exactly: another case, a trailing space or two modes joined by a comma
    // are all refused.
    for (const std::string mode : {"", "RTS", "Kernel", "rts ", "on", "rts,kernel", "inverted", "1"}) {
      words w = base;
      w.insert(w.end(), {"-rs485", mode});
      EXPECT_EQ(parse(w).error, refusal) << name << " " << testing::PrintToString(mode);
    }
    // A bad -timeout is told first: the wiring is checked with the others, last.
    words both = base;
    // The bad mode stands before the bad timeout on the command line, yet the timeout is reported:
    // the order of the checks decides, not that of the words.
    both.insert(both.end(), {"-rs485", "x", "-timeout", "0s"});
    // The two expectations work together: the parse must be refused, but for another reason than
    // the mode. The exact text is left open here.
    EXPECT_NE(parse(both).error, refusal) << name;
    EXPECT_NE(parse(both).error, "") << name;
  }
  EXPECT_EQ(parseStatus({"-echo=maybe"}).err.message(),
            "invalid boolean value \"maybe\" for -echo: parse error");
}

// -wait: every command that opens the line takes it into the line it hands
// on, and refuses a wait out of bounds before anything is touched.
struct waitParse {
  std::string error;
  // Minus one stands for no wait handed on. It cannot be mistaken for an accepted value, since 0s
  // is the lowest wait allowed and also the default.
  duration wait{-1};
};

using waitParser = waitParse (*)(const words&);

template <typename T>
waitParse waitOf(const result<T>& r, const modbus::lineSettings& line) {
  // The line is read only after a parse that succeeded. It is a reference into the caller's
  // result, so the wait is copied out before that result goes away.
  return {r.err.message(), r.err ? duration{-1} : line.wait};
}

const std::pair<const char*, waitParser> waitParsers[] = {
    {"status", [](const words& w) { auto r = parseStatus(w); return waitOf(r, r.value.line); }},
    {"set", [](const words& w) { auto r = parseSet(w); return waitOf(r, r.value.line); }},
    {"set-temporary",
     [](const words& w) { auto r = parseTemporary(w); return waitOf(r, r.value.write.line); }},
    {"sequence", [](const words& w) { auto r = parseSequence(w); return waitOf(r, r.value.line); }},
    {"probe", [](const words& w) { auto r = parseProbe(w); return waitOf(r, r.value.line); }},
    {"scan", [](const words& w) { auto r = parseScan(w); return waitOf(r, r.value.line); }},
};

TEST(Wait, EveryCommandThatOpensTheLineTakesItWithinItsBounds) {
  // One entry for each row of waitParsers, in the same order. This table has a sixth command,
  // scan, which like status and probe needs no words of its own.
  const words valid[] = {{},          {"-relay", "1", "-confirm"}, {"-relay", "1", "-confirm"},
                         {"-confirm"}, {},                         {}};
  struct row {
    words flag;
    std::string error;
    duration wait;
  };
  // Both ends are accepted, 0s and 10m, and one nanosecond beyond either is refused. The value
  // -1ns starts with a dash but is still taken as the value of -wait, since the refusal names the
  // bounds and not an unknown flag.
  const row rows[] = {
      {{}, "", 0s},
      {{"-wait", "0s"}, "", 0s},
      {{"-wait", "30s"}, "", 30s},
      {{"--wait=10m"}, "", 10min},
      {{"-wait", "10m0.000000001s"}, "-wait must be between 0s and 10m", duration{-1}},
      {{"-wait", "-1ns"}, "-wait must be between 0s and 10m", duration{-1}},
      {{"-wait", "1h"}, "-wait must be between 0s and 10m", duration{-1}},
  };
  size_t i = 0;
  for (const auto& [name, parse] : waitParsers) {
    const words& base = valid[i++];
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(name) + " " + testing::PrintToString(r.flag));
      words w = base;
      w.insert(w.end(), r.flag.begin(), r.flag.end());
      const waitParse got = parse(w);
      EXPECT_EQ(got.error, r.error);
      EXPECT_EQ(got.wait, r.wait);
    }
  }
}

}  // namespace
}  // namespace vandrik::commands

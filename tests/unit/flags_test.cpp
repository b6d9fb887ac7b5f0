#include "vandrik/options/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vandrik::options {
namespace {

using namespace std::chrono_literals;
using words = std::vector<std::string>;

// One flag of each kind, bound to fields of the fixture. It holds pointers
// to its own members, so it stays where it was made.
struct allKinds {
  std::string text;
  int64_t number = 0;
  uint64_t count = 0;
  bool on = false;
  duration wait{0};
  flagSet set{};

  allKinds() {
    addText(set, &text, "text", "default", "a text");
    addSigned(set, &number, "number", -7, "a signed integer");
    addUnsigned(set, &count, "count", 3, "an unsigned integer");
    addBool(set, &on, "on", false, "a boolean");
    addDuration(set, &wait, "wait", 750ms, "a duration");
  }
  allKinds(const allKinds&) = delete;
  allKinds& operator=(const allKinds&) = delete;
};

TEST(FlagSet, RegistrationWritesDefaultsAndKeepsOrder) {
  allKinds f;
  EXPECT_EQ(f.text, "default");
  EXPECT_EQ(f.number, -7);
  EXPECT_EQ(f.count, 3u);
  EXPECT_FALSE(f.on);
  EXPECT_EQ(f.wait, 750ms);

  struct want {
    std::string name;
    flagKind kind;
  };
  const std::vector<want> order = {{"text", flagKind::text},
                                   {"number", flagKind::signedInt},
                                   {"count", flagKind::unsignedInt},
                                   {"on", flagKind::boolean},
                                   {"wait", flagKind::duration}};
  ASSERT_EQ(f.set.flags.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i].name);
    EXPECT_EQ(f.set.flags[i].name, order[i].name);
    EXPECT_EQ(kindOf(f.set.flags[i]), order[i].kind);
  }
  EXPECT_EQ(findFlag(f.set, "count"), &f.set.flags[2]);
  EXPECT_EQ(findFlag(f.set, "-count"), nullptr);
  EXPECT_EQ(findFlag(f.set, "Count"), nullptr);
}

// What a successful parse leaves in the fields and in args.
struct parsedRow {
  words input;
  std::string text;
  int64_t number;
  uint64_t count;
  bool on;
  duration wait;
  words args;
};

TEST(Parse, FillsFieldsAndArgs) {
  const std::vector<parsedRow> rows = {
      {{}, "default", -7, 3, false, 750ms, {}},
      // One or two dashes; "=" or the next word.
      {{"-text", "x"}, "x", -7, 3, false, 750ms, {}},
      {{"--text", "x"}, "x", -7, 3, false, 750ms, {}},
      {{"-text=x"}, "x", -7, 3, false, 750ms, {}},
      {{"--text=x"}, "x", -7, 3, false, 750ms, {}},
      // The value is all after the first "=", possibly empty.
      {{"-text=a=b"}, "a=b", -7, 3, false, 750ms, {}},
      {{"-text="}, "", -7, 3, false, 750ms, {}},
      {{"-text", ""}, "", -7, 3, false, 750ms, {}},
      // The next word is taken whatever it looks like.
      {{"-text", "-number"}, "-number", -7, 3, false, 750ms, {}},
      {{"-text", "--"}, "--", -7, 3, false, 750ms, {}},
      {{"-number", "-9600"}, "default", -9600, 3, false, 750ms, {}},
      // Every kind of value.
      {{"-number", "0x10", "-count=0b11", "-wait", "1m30s"}, "default", 16, 3, false, 90s, {}},
      // The last of repeated values counts.
      {{"-number", "9600", "-number", "19200"}, "default", 19200, 3, false, 750ms, {}},
      {{"-on", "-on=false"}, "default", -7, 3, false, 750ms, {}},
      {{"-on=0", "-on"}, "default", -7, 3, true, 750ms, {}},
      // Booleans: bare is true and takes no word; "=" takes any boolean word.
      {{"-on"}, "default", -7, 3, true, 750ms, {}},
      {{"--on"}, "default", -7, 3, true, 750ms, {}},
      {{"-on=T"}, "default", -7, 3, true, 750ms, {}},
      {{"-on", "false"}, "default", -7, 3, true, 750ms, {"false"}},
      {{"-on", "false", "-count", "1"}, "default", -7, 3, true, 750ms, {"false", "-count", "1"}},
      // Positional words end the flags; "--" is dropped, "-" is kept.
      {{"extra"}, "default", -7, 3, false, 750ms, {"extra"}},
      {{"extra", "-text", "x"}, "default", -7, 3, false, 750ms, {"extra", "-text", "x"}},
      {{"--", "-text", "x"}, "default", -7, 3, false, 750ms, {"-text", "x"}},
      {{"-text", "x", "--"}, "x", -7, 3, false, 750ms, {}},
      {{"--", "--"}, "default", -7, 3, false, 750ms, {"--"}},
      {{"-"}, "default", -7, 3, false, 750ms, {"-"}},
      {{"-", "-text", "x"}, "default", -7, 3, false, 750ms, {"-", "-text", "x"}},
      {{""}, "default", -7, 3, false, 750ms, {""}},
      {{"-count", "2", "a", "b"}, "default", -7, 2, false, 750ms, {"a", "b"}},
  };
  for (const parsedRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    allKinds f;
    const error err = parse(f.set, row.input);
    EXPECT_EQ(err.message(), "");
    EXPECT_EQ(f.text, row.text);
    EXPECT_EQ(f.number, row.number);
    EXPECT_EQ(f.count, row.count);
    EXPECT_EQ(f.on, row.on);
    EXPECT_EQ(f.wait, row.wait);
    EXPECT_EQ(f.set.args, row.args);
  }
}

struct failureRow {
  words input;
  std::string message;
};

TEST(Parse, Failures) {
  const std::vector<failureRow> rows = {
      // Malformed flag words.
      {{"---text"}, "bad flag syntax: ---text"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      // Help, however it is asked for, even with a value.
      {{"-h"}, "flag: help requested"},
      {{"--h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help=1"}, "flag: help requested"},
      {{"--h="}, "flag: help requested"},
      // Unknown names: one dash, no value; names are case-sensitive.
      {{"-prot", "x"}, "flag provided but not defined: -prot"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Text", "x"}, "flag provided but not defined: -Text"},
      {{"-HELP"}, "flag provided but not defined: -HELP"},
      // A name that is not all printable is quoted, its dash inside the
      // quotes; a printable one stands as given, quote and backslash too.
      {{"-z\x1b]0;x\a"}, R"(flag provided but not defined: "-z\x1b]0;x\a")"},
      {{"--x\r=\x1b"}, R"(flag provided but not defined: "-x\r")"},
      {{"-\xe2\x82"}, R"(flag provided but not defined: "-\xe2\x82")"},
      {{"-\u00a0"}, R"(flag provided but not defined: "-\u00a0")"},
      {{"-r\u00e9l\u00e9"}, "flag provided but not defined: -r\u00e9l\u00e9"},
      {{"-a\"b\\c"}, "flag provided but not defined: -a\"b\\c"},
      {{"---\x1b[2J"}, R"(bad flag syntax: "---\x1b[2J")"},
      // A non-boolean flag at the end, without "=".
      {{"-text"}, "flag needs an argument: -text"},
      {{"--number"}, "flag needs an argument: -number"},
      {{"-on", "-wait"}, "flag needs an argument: -wait"},
      // Rejected values, with the reason of their kind.
      {{"-number", "09600"}, "invalid value \"09600\" for flag -number: parse error"},
      {{"-number", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {{"-number="}, "invalid value \"\" for flag -number: parse error"},
      {{"-count", "-1"}, "invalid value \"-1\" for flag -count: parse error"},
      {{"-count=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -count: value out of range"},
      {{"--wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-wait", "9223372036854775808ns"},
       "invalid value \"9223372036854775808ns\" for flag -wait: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"--on="}, "invalid boolean value \"\" for -on: parse error"},
      // Values appear quoted with escapes.
      {{"-number", "1\"2"}, "invalid value \"1\\\"2\" for flag -number: parse error"},
      {{"-wait", "1\ts"}, "invalid value \"1\\ts\" for flag -wait: parse error"},
      {{"-count", "\xff"}, "invalid value \"\\xff\" for flag -count: parse error"},
      {{"-on=\u00b5"}, "invalid boolean value \"\u00b5\" for -on: parse error"},
      // The first failure ends the parse.
      {{"-prot", "-h"}, "flag provided but not defined: -prot"},
      {{"-h", "-prot"}, "flag: help requested"},
      {{"-number", "x", "-prot"}, "invalid value \"x\" for flag -number: parse error"},
      {{"-text", "x", "---", "-h"}, "bad flag syntax: ---"},
  };
  for (const failureRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    allKinds f;
    const error err = parse(f.set, row.input);
    EXPECT_EQ(err.message(), row.message);
    EXPECT_FALSE(unwrap(err)) << "parser errors are plain";
    // Help is one value, told apart by identity: the message alone proves nothing.
    EXPECT_EQ(is(err, helpRequested()), row.message == "flag: help requested");
    EXPECT_TRUE(f.set.args.empty());
  }
}

TEST(Parse, FailureAfterPositionalWordsIsNoFailure) {
  // Flags after the first positional word are not examined at all.
  allKinds f;
  EXPECT_FALSE(parse(f.set, {"extra", "-h", "---", "-prot"}));
  EXPECT_EQ(f.set.args, (words{"extra", "-h", "---", "-prot"}));
}

TEST(Parse, RejectedValueLeavesTheFieldAlone) {
  allKinds f;
  EXPECT_TRUE(parse(f.set, {"-number", "5", "-number", "x"}));
  EXPECT_EQ(f.number, 5);
}

TEST(Parse, EachParseStartsWithFreshArgs) {
  allKinds f;
  ASSERT_FALSE(parse(f.set, {"a", "b"}));
  ASSERT_EQ(f.set.args, (words{"a", "b"}));
  ASSERT_FALSE(parse(f.set, {"-on"}));
  EXPECT_TRUE(f.set.args.empty());
}

TEST(Parse, GivenNamesTheFlagsThatWereStored) {
  struct row {
    words input;
    words given;
  };
  const std::vector<row> rows = {
      {{}, {}},
      {{"-text", "x"}, {"text"}},
      // A value equal to the default is still given, and so is a false boolean.
      {{"-count", "3"}, {"count"}},
      {{"-on=false"}, {"on"}},
      {{"--on"}, {"on"}},
      // Once each, in the order first stored.
      {{"-wait", "1s", "-text=a", "-wait", "2s", "-on"}, {"wait", "text", "on"}},
      // Words after the flags are not flags.
      {{"-number", "5", "extra", "-text", "x"}, {"number"}},
      {{"--", "-text", "x"}, {}},
      // The failed flag is not given; those before it are.
      {{"-text", "x", "-number", "x"}, {"text"}},
      {{"-on", "-on=maybe"}, {"on"}},
      {{"-count", "1", "-prot"}, {"count"}},
      {{"-h"}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.input));
    allKinds f;
    (void)parse(f.set, r.input);
    EXPECT_EQ(f.set.given, r.given);
  }

  // Each parse starts afresh.
  allKinds f;
  ASSERT_FALSE(parse(f.set, {"-text", "x"}));
  ASSERT_FALSE(parse(f.set, {"-on"}));
  EXPECT_EQ(f.set.given, words{"on"});
}

// A set that refuses repeats fails on a flag's second mention, however
// each is written and before the second value is looked at; a set without
// it is the one above, where the last value counts.
TEST(Parse, RefuseRepeatsFailsOnTheSecondMention) {
  const std::vector<failureRow> refused = {
      {{"-text", "a", "-text", "b"}, "flag provided twice: -text"},
      {{"-text=a", "--text=b"}, "flag provided twice: -text"},
      {{"--number", "1", "-number=1"}, "flag provided twice: -number"},
      {{"-on", "-on=false"}, "flag provided twice: -on"},
      {{"-on=false", "--on"}, "flag provided twice: -on"},
      // Other flags between the two; the repeat before its missing or bad value.
      {{"-count", "1", "-wait", "1s", "-text", "x", "-count"}, "flag provided twice: -count"},
      {{"-wait", "1s", "-wait", "x"}, "flag provided twice: -wait"},
      // A failure before the repeat is the one told.
      {{"-number", "x", "-number", "1"}, "invalid value \"x\" for flag -number: parse error"},
      {{"-text", "a", "-prot", "-text", "b"}, "flag provided but not defined: -prot"},
  };
  for (const failureRow& row : refused) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    allKinds f;
    f.set.refuseRepeats = true;
    const error err = parse(f.set, row.input);
    EXPECT_EQ(err.message(), row.message);
    EXPECT_FALSE(unwrap(err)) << "parser errors are plain";
    EXPECT_TRUE(f.set.args.empty());
  }

  // The first value stays; the refused flag was given once.
  allKinds once;
  once.set.refuseRepeats = true;
  ASSERT_TRUE(parse(once.set, {"-text", "a", "-on", "-text", "b"}));
  EXPECT_EQ(once.text, "a");
  EXPECT_EQ(once.set.given, (words{"text", "on"}));

  // Words after the flags are not flags, and each parse starts afresh.
  allKinds after;
  after.set.refuseRepeats = true;
  ASSERT_FALSE(parse(after.set, {"-text", "a", "--", "-text", "b"}));
  EXPECT_EQ(after.text, "a");
  EXPECT_EQ(after.set.args, (words{"-text", "b"}));
  ASSERT_FALSE(parse(after.set, {"-text", "b", "x", "-text", "c"}));
  EXPECT_EQ(after.text, "b");
  EXPECT_EQ(after.set.args, (words{"x", "-text", "c"}));

  // Off by default: the last value counts.
  allKinds plain;
  ASSERT_FALSE(parse(plain.set, {"-text", "a", "-text", "b"}));
  EXPECT_EQ(plain.text, "b");
}

TEST(UnexpectedArguments, NoneWhenNothingIsLeft) {
  flagSet set{};
  EXPECT_FALSE(unexpectedArguments(set));
  set.args = {"a", "", "b"};
  EXPECT_EQ(unexpectedArguments(set).message(), "unexpected arguments: [a  b]");
}

TEST(UnexpectedArguments, AWordThatIsNotAllPrintableIsQuoted) {
  const std::pair<words, std::string> rows[] = {
      {{"x\x1b[2J\r"}, R"(unexpected arguments: ["x\x1b[2J\r"])"},
      {{"ok", "\xff", "a\tb", "\x7f"}, R"(unexpected arguments: [ok "\xff" "a\tb" "\x7f"])"},
      {{"\"c\"", "d\\", "\u00b5s", "-port", "x y"},
       "unexpected arguments: [\"c\" d\\ \u00b5s -port x y]"},
  };
  for (const auto& [args, message] : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    flagSet set{};
    set.args = args;
    EXPECT_EQ(unexpectedArguments(set).message(), message);
  }
}

TEST(Parse, RegisteredHelpIsAnOrdinaryFlag) {
  // Only unregistered h and help ask for help; the program registers neither.
  bool help = false;
  flagSet set{};
  addBool(set, &help, "help", false, "");
  EXPECT_FALSE(parse(set, {"-help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(parse(set, {"-h"}).message(), "flag: help requested");
}

}  // namespace
}  // namespace vandrik::options

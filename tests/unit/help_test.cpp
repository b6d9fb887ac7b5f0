// The -help listing a program makes from its flag set.
#include "vandrik/options/help.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrik::options {
namespace {

using namespace std::chrono_literals;

// Where the help of every entry starts: column 25.
const std::string indent(24, ' ');

// Entries come out in the order they were added, not sorted, and the help entry closes the list. A
// word in backquotes inside the help text replaces the kind's own value word and loses its quotes,
// so `PATH` stands where TEXT would. A default is shown only when it is not empty, zero or false:
// -7 and true appear, while 0, 0s and "" do not. Booleans show no value word.
TEST(HelpText, EveryKindWithItsValueWordAndDefault) {
  std::string link, name;
  int64_t number = 0;
  uint64_t count = 0;
  bool on = false, yes = false;
  duration wait{0}, none{0};
  flagSet set{};
  addText(set, &link, "link", "", "publish the device as `PATH` (required)");
  addText(set, &name, "name", "x", "a text");
  addSigned(set, &number, "number", -7, "a signed integer");
  addUnsigned(set, &count, "count", 0, "an unsigned integer");
  addBool(set, &on, "on", false, "a boolean");
  addBool(set, &yes, "yes", true, "a boolean that is set");
  addDuration(set, &wait, "wait", 1500ms, "a `PAUSE`");
  addDuration(set, &none, "none", 0s, "a duration");
  EXPECT_EQ(helpText(set),
            "  -link PATH            publish the device as PATH (required)\n"
            "  -name TEXT            a text (default x)\n"
            "  -number N             a signed integer (default -7)\n"
            "  -count N              an unsigned integer\n"
            "  -on                   a boolean\n"
            "  -yes                  a boolean that is set (default true)\n"
            "  -wait PAUSE           a PAUSE (default 1.5s)\n"
            "  -none DUR             a duration\n"
            "  -h, -help             print this text\n");
}

// The width counts the indent: 24 spaces plus ten times "word " (50) plus "wordy" (5) make 79.
TEST(HelpText, LongHelpWrapsBeforeColumnEightyAndALongHeadStandsAlone) {
  std::string a, b, c;
  flagSet set{};
  // Ten words and "wordy" fill the line to column 79 exactly; "x" wraps.
  addText(set, &a, "wrap", "", "word word word word word word word word word word wordy x");
  // One more character would reach column 80: "wordys" wraps.
  addText(set, &c, "full", "", "word word word word word word word word word word wordys");
  // With its value word this head takes 31 characters, past the 24 where help starts, so the help
  // moves to a line of its own at the usual indent.
  addText(set, &b, "a-flag-named-at-length", "", "its `VALUE` (a head of 24 columns)");
  EXPECT_EQ(helpText(set),
            "  -wrap TEXT            word word word word word word word word word word wordy\n" +
                indent + "x\n" +
                "  -full TEXT            word word word word word word word word word word\n" +
                indent + "wordys\n" +
                "  -a-flag-named-at-length VALUE\n" + indent + "its VALUE (a head of 24 columns)\n" +
                "  -h, -help             print this text\n");
}

// The -h, -help entry comes from helpText itself; no flag has to be added for it.
TEST(HelpText, AnEmptySetListsOnlyHelp) {
  const flagSet set{};
  EXPECT_EQ(helpText(set), "  -h, -help             print this text\n");
}

}  // namespace
}  // namespace vandrik::options

// The bash completion, in a real bash: the script is sourced in
// `bash --norc`, the completion function it registers for vandrik is called
// with COMP_WORDS and COMP_CWORD as bash sets them, and COMPREPLY is
// compared, sorted, with what a technician should be offered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace vandrik {
namespace {

using testing::processResult;

const std::string script = std::string(VANDRIK_SOURCE_DIR) + "/packaging/bash-completion/vandrik";

// Sources the script, checks what it registered, optionally points the
// device search at fake devices, completes the last word and prints the
// offers one a line.
const std::string driver = R"(
source "$0" || exit 3
registered=$(complete -p vandrik) || exit 4
[[ $registered == *" -F "* ]] || exit 5
function=${registered##* -F }
function=${function%% *}
devices=$1
shift
[[ -n $devices ]] && _vandrik_serial_prefixes=("$devices/ttyUSB" "$devices/ttyACM" "$devices/ttyS")
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" vandrik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

// A scratch directory standing in for /dev, removed with its owner.
struct fakeDevices {
  std::string path;
  fakeDevices() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandrik-completion-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path = pattern;
    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS10", "relay-link"}) {
      std::ofstream(std::filesystem::path(path) / name).put('\n');
    }
  }
  fakeDevices(const fakeDevices&) = delete;
  fakeDevices& operator=(const fakeDevices&) = delete;
  ~fakeDevices() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The offers for the words typed so far, the last one being completed;
// `devices` replaces /dev when not empty.
std::vector<std::string> complete(const std::vector<std::string>& words,
                                  const std::string& devices = "") {
  std::vector<std::string> args = {"--norc", "--noprofile", "-c", driver, script, devices};
  args.insert(args.end(), words.begin(), words.end());
  const processResult r = testing::runProgram("/bin/bash", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << ::testing::PrintToString(words);
  return sortedLines(r.out);
}

using offers = std::vector<std::string>;

TEST(Completion, CommandsAndTheFlagsOfEachCommand) {
  struct row {
    std::vector<std::string> words;
    offers expected;
  };
  const offers common = {"-address", "-baud", "-port", "-timeout"};
  auto with = [&](offers more) {
    more.insert(more.end(), common.begin(), common.end());
    std::sort(more.begin(), more.end());
    return more;
  };
  const row rows[] = {
      {{"vandrik", ""}, {"probe", "sequence", "set", "set-temporary", "status", "version"}},
      {{"vandrik", "se"}, {"sequence", "set", "set-temporary"}},
      {{"vandrik", "set-"}, {"set-temporary"}},
      {{"vandrik", "x"}, {}},
      {{"vandrik", "status", ""}, common},
      {{"vandrik", "status", "-"}, common},
      {{"vandrik", "set", "-"}, with({"-confirm", "-on", "-relay"})},
      {{"vandrik", "set-temporary", "-"}, with({"-confirm", "-on", "-relay", "-restore-after"})},
      {{"vandrik", "sequence", "-"}, with({"-confirm", "-cycles", "-step-delay"})},
      {{"vandrik", "probe", "-"}, {"-address", "-port", "-timeout"}},
      {{"vandrik", "version", ""}, {}},
      {{"vandrik", "version", "-"}, {}},
      {{"vandrik", "bogus", "-"}, {}},
      // Two dashes are kept, and a prefix narrows.
      {{"vandrik", "probe", "--"}, {"--address", "--port", "--timeout"}},
      {{"vandrik", "set-temporary", "-re"}, {"-relay", "-restore-after"}},
      {{"vandrik", "sequence", "--c"}, {"--confirm", "--cycles"}},
      // A flag already given is not offered again, in whatever form it was.
      {{"vandrik", "set", "-relay", "2", "-on", "-"}, with({"-confirm"})},
      {{"vandrik", "set", "--relay=2", "-port", "/dev/ttyUSB0", "-c"}, {"-confirm"}},
      {{"vandrik", "probe", "-timeout", "100ms", "--address", "3", "-"}, {"-port"}},
      // After a boolean flag comes another flag, not a value.
      {{"vandrik", "set", "-on", ""}, with({"-confirm", "-relay"})},
      // Values: relays, rates; numbers and durations get nothing.
      {{"vandrik", "set", "-relay", ""}, {"1", "2", "3", "4"}},
      {{"vandrik", "set-temporary", "--relay", "3"}, {"3"}},
      {{"vandrik", "set", "-relay", "=", ""}, {"1", "2", "3", "4"}},
      {{"vandrik", "set", "-relay", "="}, {"1", "2", "3", "4"}},
      {{"vandrik", "status", "-baud", ""},
       {"115200", "1200", "19200", "2400", "38400", "4800", "57600", "9600"}},
      {{"vandrik", "status", "-baud", "1"}, {"115200", "1200", "19200"}},
      {{"vandrik", "status", "-address", ""}, {}},
      {{"vandrik", "set", "-timeout", ""}, {}},
      {{"vandrik", "sequence", "-cycles", ""}, {}},
      {{"vandrik", "sequence", "-step-delay", ""}, {}},
      {{"vandrik", "set-temporary", "-restore-after", ""}, {}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(complete(r.words), r.expected) << ::testing::PrintToString(r.words);
  }
}

TEST(Completion, PortOffersSerialDevicesThenFileNames) {
  const fakeDevices dev;
  ASSERT_FALSE(dev.path.empty());
  const std::string d = dev.path;
  struct row {
    std::vector<std::string> words;
    offers expected;
  };
  const row rows[] = {
      {{"vandrik", "status", "-port", ""},
       {d + "/ttyACM0", d + "/ttyS0", d + "/ttyS10", d + "/ttyUSB0", d + "/ttyUSB1"}},
      {{"vandrik", "probe", "--port", d + "/ttyU"}, {d + "/ttyUSB0", d + "/ttyUSB1"}},
      {{"vandrik", "set", "-port", d + "/ttyS1"}, {d + "/ttyS10"}},
      {{"vandrik", "status", "-port", "=", d + "/ttyA"}, {d + "/ttyACM0"}},
      // Not a serial device by name: any path, such as a simulator's link.
      {{"vandrik", "status", "-port", d + "/rel"}, {d + "/relay-link"}},
      {{"vandrik", "status", "-port", d + "/nothing"}, {}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(complete(r.words, d), r.expected) << ::testing::PrintToString(r.words);
  }
}

TEST(Completion, PortLooksForTheRealSerialDevices) {
  // Whatever this machine has: the offers are exactly its /dev/ttyS*,
  // /dev/ttyUSB* and /dev/ttyACM* entries that match.
  offers expected;
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    const std::string name = entry.path().filename().string();
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
      if (name.rfind(prefix, 0) == 0) expected.push_back(entry.path().string());
    }
  }
  std::sort(expected.begin(), expected.end());
  const offers got = complete({"vandrik", "status", "-port", "/dev/tty"});
  if (expected.empty()) {
    // No serial device at all: then /dev/tty... are just file names.
    EXPECT_NE(std::find(got.begin(), got.end(), "/dev/tty"), got.end());
  } else {
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace vandrik

// The bash completions, in a real bash: a program's script is sourced in
// `bash --norc`, the completion function it registers for the program is
// called with COMP_WORDS and COMP_CWORD as bash sets them, and COMPREPLY is
// compared, sorted, with what a technician should be offered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace vandrik {
namespace {

using support::processResult;

// The completion script of a program, as installed under its name.
std::string scriptOf(const std::string& program) {
  return std::string(VANDRIK_SOURCE_DIR) + "/packaging/bash-completion/" + program;
}

// Sources the script, checks what it registered for the program (the first
// word), optionally moves the device search from /dev into a directory of
// fake devices (in every list of device prefixes the script keeps),
// completes the last word and prints the offers one a line.
const std::string driver = R"(
source "$0" || exit 3
registered=$(complete -p "$2") || exit 4
[[ $registered == *" -F "* ]] || exit 5
function=${registered##* -F }
function=${function%% *}
devices=$1
shift
if [[ -n $devices ]]; then
  for name in $(compgen -A variable | grep '_serial_prefixes$'); do
    declare -n prefixes=$name
    prefixes=("${prefixes[@]/#\/dev\//$devices/}")
    unset -n prefixes
  done
fi
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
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
    std::filesystem::create_directories(std::filesystem::path(path) / "serial/by-id");
    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS10", "relay-link",
                             "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                             "serial/by-id/usb-1a86_USB_Serial-if00-port0"}) {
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

// The offers for the words typed so far, the first one naming the program
// and the last one being completed; `devices` replaces /dev when not empty.
std::vector<std::string> complete(const std::vector<std::string>& words,
                                  const std::string& devices = "") {
  std::vector<std::string> args = {"--norc", "--noprofile", "-c", driver, scriptOf(words.at(0)),
                                   devices};
  args.insert(args.end(), words.begin(), words.end());
  const processResult r = support::runProgram("/bin/bash", args);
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
  // -json, -trace and -wait every command but version takes too.
  const offers common = {"-address", "-baud", "-echo", "-json", "-port", "-rs485", "-timeout",
                         "-trace", "-wait"};
  auto with = [&](offers more) {
    more.insert(more.end(), common.begin(), common.end());
    std::sort(more.begin(), more.end());
    return more;
  };
  const row rows[] = {
      {{"vandrik", ""}, {"probe", "scan", "sequence", "set", "set-temporary", "status", "version"}},
      {{"vandrik", "se"}, {"sequence", "set", "set-temporary"}},
      {{"vandrik", "set-"}, {"set-temporary"}},
      {{"vandrik", "x"}, {}},
      {{"vandrik", "status", ""}, common},
      {{"vandrik", "status", "-"}, common},
      {{"vandrik", "set", "-"}, with({"-confirm", "-on", "-relay"})},
      {{"vandrik", "set-temporary", "-"}, with({"-confirm", "-on", "-relay", "-restore-after"})},
      {{"vandrik", "sequence", "-"}, with({"-confirm", "-cycles", "-step-delay"})},
      {{"vandrik", "probe", "-"},
       {"-address", "-echo", "-json", "-port", "-rs485", "-timeout", "-trace", "-wait"}},
      {{"vandrik", "scan", "-"},
       {"-addresses", "-baud", "-echo", "-json", "-port", "-rs485", "-timeout", "-trace", "-wait"}},
      {{"vandrik", "scan", "-addresses", ""}, {}},
      {{"vandrik", "scan", "-port", "tcp", ":", "//h", "-"},
       {"-addresses", "-json", "-timeout", "-trace", "-wait"}},
      {{"vandrik", "version", ""}, {}},
      {{"vandrik", "version", "-"}, {}},
      {{"vandrik", "bogus", "-"}, {}},
      // Two dashes are kept, and a prefix narrows.
      {{"vandrik", "probe", "--"},
       {"--address", "--echo", "--json", "--port", "--rs485", "--timeout", "--trace", "--wait"}},
      {{"vandrik", "status", "-tr"}, {"-trace"}},
      {{"vandrik", "sequence", "--t"}, {"--timeout", "--trace"}},
      {{"vandrik", "set-temporary", "-re"}, {"-relay", "-restore-after"}},
      {{"vandrik", "sequence", "--c"}, {"--confirm", "--cycles"}},
      // A flag already given is not offered again, in whatever form it was.
      {{"vandrik", "set", "-relay", "2", "-on", "-"}, with({"-confirm"})},
      {{"vandrik", "set", "--relay=2", "-port", "/dev/ttyUSB0", "-c"}, {"-confirm"}},
      {{"vandrik", "probe", "-timeout", "100ms", "--address", "3", "-"},
       {"-echo", "-json", "-port", "-rs485", "-trace", "-wait"}},
      {{"vandrik", "probe", "-trace", "-timeout", "100ms", "--address", "3", "-echo", "-"},
       {"-json", "-port", "-rs485", "-wait"}},
      {{"vandrik", "status", "-wait", "30s", "-"},
       {"-address", "-baud", "-echo", "-json", "-port", "-rs485", "-timeout", "-trace"}},
      {{"vandrik", "set", "--w"}, {"--wait"}},
      {{"vandrik", "status", "-j"}, {"-json"}},
      {{"vandrik", "status", "--json", "-"},
       {"-address", "-baud", "-echo", "-port", "-rs485", "-timeout", "-trace", "-wait"}},
      {{"vandrik", "status", "--trace=false", "-t"}, {"-timeout"}},
      // After a boolean flag comes another flag, not a value.
      {{"vandrik", "set", "-on", ""}, with({"-confirm", "-relay"})},
      {{"vandrik", "status", "-trace", ""},
       {"-address", "-baud", "-echo", "-json", "-port", "-rs485", "-timeout", "-wait"}},
      {{"vandrik", "status", "-echo", "-rs485=kernel", "-trace", ""},
       {"-address", "-baud", "-json", "-port", "-timeout", "-wait"}},
      // Values: relays, rates; numbers and durations get nothing.
      {{"vandrik", "set", "-relay", ""}, {"1", "2", "3", "4"}},
      {{"vandrik", "set-temporary", "--relay", "3"}, {"3"}},
      {{"vandrik", "set", "-relay", "=", ""}, {"1", "2", "3", "4"}},
      {{"vandrik", "set", "-relay", "="}, {"1", "2", "3", "4"}},
      {{"vandrik", "status", "-baud", ""},
       {"115200", "1200", "19200", "2400", "38400", "4800", "57600", "9600"}},
      {{"vandrik", "status", "-baud", "1"}, {"115200", "1200", "19200"}},
      {{"vandrik", "status", "-address", ""}, {}},
      {{"vandrik", "probe", "-rs485", ""}, {"kernel", "off", "rts", "rts-inverted"}},
      {{"vandrik", "sequence", "--rs485", "=", "rts"}, {"rts", "rts-inverted"}},
      {{"vandrik", "set", "-rs485", "k"}, {"kernel"}},
      {{"vandrik", "set", "-timeout", ""}, {}},
      {{"vandrik", "sequence", "-wait", ""}, {}},
      {{"vandrik", "sequence", "-cycles", ""}, {}},
      {{"vandrik", "sequence", "-step-delay", ""}, {}},
      {{"vandrik", "set-temporary", "-restore-after", ""}, {}},
      // A network port: its schemes, and no serial-only flag after it
      // (bash splits "tcp://h:502" at each colon).
      {{"vandrik", "status", "-port", "tc"}, {"tcp://"}},
      {{"vandrik", "probe", "-port", "rtu"}, {"rtu+tcp://"}},
      {{"vandrik", "status", "-port", "tcp", ":", "//127.0.0.1", "-"},
       {"-address", "-json", "-timeout", "-trace", "-wait"}},
      {{"vandrik", "set", "-port", "rtu+tcp", ":", "//h", ":", "4001", "-"},
       {"-address", "-confirm", "-echo", "-json", "-on", "-relay", "-timeout", "-trace", "-wait"}},
      {{"vandrik", "probe", "--port", "=", "tcp", ":", "//h", "-"},
       {"-address", "-json", "-timeout", "-trace", "-wait"}},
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
  const std::string ftdi = d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const std::string ch340 = d + "/serial/by-id/usb-1a86_USB_Serial-if00-port0";
  const row rows[] = {
      {{"vandrik", "status", "-port", ""},
       {d + "/serial/by-id/usb-1a86_USB_Serial-if00-port0",
        d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", d + "/ttyACM0",
        d + "/ttyS0", d + "/ttyS10", d + "/ttyUSB0", d + "/ttyUSB1"}},
      // The names that survive replugging, by their path or a part of it.
      {{"vandrik", "status", "-port", d + "/serial/"}, {ch340, ftdi}},
      {{"vandrik", "set", "-port", d + "/serial/by-id/usb-F"}, {ftdi}},
      {{"vandrik", "probe", "-port", "=", d + "/serial/by-id/usb-1"}, {ch340}},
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

  // And its adapters by id, when udev has named any.
  offers byId;
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", absent)) {
    if (std::filesystem::exists(entry.path())) byId.push_back(entry.path().string());
  }
  std::sort(byId.begin(), byId.end());
  EXPECT_EQ(complete({"vandrik", "status", "-port", "/dev/serial/by-id/"}), byId);
}

// The flags of a program's -help listing, each with whether it takes a
// value: an entry's head is "-name VALUE", "-name" for a boolean, or
// "-h, -help".
struct simFlag {
  std::string name;
  bool takesValue = false;
};

std::string simulatorHelpText() {
  const processResult r = support::runProgram(support::simulatorBinary(), {"-help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::vector<simFlag> listedFlags(const std::string& help) {
  std::vector<simFlag> flags;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    std::string head = line.substr(2, line.find("  ", 2) - 2);
    if (const size_t comma = head.rfind(", "); comma != std::string::npos) {
      head.erase(0, comma + 2);
    }
    const size_t space = head.find(' ');
    flags.push_back({head.substr(0, space), space != std::string::npos});
  }
  return flags;
}

// The fault names the help lists after "NAME is one of".
offers simulatorFaults(const std::string& help) {
  static const std::regex whitespace(R"(\s+)");
  static const std::regex list(R"(NAME is one of ((?:[a-z-]+, )*[a-z-]+))");
  const std::string text = std::regex_replace(help, whitespace, " ");
  std::smatch m;
  if (!std::regex_search(text, m, list)) return {};
  offers names;
  std::istringstream in(m[1].str());
  for (std::string name; std::getline(in, name, ',');) {
    names.push_back(name.substr(name.find_first_not_of(' ')));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The flags of a listing, less those named, with the given dashes.
offers flagsBut(const std::vector<simFlag>& flags, const std::vector<std::string>& given,
                const std::string& dash) {
  offers out;
  for (const simFlag& f : flags) {
    if (std::find(given.begin(), given.end(), f.name) == given.end()) {
      out.push_back(dash + f.name.substr(1));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Completion, SimulatorOffersTheFlagsOfItsHelp) {
  const std::vector<simFlag> flags = listedFlags(simulatorHelpText());
  ASSERT_GT(flags.size(), 10u);
  auto allBut = [&](const std::vector<std::string>& given, const std::string& dash = "-") {
    return flagsBut(flags, given, dash);
  };
  EXPECT_EQ(complete({"vandrik-sim", ""}), allBut({}));
  EXPECT_EQ(complete({"vandrik-sim", "--"}), allBut({}, "--"));
  // A flag already given is not offered again, in whatever form it was.
  EXPECT_EQ(complete({"vandrik-sim", "-link", "/tmp/relay", "--baud=9600", "-diustou", "-"}),
            allBut({"-link", "-baud", "-diustou"}));

  // Values with offers of their own, and file names, are in the next test.
  const std::vector<std::string> offering = {"-link",  "-transcript",   "-framing",   "-baud",
                                             "-fault", "-stuck-relays", "-drift-relay"};
  for (const simFlag& f : flags) {
    if (!f.takesValue) {
      // After a boolean comes another flag.
      EXPECT_EQ(complete({"vandrik-sim", f.name, ""}), allBut({f.name})) << f.name;
    } else if (std::find(offering.begin(), offering.end(), f.name) == offering.end()) {
      // A number, a duration or bytes: nothing, and never a flag in its place.
      EXPECT_EQ(complete({"vandrik-sim", f.name, ""}), offers{}) << f.name;
    }
  }
}

TEST(Completion, SimulatorValues) {
  const offers faults = simulatorFaults(simulatorHelpText());
  ASSERT_GT(faults.size(), 10u);
  auto after = [](const std::string& head, const offers& items) {
    offers out;
    for (const std::string& item : items) out.push_back(head + item);
    return out;
  };
  const fakeDevices dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string d = dir.path;
  struct row {
    std::vector<std::string> words;
    offers expected;
  };
  const row rows[] = {
      // Paths: where to publish the device, where to write the transcript.
      {{"vandrik-sim", "-link", d + "/rel"}, {d + "/relay-link"}},
      {{"vandrik-sim", "-transcript", "=", d + "/ttyU"}, {d + "/ttyUSB0", d + "/ttyUSB1"}},
      {{"vandrik-sim", "-baud", "1"}, {"115200", "1200", "19200"}},
      {{"vandrik-sim", "-framing", ""}, {"mbap", "rtu"}},
      {{"vandrik-sim", "--framing", "=", "m"}, {"mbap"}},
      {{"vandrik-sim", "-drift-relay", ""}, {"1", "2", "3", "4"}},
      {{"vandrik-sim", "-stuck-relays", ""}, {"1", "2", "3", "4"}},
      {{"vandrik-sim", "-stuck-relays", "1,"}, {"1,1", "1,2", "1,3", "1,4"}},
      // Fault names: those of the help, at the start of every rule.
      {{"vandrik-sim", "-fault", ""}, faults},
      {{"vandrik-sim", "-fault", "="}, faults},
      {{"vandrik-sim", "--fault", "=", "ch"}, {"chaos"}},
      {{"vandrik-sim", "-fault", "silent,"}, after("silent,", faults)},
      {{"vandrik-sim", "-fault", "silent,b"}, {"silent,bad-crc", "silent,bad-echo"}},
      // After NAME@ come request numbers, split off at ':' by bash.
      {{"vandrik-sim", "-fault", "silent@"}, {}},
      {{"vandrik-sim", "-fault", "silent@2", ":"}, {}},
      {{"vandrik-sim", "-fault", "silent@2", ":", "1"}, {}},
      {{"vandrik-sim", "-fault", "silent@2", ":", "1,cl"}, {"1,clear-only"}},
      {{"vandrik-sim", "-fault", "=", "silent@2", ":", "1,bad@3", ":", "2,h"}, {"2,hangup"}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(complete(r.words), r.expected) << ::testing::PrintToString(r.words);
  }
}

// The gateway's listing, run as built (through the emulator in a cross
// build).
std::string gatewayHelp() {
  std::vector<std::string> command = support::gatewayCommand();
  const std::string program = command.front();
  command.erase(command.begin());
  command.push_back("-help");
  const processResult r = support::runProgram(program, command);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(Completion, GatewayOffersTheFlagsOfItsHelp) {
  const std::vector<simFlag> flags = listedFlags(gatewayHelp());
  // A listing whose heads were not found would make the rest vacuous.
  ASSERT_GT(flags.size(), 10u);
  auto allBut = [&](const std::vector<std::string>& given, const std::string& dash = "-") {
    return flagsBut(flags, given, dash);
  };
  EXPECT_EQ(complete({"vandrik-gateway", ""}), allBut({}));
  EXPECT_EQ(complete({"vandrik-gateway", "-"}), allBut({}));
  EXPECT_EQ(complete({"vandrik-gateway", "--"}), allBut({}, "--"));
  EXPECT_EQ(complete({"vandrik-gateway", "-re"}), offers{"-read-only"});
  EXPECT_EQ(complete({"vandrik-gateway", "--ti"}), offers{"--timeout"});
  // A flag already given is not offered again, in whatever form it was.
  EXPECT_EQ(complete({"vandrik-gateway", "-port", "/dev/ttyUSB0", "--baud=19200", "-read-only",
                      "--units", "1-3", "-"}),
            allBut({"-port", "-baud", "-read-only", "-units"}));

  const std::vector<std::string> offering = {"-port", "-baud", "-rs485"};
  for (const simFlag& f : flags) {
    if (!f.takesValue) {
      // A boolean takes no value: another flag comes after it.
      EXPECT_EQ(complete({"vandrik-gateway", f.name, ""}), allBut({f.name})) << f.name;
      EXPECT_EQ(complete({"vandrik-gateway", "-port", "/dev/ttyS0", f.name, "-"}),
                allBut({"-port", f.name}))
          << f.name;
    } else if (std::find(offering.begin(), offering.end(), f.name) == offering.end()) {
      // An address, a number, a duration or a list: nothing, and never a
      // flag in its place.
      EXPECT_EQ(complete({"vandrik-gateway", f.name, ""}), offers{}) << f.name;
      EXPECT_EQ(complete({"vandrik-gateway", f.name, "=", ""}), offers{}) << f.name;
    }
  }
}

TEST(Completion, GatewayValues) {
  const fakeDevices dev;
  ASSERT_FALSE(dev.path.empty());
  const std::string d = dev.path;
  const std::string ftdi = d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const std::string ch340 = d + "/serial/by-id/usb-1a86_USB_Serial-if00-port0";
  const offers ttys = {d + "/ttyACM0", d + "/ttyS0", d + "/ttyS10", d + "/ttyUSB0",
                       d + "/ttyUSB1"};
  offers everyDevice = ttys;
  everyDevice.insert(everyDevice.end(), {ch340, ftdi});
  std::sort(everyDevice.begin(), everyDevice.end());
  struct row {
    std::vector<std::string> words;
    offers expected;
  };
  const row rows[] = {
      // Every terminal device, and the adapters by the names that survive
      // replugging.
      {{"vandrik-gateway", "-port", ""}, everyDevice},
      {{"vandrik-gateway", "-port", "="}, everyDevice},
      {{"vandrik-gateway", "-port", d + "/tty"}, ttys},
      {{"vandrik-gateway", "--port", "=", d + "/ttyU"}, {d + "/ttyUSB0", d + "/ttyUSB1"}},
      {{"vandrik-gateway", "-listen", "127.0.0.1:1502", "-port", d + "/serial/by-id/usb-F"}, {ftdi}},
      // Not a device by name: any path, such as a simulator's link.
      {{"vandrik-gateway", "-port", d + "/rel"}, {d + "/relay-link"}},
      {{"vandrik-gateway", "-port", d + "/nothing"}, {}},
      // A serial server; Modbus TCP is no line for the gateway.
      {{"vandrik-gateway", "-port", "rtu"}, {"rtu+tcp://"}},
      {{"vandrik-gateway", "-port", "=", "rt"}, {"rtu+tcp://"}},
      {{"vandrik-gateway", "-rs485", ""}, {"kernel", "off", "rts", "rts-inverted"}},
      {{"vandrik-gateway", "--rs485", "=", "rts"}, {"rts", "rts-inverted"}},
      {{"vandrik-gateway", "-rs485", "="}, {"kernel", "off", "rts", "rts-inverted"}},
      {{"vandrik-gateway", "-port", d + "/ttyS0", "-rs485", "k"}, {"kernel"}},
      {{"vandrik-gateway", "-baud", ""},
       {"115200", "1200", "19200", "2400", "38400", "4800", "57600", "9600"}},
      {{"vandrik-gateway", "-baud", "1"}, {"115200", "1200", "19200"}},
      {{"vandrik-gateway", "--baud", "=", "9"}, {"9600"}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(complete(r.words, d), r.expected) << ::testing::PrintToString(r.words);
  }
}

TEST(Completion, GatewayPortLooksForTheRealDevices) {
  // Whatever this machine has: the offers are exactly its /dev/tty* and
  // /dev/serial/by-id/* entries that match.
  offers expected;
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tty", 0) == 0 && std::filesystem::exists(entry.path())) {
      expected.push_back(entry.path().string());
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty()) << "no /dev/tty at all";
  EXPECT_EQ(complete({"vandrik-gateway", "-port", "/dev/tt"}), expected);

  offers byId;
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/serial/by-id", absent)) {
    if (std::filesystem::exists(entry.path())) byId.push_back(entry.path().string());
  }
  std::sort(byId.begin(), byId.end());
  EXPECT_EQ(complete({"vandrik-gateway", "-port", "/dev/serial/by-id/"}), byId);
}

// Loaded together, as bash-completion loads them into one shell, the
// scripts keep to their own names: the gateway's device list must not
// change what vandrik -port offers.
TEST(Completion, ScriptsLoadedTogetherKeepTheirOwnOffers) {
  const std::string both = R"(
source "$0" || exit 3
source "$1" || exit 3
COMP_WORDS=(vandrik status -port /dev/tty)
COMP_CWORD=3
_vandrik vandrik /dev/tty -port
printf '%s\n' "${COMPREPLY[@]}"
)";
  const processResult together = support::runProgram(
      "/bin/bash", {"--norc", "--noprofile", "-c", both, scriptOf("vandrik"),
                    scriptOf("vandrik-gateway")});
  EXPECT_EQ(together.exitCode, 0) << together.err;
  EXPECT_EQ(sortedLines(together.out), complete({"vandrik", "status", "-port", "/dev/tty"}));
}

}  // namespace
}  // namespace vandrik

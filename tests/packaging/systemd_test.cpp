// The gateway's unit and its shipped settings file against the gateway:
// the command line the unit makes of them (its own -port, then the
// settings' flags) passes every flag check, each settings line of the file
// does, the examples in its comments too; and a -port in the settings is
// refused by name rather than opening a device the unit does not allow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "source.h"
#include "support/process.h"

namespace vandrik {
namespace {

using packaging::sourceDir;

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "no file " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The unit's ExecStart as words, its program the gateway built here, the
// instance's device `device`, and $VANDRIK_GATEWAY_ARGS split at blanks as
// systemd splits an unbraced variable.
std::vector<std::string> commandOfTheUnit(const std::string& device, const std::string& settings) {
  std::vector<std::string> exec;
  for (const std::string& line : fileLines(sourceDir / "packaging/systemd/vandrik-gateway@.service")) {
    if (line.rfind("ExecStart=", 0) == 0) exec = splitWords(line.substr(10));
  }
  EXPECT_FALSE(exec.empty()) << "the unit has no ExecStart";
  if (exec.empty()) return {};
  EXPECT_EQ(exec.front(), "/usr/bin/vandrik-gateway");
  std::vector<std::string> words = support::gatewayCommand();
  for (size_t i = 1; i < exec.size(); ++i) {
    if (exec[i] == "$VANDRIK_GATEWAY_ARGS") {
      for (const std::string& w : splitWords(settings)) words.push_back(w);
    } else if (exec[i] == "/dev/%I") {
      words.push_back(device);
    } else {
      words.push_back(exec[i]);
    }
  }
  return words;
}

// Every VANDRIK_GATEWAY_ARGS="..." of the shipped file, the line in force
// and those its comments show.
std::vector<std::string> settingsOfTheFile() {
  static const std::regex assignment(R"re(^#?\s*VANDRIK_GATEWAY_ARGS="([^"]*)"\s*$)re");
  std::vector<std::string> out;
  for (const std::string& line : fileLines(sourceDir / "packaging/debian/vandrik-gateway.default")) {
    std::smatch m;
    if (std::regex_match(line, m, assignment)) out.push_back(m[1]);
  }
  return out;
}

support::processResult run(const std::vector<std::string>& words) {
  return support::runProgram(words.front(), std::vector(words.begin() + 1, words.end()));
}

// A device that is not there: a command whose flags all pass gets as far
// as opening it, and says so.
std::string absentDevice() { return "/tmp/vandrik-unit-no-such-tty-" + std::to_string(getpid()); }

TEST(SystemdUnit, TheShippedSettingsPassEveryFlagCheck) {
  const std::vector<std::string> settings = settingsOfTheFile();
  ASSERT_GE(settings.size(), 2u) << "the line in force and the example in the comment";
  const std::string device = absentDevice();
  for (const std::string& s : settings) {
    SCOPED_TRACE(s);
    const support::processResult r = run(commandOfTheUnit(device, s));
    EXPECT_EQ(r.err, "vandrik-gateway: open " + device + ": no such file or directory\n");
    EXPECT_EQ(r.exitCode, 1);
  }
}

// The unit gives the instance's -port; one in the settings is refused by
// name, before anything is opened, whichever device it names.
TEST(SystemdUnit, APortInTheSettingsIsRefused) {
  const std::string device = absentDevice();
  const std::string other = std::filesystem::temp_directory_path().string();
  for (const std::string& s : {"-port " + other, "-baud 9600 --port=" + device + " -read-only"}) {
    SCOPED_TRACE(s);
    const support::processResult r = run(commandOfTheUnit(device, s));
    EXPECT_EQ(r.err, "vandrik-gateway: flag provided twice: -port\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vandrik

// The README's quick tour, run: the simulator is started where the tour
// starts it, every `vandrik` command the tour shows is run against it, and
// the lines the README shows under a command are what the program prints.
// The tour is the section under tourHeading; its commands are the "$ "
// lines of the section's indented blocks, the lines under one its output.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim.h"

namespace vandrik {
namespace {

using support::processResult;
using support::runVandrik;
using support::simulator;
using support::startSimulator;

const std::filesystem::path sourceDir = VANDRIK_SOURCE_DIR;
const std::string tourHeading = "## A quick tour against the simulator";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct tourStep {
  std::string line;                 // the command as written, for messages
  std::vector<std::string> words;   // split at spaces
  std::vector<std::string> shown;   // the lines the README shows under it
};

std::vector<std::string> wordsOf(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The steps of the tour: its section runs from the heading to the next
// heading of any level; a code line is indented by four spaces.
std::vector<tourStep> tourSteps(const std::string& readme) {
  std::vector<tourStep> steps;
  std::istringstream in(readme);
  bool inside = false;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind('#', 0) == 0) {
      inside = line == tourHeading;
      found = found || inside;
      continue;
    }
    if (!inside || line.rfind("    ", 0) != 0) continue;
    const std::string code = line.substr(4);
    if (code.rfind("$ ", 0) == 0) {
      steps.push_back({code, wordsOf(code.substr(2)), {}});
    } else if (steps.empty()) {
      ADD_FAILURE() << "the tour shows output before any command: " << code;
    } else {
      steps.back().shown.push_back(code);
    }
  }
  EXPECT_TRUE(found) << "README.md has no heading \"" << tourHeading << "\"";
  return steps;
}

// Words a shell would treat as more than plain text: the tour is run word
// by word, without a shell, so it must hold none.
bool plain(const std::string& word) {
  return word.find_first_of("'\"\\$|;<>*?`()") == std::string::npos;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Runs one `vandrik` step against the simulator, whose link stands for the
// tour's port path in the command and in the output shown. The error line
// is the shown line that starts "vandrik: ": it goes to standard error, and
// the command then fails with status 1; the others are its report lines.
void runCommand(const tourStep& step, const std::string& tourPort, const std::string& link) {
  std::vector<std::string> args;
  for (size_t i = 1; i < step.words.size(); ++i) {
    args.push_back(replaceAll(step.words[i], tourPort, link));
  }
  const processResult r = runVandrik(args, std::chrono::seconds(60));
  std::vector<std::string> out, err;
  for (const std::string& line : step.shown) {
    (line.rfind("vandrik: ", 0) == 0 ? err : out).push_back(replaceAll(line, tourPort, link));
  }
  EXPECT_EQ(r.exitCode, err.empty() ? 0 : 1) << step.line << "\n" << r.err;
  if (step.shown.empty()) return;  // the README shows no output to compare
  // scan's summary tells the time the scan took, which no run repeats.
  const std::regex took(R"((scanned [0-9]+ addresses in )[0-9]+\.[0-9]s:)");
  const std::string shownOut = std::regex_replace(joinLines(out), took, "$1T:");
  EXPECT_EQ(std::regex_replace(r.out, took, "$1T:"), shownOut) << step.line;
  EXPECT_EQ(r.err, joinLines(err)) << step.line;
}

TEST(ReadmeTour, EveryCommandPrintsWhatTheReadmeShows) {
  const std::string readme = readFile(sourceDir / "README.md");
  ASSERT_FALSE(readme.empty()) << "no README.md";
  const std::vector<tourStep> steps = tourSteps(readme);

  std::optional<simulator> sim;
  std::string tourPort;  // the path the tour gives the simulator's -link
  size_t commandsRun = 0;
  for (const tourStep& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_FALSE(step.words.empty()) << "an empty command";
    for (const std::string& word : step.words) {
      ASSERT_TRUE(plain(word)) << "not a plain word: " << word;
    }
    const std::string& program = step.words.front();

    if (program == "vandrik-sim") {
      // "vandrik-sim -link PATH ... &": the fixture publishes the link.
      ASSERT_FALSE(sim) << "a second simulator while the first runs";
      ASSERT_EQ(step.words.back(), "&") << "the tour starts the simulator in the background";
      std::vector<std::string> args;
      for (size_t i = 1; i + 1 < step.words.size(); ++i) {
        if (step.words[i] == "-link" && i + 2 < step.words.size()) {
          tourPort = step.words[++i];
        } else {
          args.push_back(step.words[i]);
        }
      }
      ASSERT_FALSE(tourPort.empty()) << "the simulator has no -link";
      EXPECT_TRUE(step.shown.empty()) << "output shown for the simulator";
      sim.emplace(startSimulator(args));
      ASSERT_FALSE(sim->link.empty());
    } else if (step.words == std::vector<std::string>{"kill", "%1"}) {
      ASSERT_TRUE(sim) << "kill without a simulator";
      sim->stop();
      sim.reset();
    } else if (program == "vandrik") {
      ASSERT_TRUE(sim) << "the tour runs vandrik against the simulator: start it first";
      runCommand(step, tourPort, sim->link);
      ++commandsRun;
    } else {
      ADD_FAILURE() << "the tour runs something this test does not know: " << program;
    }
  }
  EXPECT_GT(commandsRun, 0u) << "the tour under \"" << tourHeading << "\" shows no vandrik command";
  EXPECT_FALSE(sim) << "the tour leaves its simulator running";
}

}  // namespace
}  // namespace vandrik

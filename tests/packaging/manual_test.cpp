// The manual pages against the programs: every flag a program registers is
// documented, every command's synopsis names exactly the flags that command
// takes, and the simulator's page lists the flags of `vandrik-sim -help` in
// its order with its defaults; the examples of JSON OUTPUT print what the
// page shows. The pages are read from their scdoc sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim.h"

namespace vandrik {
namespace {

using support::processResult;
using support::runProgram;
using support::runVandrik;

const std::filesystem::path sourceDir = VANDRIK_SOURCE_DIR;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of section `name` ("# NAME" up to the next "# ").
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& name) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : page) {
    if (line.rfind("# ", 0) == 0) {
      inside = line == "# " + name;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

std::vector<std::string> pageLines(const std::string& name) {
  const std::string text = readFile(sourceDir / "packaging/man" / (name + ".1.scd"));
  EXPECT_FALSE(text.empty()) << "no page " << name;
  return linesOf(text);
}

// Every name in *-name* markup of a line, in order.
std::vector<std::string> boldFlags(const std::string& line) {
  static const std::regex flag(R"(\*(-[a-z][a-z-]*)\*)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(line.begin(), line.end(), flag), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The flags registered anywhere in vandrik's sources: the name, a string
// literal, is the third argument of every addText/addSigned/... call.
std::set<std::string> registeredFlags() {
  static const std::regex call(
      R"re(add(?:Text|Signed|Unsigned|Bool|Duration)\s*\(\s*set\s*,[^,;]+,\s*"([a-z-]+)")re");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir / "tools/vandrik")) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || file.ends_with("_test.cpp")) continue;
    if (!file.ends_with(".cpp") && !file.ends_with(".h")) continue;
    const std::string text = readFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string name = "-";
      name += (*it)[1].str();
      names.insert(std::move(name));
    }
  }
  return names;
}

// command -> flags, from the synopsis lines "*vandrik command* [*-flag* ...]".
std::map<std::string, std::set<std::string>> synopsis() {
  static const std::regex head(R"(^\*vandrik ([a-z-]+)\*)");
  std::map<std::string, std::set<std::string>> out;
  for (const std::string& line : section(pageLines("vandrik"), "SYNOPSIS")) {
    std::smatch m;
    if (!std::regex_search(line, m, head)) continue;
    const std::vector<std::string> flags = boldFlags(line);
    out[m[1]].insert(flags.begin(), flags.end());
  }
  return out;
}

TEST(ManualPage, ReadsTheFlagsFromTheSources) {
  // A pattern that stopped matching would make every check below vacuous.
  const std::set<std::string> flags = registeredFlags();
  for (const char* name : {"-port", "-baud", "-relay", "-restore-after", "-confirm"}) {
    EXPECT_TRUE(flags.count(name)) << name;
  }
}

TEST(ManualPage, EveryRegisteredFlagHasAnEntryAndASynopsis) {
  std::set<std::string> entries;
  for (const std::string& line : section(pageLines("vandrik"), "OPTIONS")) {
    const std::vector<std::string> flags = boldFlags(line);
    if (!flags.empty() && line.rfind("*-", 0) == 0) entries.insert(flags.front());
  }
  std::set<std::string> inSynopsis;
  for (const auto& [command, flags] : synopsis()) inSynopsis.insert(flags.begin(), flags.end());

  const std::set<std::string> registered = registeredFlags();
  EXPECT_EQ(entries, registered) << "OPTIONS entries against the flags the sources register";
  EXPECT_EQ(inSynopsis, registered) << "SYNOPSIS against the flags the sources register";
}

TEST(ManualPage, SynopsisNamesTheCommandsOfTheUsageLine) {
  const processResult usage = runVandrik({});
  static const std::regex commands(R"(use: vandrik ([a-z|-]+) )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(usage.err, m, commands)) << usage.err;
  std::set<std::string> expected{"version"};  // answers, but is not offered
  std::istringstream words(m[1].str());
  for (std::string word; std::getline(words, word, '|');) expected.insert(word);

  std::set<std::string> documented;
  for (const auto& [command, flags] : synopsis()) documented.insert(command);
  EXPECT_EQ(documented, expected);

  // The usage line, as printed, is quoted in DIAGNOSTICS.
  const std::string line = usage.err.substr(std::string("vandrik: ").size());
  const std::vector<std::string> page = pageLines("vandrik");
  EXPECT_NE(std::find(page.begin(), page.end(), line.substr(0, line.size() - 1)), page.end())
      << line;
}

// Each command takes the flags its synopsis names and refuses every other
// flag of the program. An empty value fails fast for every kind of flag,
// so no device is opened.
TEST(ManualPage, EachCommandTakesExactlyTheFlagsOfItsSynopsis) {
  const std::set<std::string> all = registeredFlags();
  for (const auto& [command, flags] : synopsis()) {
    if (command == "version") {
      EXPECT_TRUE(flags.empty());
      continue;
    }
    for (const std::string& flag : all) {
      const processResult r = runVandrik({command, flag + "="});
      const std::string refused = "vandrik: flag provided but not defined: " + flag + "\n";
      EXPECT_EQ(r.exitCode, 1) << command << " " << flag;
      if (flags.count(flag)) {
        EXPECT_NE(r.err, refused) << command << " takes " << flag << " by the page";
      } else {
        EXPECT_EQ(r.err, refused) << command << " refuses " << flag << " by the page";
      }
    }
  }
}

// An entry's head, as -help writes it ("-link PATH", "-listen HOST:PORT",
// "-h, -help"), from a page line "*-link* _PATH_" or "*-h*, *-help*".
std::string headOf(const std::string& line) {
  static const std::regex entry(R"(^\*(-[a-z-]+)\*(, \*(-[a-z-]+)\*)?( _([A-Z]+(:[A-Z]+)?)_)?$)");
  std::smatch m;
  if (!std::regex_match(line, m, entry)) return "";
  std::string head = m[1];
  if (m[3].matched) head.append(", ").append(m[3].str());
  if (m[5].matched) head.append(" ").append(m[5].str());
  return head;
}

struct helpEntry {
  std::string head;
  std::string text;  // lines joined by single spaces
};

// The flag entries of `vandrik-sim -help`: a head at column 3, then its
// text, wrapped under column 25.
std::vector<helpEntry> simulatorHelp() {
  const processResult r = runProgram(support::simulatorBinary(), {"-help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<helpEntry> entries;
  for (const std::string& line : linesOf(r.out)) {
    if (line.rfind("  -", 0) == 0) {
      const size_t gap = line.find("  ", 2);
      entries.push_back({line.substr(2, gap - 2), ""});
      if (gap == std::string::npos) continue;
      const size_t text = line.find_first_not_of(' ', gap);
      entries.back().text = text == std::string::npos ? "" : line.substr(text);
    } else if (!entries.empty() && line.rfind("    ", 0) == 0) {
      const std::string more = line.substr(line.find_first_not_of(' '));
      entries.back().text += (entries.back().text.empty() ? "" : " ") + more;
    }
  }
  return entries;
}

TEST(ManualPage, SimulatorPageListsTheFlagsOfItsHelpInOrderWithTheirDefaults) {
  const std::vector<helpEntry> help = simulatorHelp();
  ASSERT_GT(help.size(), 10u);

  // Entries of the page: head, then the tab-indented text under it.
  std::vector<std::string> heads;
  std::map<std::string, std::string> texts;
  std::string current;
  for (const std::string& line : section(pageLines("vandrik-sim"), "OPTIONS")) {
    if (const std::string head = headOf(line); !head.empty()) {
      heads.push_back(current = head);
    } else if (!current.empty() && line.rfind('\t', 0) == 0) {
      texts[current] += line.substr(1) + " ";
    } else if (line.empty() || line[0] != '\t') {
      current.clear();
    }
  }

  std::vector<std::string> helpHeads;
  for (const helpEntry& e : help) helpHeads.push_back(e.head);
  EXPECT_EQ(heads, helpHeads);

  static const std::regex byDefault(R"(\(default ([^)]+)\))");
  for (const helpEntry& e : help) {
    std::smatch m;
    if (!std::regex_search(e.text, m, byDefault)) continue;
    const std::string said = "Default: " + m[1].str();
    const std::string& text = texts[e.head];
    EXPECT_TRUE(text.find(said + ".") != std::string::npos ||
                text.find(said + ",") != std::string::npos)
        << e.head << ": the page should say \"" << said << "\", it says: " << text;
  }
}

// A command of a code block, and the lines the page shows under it.
struct exampleStep {
  std::string line;
  std::vector<std::string> words;
  std::vector<std::string> shown;
};

// The "$ " lines of the code blocks (``` ... ```) of a section, each with
// the lines under it.
std::vector<exampleStep> exampleSteps(const std::vector<std::string>& lines) {
  std::vector<exampleStep> steps;
  bool inBlock = false;
  for (const std::string& line : lines) {
    if (line == "```") {
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("$ ", 0) == 0) {
      exampleStep step{line, {}, {}};
      std::istringstream in(line.substr(2));
      for (std::string word; in >> word;) step.words.push_back(word);
      steps.push_back(std::move(step));
    } else if (steps.empty()) {
      ADD_FAILURE() << "output before any command: " << line;
    } else {
      steps.back().shown.push_back(line);
    }
  }
  return steps;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A scan's time taken, the one value of the examples that differs from
// run to run.
std::string withoutTimeTaken(const std::string& text) {
  static const std::regex took(R"("took_ms":[0-9]+)");
  return std::regex_replace(text, took, "\"took_ms\":N");
}

// Each example of JSON OUTPUT, run against the simulator it starts: the
// objects on standard output and the error line on standard error are the
// page's, to the byte but for a scan's time taken (the schema is kept
// stable by this).
TEST(ManualPage, JsonOutputExamplesPrintWhatThePageShows) {
  const std::vector<exampleStep> steps = exampleSteps(section(pageLines("vandrik"), "JSON OUTPUT"));
  std::optional<support::simulator> sim;
  std::string pagePort;
  std::set<std::string> commands;
  for (const exampleStep& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_FALSE(step.words.empty());
    if (step.words.front() == "vandrik-sim") {
      ASSERT_FALSE(sim) << "a second simulator while the first runs";
      ASSERT_EQ(step.words.back(), "&");
      std::vector<std::string> args;
      for (size_t i = 1; i + 1 < step.words.size(); ++i) {
        if (step.words[i] == "-link" && i + 2 < step.words.size()) {
          pagePort = step.words[++i];
        } else {
          args.push_back(step.words[i]);
        }
      }
      sim.emplace(support::startSimulator(args));
    } else if (step.words == std::vector<std::string>{"kill", "%1"}) {
      ASSERT_TRUE(sim);
      sim->stop();
      sim.reset();
    } else {
      ASSERT_EQ(step.words.front(), "vandrik");
      ASSERT_TRUE(sim) << "an example without its simulator";
      std::vector<std::string> args;
      for (size_t i = 1; i < step.words.size(); ++i) {
        args.push_back(replaceAll(step.words[i], pagePort, sim->link));
      }
      EXPECT_NE(std::find(args.begin(), args.end(), "-json"), args.end());
      commands.insert(args.front());
      const processResult r = runVandrik(args, std::chrono::seconds(60));
      std::string out, err;
      for (const std::string& line : step.shown) {
        (line.rfind("vandrik: ", 0) == 0 ? err : out) += replaceAll(line, pagePort, sim->link) + "\n";
      }
      EXPECT_EQ(withoutTimeTaken(r.out), withoutTimeTaken(out));
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.exitCode, err.empty() ? 0 : 1);
    }
  }
  EXPECT_FALSE(sim) << "the examples leave their simulator running";
  // One example per command at least.
  EXPECT_EQ(commands,
            (std::set<std::string>{"status", "set", "set-temporary", "sequence", "probe", "scan"}));
}

}  // namespace
}  // namespace vandrik

// The manual pages against the programs: every flag a program registers is
// documented, every command's synopsis names exactly the flags that command
// takes, and the simulator's page lists the flags of `vandrik-sim -help` in
// its order with its defaults; the examples of JSON OUTPUT print what the
// page shows. The gateway's page lists the flags of its -help likewise,
// quotes each of its start errors and log lines as the gateway prints
// them, and its example runs as shown. The pages are read from their
// scdoc sources.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "source.h"
#include "support/process.h"
#include "support/sim.h"

namespace vandrik {
namespace {

using support::processResult;
using support::runProgram;
using support::runVandrik;

using packaging::sourceDir;

using packaging::readFile;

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

std::vector<std::string> pageLines(const std::string& name, const std::string& manSection = "1") {
  const std::string text = readFile(sourceDir / "packaging/man" / (name + "." + manSection + ".scd"));
  EXPECT_FALSE(text.empty()) << "no page " << name;
  return linesOf(text);
}

// Every name in *-name* markup of a line, in order.
std::vector<std::string> boldFlags(const std::string& line) {
  static const std::regex flag(R"(\*(-[a-z][a-z0-9-]*)\*)");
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
      R"re(add(?:Text|Signed|Unsigned|Bool|Duration)\s*\(\s*set\s*,[^,;]+,\s*"([a-z0-9-]+)")re");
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
  // They answer, but the usage line keeps to the five it always named.
  std::set<std::string> expected{"scan", "version"};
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
  static const std::regex entry(R"(^\*(-[a-z0-9-]+)\*(, \*(-[a-z0-9-]+)\*)?( _([A-Z]+(:[A-Z]+)?)_)?$)");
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

// The flag entries of a -help listing: a head at column 3, then its text,
// wrapped under column 25.
std::vector<helpEntry> helpEntries(const processResult& r) {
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

std::vector<helpEntry> simulatorHelp() {
  return helpEntries(runProgram(support::simulatorBinary(), {"-help"}));
}

// The gateway as built, through the emulator in a cross build.
processResult runGateway(std::vector<std::string> args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> words = support::gatewayCommand();
  const std::string program = words.front();
  words.erase(words.begin());
  words.insert(words.end(), args.begin(), args.end());
  return runProgram(program, words, limit);
}

// The entries of a page's OPTIONS: its heads in order, and the
// tab-indented text under each, joined by spaces.
struct pageOptions {
  std::vector<std::string> heads;
  std::map<std::string, std::string> texts;
};

pageOptions optionsOf(const std::vector<std::string>& page) {
  pageOptions out;
  std::string current;
  for (const std::string& line : section(page, "OPTIONS")) {
    if (const std::string head = headOf(line); !head.empty()) {
      out.heads.push_back(current = head);
    } else if (!current.empty() && line.rfind('\t', 0) == 0) {
      out.texts[current] += line.substr(1) + " ";
    } else if (line.empty() || line[0] != '\t') {
      current.clear();
    }
  }
  return out;
}

// Each "(default X)" of the listing is the page's "Default: X." or
// "Default: X,".
void expectDefaultsOfTheListing(const std::vector<helpEntry>& help, const pageOptions& page) {
  static const std::regex byDefault(R"(\(default ([^)]+)\))");
  for (const helpEntry& e : help) {
    std::smatch m;
    if (!std::regex_search(e.text, m, byDefault)) continue;
    const std::string said = "Default: " + m[1].str();
    const auto found = page.texts.find(e.head);
    const std::string text = found == page.texts.end() ? "" : found->second;
    EXPECT_TRUE(text.find(said + ".") != std::string::npos ||
                text.find(said + ",") != std::string::npos)
        << e.head << ": the page should say \"" << said << "\", it says: " << text;
  }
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

using packaging::replaceAll;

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

// ---- vandrik-gateway(8) ----

std::vector<std::string> gatewayPage() { return pageLines("vandrik-gateway", "8"); }

// The lines of the code blocks of a section; `first` only: the first block.
std::vector<std::string> codeLines(const std::vector<std::string>& lines, bool first = false) {
  std::vector<std::string> out;
  bool inBlock = false;
  for (const std::string& line : lines) {
    if (line == "```") {
      if (inBlock && first) break;
      inBlock = !inBlock;
    } else if (inBlock) {
      out.push_back(line);
    }
  }
  return out;
}

// A page line with its upper-case placeholders (ADDR, DURATION, E, ...)
// standing for any text; the rest is taken as it is written.
std::regex patternOf(const std::string& line) {
  static const std::set<std::string> placeholders = {
      "ADDR", "ADDRESS", "DEVICE", "DURATION", "E",    "FIRST", "HOST", "LAST",
      "LIST", "MODE",    "N",      "PORT",     "RATE", "VALUE", "WORD"};
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (std::isupper(static_cast<unsigned char>(line[i])) && (i == 0 || !word(line[i - 1]))) {
      size_t end = i;
      while (end < line.size() && std::isupper(static_cast<unsigned char>(line[end]))) ++end;
      if ((end == line.size() || !word(line[end])) && placeholders.count(line.substr(i, end - i))) {
        out += ".*";
        i = end;
        continue;
      }
    }
    if (std::string("\\^$.|?*+()[]{}").find(line[i]) != std::string::npos) out += '\\';
    out += line[i++];
  }
  return std::regex(out);
}

// Each produced line is one of the page's, and each of the page's lines
// but those in `unprovoked` was produced.
void expectSameLines(const std::vector<std::string>& produced, const std::vector<std::string>& page,
                     const std::set<std::string>& unprovoked) {
  std::vector<std::regex> patterns;
  for (const std::string& line : page) patterns.push_back(patternOf(line));
  std::vector<bool> seen(page.size(), false);
  for (const std::string& line : produced) {
    bool known = false;
    for (size_t i = 0; i < page.size(); ++i) {
      if (std::regex_match(line, patterns[i])) known = seen[i] = true;
    }
    EXPECT_TRUE(known) << "printed, but not on the page: " << line;
  }
  for (size_t i = 0; i < page.size(); ++i) {
    if (!unprovoked.count(page[i])) {
      EXPECT_TRUE(seen[i]) << "on the page, never printed: " << page[i];
    }
  }
}

TEST(ManualPage, GatewayPageListsTheFlagsOfItsHelpInOrderWithTheirDefaults) {
  const processResult r = runGateway({"-help"});
  const std::vector<helpEntry> help = helpEntries(r);
  ASSERT_GT(help.size(), 10u) << r.out;
  const std::vector<std::string> page = gatewayPage();
  const pageOptions options = optionsOf(page);

  std::vector<std::string> helpHeads;
  for (const helpEntry& e : help) helpHeads.push_back(e.head);
  EXPECT_EQ(options.heads, helpHeads);
  expectDefaultsOfTheListing(help, options);

  // The synopsis names every flag but the listing's own.
  std::set<std::string> listed, synopsis;
  for (const helpEntry& e : help) {
    const std::string name = e.head.substr(0, e.head.find_first_of(" ,"));
    if (name != "-h") listed.insert(name);
  }
  for (const std::string& line : section(page, "SYNOPSIS")) {
    if (line.rfind("*vandrik-gateway* *-port*", 0) != 0) continue;
    for (const std::string& flag : boldFlags(line)) synopsis.insert(flag);
  }
  EXPECT_EQ(synopsis, listed);
}

// A fresh directory, removed with its owner.
struct scratchDirectory {
  std::string path;
  scratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandrik-gateway-page-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  scratchDirectory(const scratchDirectory&) = delete;
  scratchDirectory& operator=(const scratchDirectory&) = delete;
  ~scratchDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// A TCP socket listening on a loopback port of the kernel's choosing, or
// closed again: a port nothing listens on (for as long as no one takes it).
struct loopbackPort {
  int fd = -1;
  uint16_t port = 0;
  explicit loopbackPort(bool keepListening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        (keepListening && ::listen(fd, 1) != 0)) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port = ntohs(a.sin_port);
    if (!keepListening) {
      ::close(fd);
      fd = -1;
    }
  }
  loopbackPort(const loopbackPort&) = delete;
  loopbackPort& operator=(const loopbackPort&) = delete;
  ~loopbackPort() {
    if (fd >= 0) ::close(fd);
  }
};

// The gateway started, its log read as it comes.
struct gatewayRun {
  support::runningProgram program;
  std::string log;      // all standard error so far
  size_t consumed = 0;  // the log up to here has been waited for
  explicit gatewayRun(support::runningProgram&& started) : program(std::move(started)) {}
};

std::unique_ptr<gatewayRun> startGateway(const std::vector<std::string>& args) {
  std::vector<std::string> words = support::gatewayCommand();
  const std::string program = words.front();
  words.erase(words.begin());
  words.insert(words.end(), args.begin(), args.end());
  return std::make_unique<gatewayRun>(support::startProgram(program, words));
}

// Reads the log until a whole line after those waited for matches
// `pattern`, and returns it; "" when the gateway ended or `limit` passed
// first. Lines before it are passed over.
std::string waitForLog(gatewayRun& g, const std::string& pattern,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const std::regex wanted(pattern);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (size_t eol; (eol = g.log.find('\n', g.consumed)) != std::string::npos;) {
      const std::string line = g.log.substr(g.consumed, eol - g.consumed);
      g.consumed = eol + 1;
      if (std::regex_search(line, wanted)) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || g.program.err < 0) return "";
    pollfd p{g.program.err, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(g.program.err, chunk, sizeof chunk);
    if (n <= 0) return "";
    g.log.append(chunk, static_cast<size_t>(n));
  }
}

// The port of "listening on 127.0.0.1:PORT", or 0.
uint16_t listeningPort(gatewayRun& g) {
  const std::string line = waitForLog(g, "listening on 127\\.0\\.0\\.1:[0-9]+$");
  return line.empty() ? 0 : static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// A client of the gateway: a blocking socket whose reads give up after 15 s.
struct client {
  int fd = -1;
  explicit client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{15, 0};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "no connection to the gateway at port " << port;
    }
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool send(const std::vector<uint8_t>& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // `count` bytes, or fewer if the gateway closed or went silent.
  std::vector<uint8_t> read(size_t count) const {
    std::vector<uint8_t> got(count);
    size_t have = 0;
    while (have < count) {
      const ssize_t n = ::recv(fd, got.data() + have, count - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    got.resize(have);
    return got;
  }
};

// A Modbus TCP request: the MBAP header, then the PDU.
std::vector<uint8_t> request(uint16_t transaction, uint8_t unit, std::vector<uint8_t> pdu) {
  const size_t length = pdu.size() + 1;
  pdu.insert(pdu.begin(), {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                           0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           unit});
  return pdu;
}
const std::vector<uint8_t> readRelays = {0x01, 0x00, 0x00, 0x00, 0x04};

// Each check the gateway makes of its flags, and each failure to start,
// is one line the page's EXIT STATUS quotes, and every line quoted there
// is one the gateway prints.
TEST(ManualPage, GatewayPageQuotesEachOfItsStartErrors) {
  const scratchDirectory dir;
  ASSERT_FALSE(dir.path.empty());
  const loopbackPort closedPort(false);
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"-port", "tcp://127.0.0.1:1502"},
      {"-port", "x", "-listen", "1502"},
      {"-port", "x", "-listen", "[::1]"},
      {"-port", "x", "-listen", "[::1"},
      {"-port", "x", "-listen", "::1:1502"},
      {"-port", "x", "-listen", ":1502"},
      {"-port", "rtu+tcp://127.0.0.1"},
      {"-port", "x", "-listen", "127.0.0.1:65536"},
      {"-port", "x", "-baud", "1199"},
      {"-port", "x", "-baud", "115201"},
      {"-port", "x", "-timeout", "0s"},
      {"-port", "x", "-timeout", "10001ms"},
      {"-port", "x", "-gap", "-1ns"},
      {"-port", "x", "-gap", "1001ms"},
      {"-port", "x", "-max-clients", "0"},
      {"-port", "x", "-max-clients", "1025"},
      {"-port", "x", "-idle-timeout", "-1s"},
      {"-port", "x", "-units", ""},
      {"-port", "x", "-units", "256"},
      {"-port", "x", "-units", "1,,2"},
      {"-port", "x", "-units", "3-1"},
      {"-port", "x", "-rs485", "half"},
      {"-port", "rtu+tcp://127.0.0.1:4001", "-baud", "9600"},
      {"-port", "rtu+tcp://127.0.0.1:4001", "-rs485", "rts"},
      {"-port", dir.path + "/absent"},
      {"-port", "rtu+tcp://127.0.0.1:" + std::to_string(closedPort.port), "-listen", "127.0.0.1:0"},
  };
  std::vector<std::string> produced;
  auto take = [&](const processResult& r, const std::string& what) {
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    const std::string head = "vandrik-gateway: ";
    ASSERT_TRUE(r.err.rfind(head, 0) == 0 && r.err.back() == '\n' &&
                std::count(r.err.begin(), r.err.end(), '\n') == 1)
        << what << ": " << r.err;
    produced.push_back(r.err.substr(head.size(), r.err.size() - head.size() - 1));
  };
  for (const std::vector<std::string>& args : runs) take(runGateway(args), ::testing::PrintToString(args));

  // A device the user may not open: a file of mode 000, opened as a user
  // whom file modes bind.
  const std::string locked = dir.path + "/locked";
  std::ofstream(locked).put('\n');
  std::filesystem::permissions(dir.path, std::filesystem::perms::all);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  if (support::canSwitchUser()) {
    const std::string err = support::unprivileged([&] {
      return runGateway({"-port", locked}).err;
    });
    EXPECT_EQ(err, "vandrik-gateway: open " + locked + ": Permission denied\n");
    produced.push_back(err.substr(17, err.size() - 18));
  } else {
    take(runGateway({"-port", locked}), "a locked device");
  }

  // The line opens, the listener does not; then a second gateway on the
  // line a first one holds.
  support::simulator sim = support::startSimulator({});
  const loopbackPort taken(true);
  take(runGateway({"-port", sim.link, "-listen", "127.0.0.1:" + std::to_string(taken.port)}),
       "a port taken");
  std::unique_ptr<gatewayRun> holder = startGateway({"-port", sim.link, "-listen", "127.0.0.1:0"});
  ASSERT_NE(listeningPort(*holder), 0) << holder->log;
  take(runGateway({"-port", sim.link, "-listen", "127.0.0.1:0"}), "a line held");
  support::signalProgram(holder->program, SIGTERM);
  EXPECT_EQ(support::finish(holder->program).exitCode, 0);

  expectSameLines(produced, codeLines(section(gatewayPage(), "EXIT STATUS")), {});
}

// A run of the gateway that prints every log line it can be made to print
// from outside, each one waited for in turn; then every line it printed
// is one of the page's LOG, and each of those was printed, but the two no
// test can bring about at will (a client whose socket is full, an accept
// the kernel fails).
TEST(ManualPage, GatewayLogLinesAreThoseOfThePage) {
  const scratchDirectory dir;
  ASSERT_FALSE(dir.path.empty());
  std::optional<support::simulator> sim;
  sim.emplace(support::startSimulator({"-coils", "0x05"}));
  // The gateway's device is a link of the test's own, so that a second
  // simulator can take the first one's place.
  const std::string line = dir.path + "/line";
  std::filesystem::create_symlink(sim->link, line);

  std::unique_ptr<gatewayRun> g = startGateway({"-port", line, "-listen", "127.0.0.1:0", "-timeout",
                                                "300ms", "-idle-timeout", "2s", "-max-clients", "3"});
  const uint16_t port = listeningPort(*g);
  ASSERT_NE(port, 0) << g->log;
  const std::string client = R"(client 127\.0\.0\.1:[0-9]+ )";
  auto expectLog = [&](const std::string& pattern) {
    EXPECT_NE(waitForLog(*g, pattern), "") << "no log line " << pattern << " in:\n" << g->log;
  };

  {  // A read through the gateway, and the client's own close.
    struct client c(port);
    ASSERT_TRUE(c.send(request(1, 1, readRelays)));
    EXPECT_EQ(c.read(10), (std::vector<uint8_t>{0, 1, 0, 0, 0, 4, 1, 0x01, 0x01, 0x05}));
  }
  expectLog(client + "closed$");
  {  // A unit that is not there: three timeouts, then the cool-down.
    struct client c(port);
    for (uint16_t t = 1; t <= 3; ++t) {
      ASSERT_TRUE(c.send(request(t, 2, readRelays)));
      EXPECT_EQ(c.read(9), (std::vector<uint8_t>{0, static_cast<uint8_t>(t), 0, 0, 0, 3, 2, 0x81, 0x0B}));
    }
    expectLog("unit 2 failed 3 times in a row");
  }
  const struct {
    std::vector<uint8_t> bytes;
    std::string log;
  } wrong[] = {
      {{0, 1, 0, 5, 0, 6, 1, 1, 0, 0, 0, 4}, "closed: protocol 5"},
      {{0, 1, 0, 0, 0, 1, 1}, "closed: length 1"},
      {{0, 1, 0, 0, 1, 0, 1}, "closed: length 256"},
      {{0, 1, 0}, "closed: request incomplete after 300ms$"},
      {{}, "closed: idle for 2s$"},
      {std::vector<uint8_t>(17 * 12, 0), "dropped: more than 16 requests queued$"},
  };
  for (const auto& w : wrong) {
    struct client c(port);
    std::vector<uint8_t> bytes = w.bytes;
    if (bytes.size() == 17 * 12) {
      bytes.clear();
      for (uint16_t t = 1; t <= 17; ++t) {
        const std::vector<uint8_t> r = request(t, 1, readRelays);
        bytes.insert(bytes.end(), r.begin(), r.end());
      }
    }
    if (!bytes.empty()) {
      ASSERT_TRUE(c.send(bytes));
    }
    expectLog(client + w.log);
    EXPECT_EQ(c.read(1), std::vector<uint8_t>{}) << w.log << ": the gateway closes, unanswered";
  }
  {  // One client too many; then a connection reset.
    struct client a(port), b(port), c(port);
    for (int i = 0; i < 3; ++i) expectLog(client + "connected$");
    struct client d(port);
    expectLog(client + "refused: 3 clients connected already$");
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(a.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    a.close();
    expectLog(client + "closed: connection reset by peer$");
  }
  support::signalProgram(g->program, SIGHUP);
  expectLog("SIGHUP: reopening the line$");
  expectLog("line back after [0-9]+\\.[0-9]{3}s$");

  // The line lost, answered 0x0A; a SIGHUP that cannot reopen it; then
  // another module in its place.
  sim->stop();
  sim.reset();
  expectLog("line lost: .+; answering 0x0A while reopening$");
  {
    struct client c(port);
    ASSERT_TRUE(c.send(request(7, 1, readRelays)));
    EXPECT_EQ(c.read(9), (std::vector<uint8_t>{0, 7, 0, 0, 0, 3, 1, 0x81, 0x0A}));
  }
  support::signalProgram(g->program, SIGHUP);
  expectLog("SIGHUP: reopening the line$");
  expectLog("line lost: the reopen failed");
  sim.emplace(support::startSimulator({"-coils", "0x05"}));
  const std::string replacement = dir.path + "/line.new";
  std::filesystem::create_symlink(sim->link, replacement);
  std::filesystem::rename(replacement, line);
  expectLog("line back after");
  {
    struct client c(port);
    ASSERT_TRUE(c.send(request(8, 1, readRelays)));
    EXPECT_EQ(c.read(10), (std::vector<uint8_t>{0, 8, 0, 0, 0, 4, 1, 0x01, 0x01, 0x05}));
  }
  support::signalProgram(g->program, SIGTERM);
  expectLog("stopped on SIGTERM$");
  const processResult end = support::finish(g->program);
  EXPECT_EQ(end.exitCode, 0);
  std::string log = g->log + end.err;

  // The start line of a line behind a serial server, and a stop on SIGINT.
  support::simulator server = support::startListeningSimulator({});
  std::unique_ptr<gatewayRun> networked =
      startGateway({"-port", "rtu+tcp://" + server.link, "-listen", "127.0.0.1:0"});
  ASSERT_NE(listeningPort(*networked), 0) << networked->log;
  support::signalProgram(networked->program, SIGINT);
  const processResult stopped = support::finish(networked->program);
  EXPECT_EQ(stopped.exitCode, 0);
  log += networked->log + stopped.err;

  const std::vector<std::string> page = codeLines(section(gatewayPage(), "LOG"), true);
  const std::string prefix = "vandrik-gateway: ";
  expectSameLines(linesOf(log), page,
                  {prefix + "client ADDR dropped: not reading its responses", prefix + "accept: E; new clients wait"});
}

// The page's prose of a section, its lines joined by single blanks.
std::string proseOf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    std::string t = line;
    t.erase(0, t.find_first_not_of(" \t"));
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// A traced gateway whose device path is removed while the line is open:
// it keeps serving without a word, and the path is missed only at the
// reopen of a SIGHUP. Each line of its standard error starts with one of
// the two beginnings LOG names; the page says both, and says when a
// removed path is noticed.
TEST(ManualPage, GatewayTraceLinesAndARemovedPathAreAsThePageSays) {
  const scratchDirectory dir;
  ASSERT_FALSE(dir.path.empty());
  support::simulator sim = support::startSimulator({"-coils", "0x05"});
  const std::string line = dir.path + "/line";
  std::filesystem::create_symlink(sim.link, line);
  std::unique_ptr<gatewayRun> g =
      startGateway({"-port", line, "-listen", "127.0.0.1:0", "-timeout", "300ms", "-trace"});
  const uint16_t port = listeningPort(*g);
  ASSERT_NE(port, 0) << g->log;
  const std::vector<uint8_t> answer = {0, 1, 0, 0, 0, 4, 1, 0x01, 0x01, 0x05};
  auto ask = [&](uint16_t transaction) {
    struct client c(port);
    EXPECT_TRUE(c.send(request(transaction, 1, readRelays)));
    std::vector<uint8_t> want = answer;
    want[1] = static_cast<uint8_t>(transaction);
    EXPECT_EQ(c.read(want.size()), want) << g->log;
  };

  ask(1);
  std::filesystem::remove(line);
  ask(2);
  ask(3);
  support::signalProgram(g->program, SIGHUP);
  EXPECT_NE(waitForLog(*g, "SIGHUP: reopening the line$"), "") << g->log;
  EXPECT_NE(waitForLog(*g, "line lost: the reopen failed"), "") << g->log;
  support::signalProgram(g->program, SIGTERM);
  const processResult end = support::finish(g->program);
  EXPECT_EQ(end.exitCode, 0);
  const std::string log = g->log + end.err;
  // Nothing was lost before the SIGHUP: the two reads after the removal
  // were served.
  const size_t hup = log.find("SIGHUP: reopening the line");
  EXPECT_EQ(log.substr(0, hup).find("line lost"), std::string::npos) << log;

  const std::string gatewayHead = "vandrik-gateway: ";
  const std::string traceHead = "trace ";
  size_t traced = 0, logged = 0;
  for (const std::string& l : linesOf(log)) {
    if (l.rfind(traceHead, 0) == 0) {
      ++traced;
    } else if (l.rfind(gatewayHead, 0) == 0) {
      ++logged;
    } else {
      ADD_FAILURE() << "a line of neither beginning: " << l;
    }
  }
  EXPECT_GT(traced, 0u) << log;
  EXPECT_GT(logged, 0u) << log;

  const std::vector<std::string> page = gatewayPage();
  const std::string logSection = proseOf(section(page, "LOG"));
  EXPECT_NE(logSection.find("each starting \"" + gatewayHead + "\""), std::string::npos) << logSection;
  EXPECT_NE(logSection.find("*-trace*, the trace's lines come between them, each starting \"trace\""),
            std::string::npos)
      << logSection;
  const std::string lineSection = proseOf(section(page, "THE LINE"));
  EXPECT_EQ(lineSection.find("the path is gone"), std::string::npos) << lineSection;
  EXPECT_NE(lineSection.find("A path removed while the line is open (a symbolic link deleted, a "
                             "device node renamed) is not noticed and the open line keeps serving"),
            std::string::npos)
      << lineSection;
}

// A log as the lines not of a client, in order, then each client's lines
// in order, the clients numbered as they first appear. The clients' ports
// are the kernel's, and the lines of two clients may interleave either
// way: one's connect and another's close taken in one round of the
// gateway are logged in the order it looks at them.
std::vector<std::string> byClient(const std::string& log) {
  static const std::regex clientLine(R"(^vandrik-gateway: client (127\.0\.0\.1:[0-9]+) (.*)$)");
  std::vector<std::string> others;
  std::vector<std::string> order;
  std::map<std::string, std::string> events;
  for (const std::string& line : linesOf(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, clientLine)) {
      others.push_back(line);
      continue;
    }
    if (!events.count(m[1])) order.push_back(m[1]);
    events[m[1]] += m[2].str() + "; ";
  }
  for (size_t i = 0; i < order.size(); ++i) {
    others.push_back("client " + std::to_string(i + 1) + ": " + events[order[i]]);
  }
  return others;
}

// The example of EXAMPLES, run: the simulator and the gateway where the
// page starts them (a port of the kernel's choosing in place of 1502),
// each vandrik command prints what the page shows, and the log the page
// shows is the gateway's, but for the clients' ports.
TEST(ManualPage, GatewayExampleRunsAsShown) {
  // The first block of the section, fenced again for exampleSteps.
  std::vector<std::string> block = {"```"};
  for (const std::string& l : codeLines(section(gatewayPage(), "EXAMPLES"), true)) block.push_back(l);
  block.push_back("```");
  const std::vector<exampleStep> steps = exampleSteps(block);
  ASSERT_GE(steps.size(), 6u);
  std::optional<support::simulator> sim;
  std::unique_ptr<gatewayRun> g;
  std::string pageLink, pageLog, bound;
  std::string log;
  size_t commands = 0;
  for (const exampleStep& step : steps) {
    SCOPED_TRACE(step.line);
    const std::vector<std::string>& w = step.words;
    if (w.front() == "vandrik-sim") {
      ASSERT_EQ(w.back(), "&");
      std::vector<std::string> args;
      for (size_t i = 1; i + 1 < w.size(); ++i) {
        if (w[i] == "-link" && i + 2 < w.size()) {
          pageLink = w[++i];
        } else {
          args.push_back(w[i]);
        }
      }
      sim.emplace(support::startSimulator(args));
    } else if (w.front() == "vandrik-gateway") {
      ASSERT_TRUE(sim);
      ASSERT_EQ(w.back(), "&");
      std::vector<std::string> args;
      for (size_t i = 1; i + 1 < w.size(); ++i) {
        if (w[i].rfind("2>", 0) == 0) {
          pageLog = w[i].substr(2);
        } else {
          args.push_back(replaceAll(w[i], pageLink, sim->link));
        }
      }
      args.insert(args.end(), {"-listen", "127.0.0.1:0"});
      g = startGateway(args);
      const uint16_t port = listeningPort(*g);
      ASSERT_NE(port, 0) << g->log;
      bound = "127.0.0.1:" + std::to_string(port);
    } else if (w.front() == "vandrik") {
      ASSERT_TRUE(g);
      std::vector<std::string> args;
      for (size_t i = 1; i < w.size(); ++i) {
        args.push_back(replaceAll(w[i], "tcp://127.0.0.1:1502", "tcp://" + bound));
      }
      const processResult r = runVandrik(args, std::chrono::seconds(60));
      std::string out, err;
      for (const std::string& l : step.shown) (l.rfind("vandrik: ", 0) == 0 ? err : out) += l + "\n";
      EXPECT_EQ(r.out, out);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.exitCode, err.empty() ? 0 : 1);
      ++commands;
    } else if (w == std::vector<std::string>{"kill", "%2"}) {
      ASSERT_TRUE(g);
      support::signalProgram(g->program, SIGTERM);
      const processResult end = support::finish(g->program);
      EXPECT_EQ(end.exitCode, 0);
      log = g->log + end.err;
    } else if (w == std::vector<std::string>{"kill", "%1"}) {
      ASSERT_TRUE(sim);
      sim->stop();
      sim.reset();
    } else {
      ASSERT_EQ(w, (std::vector<std::string>{"cat", pageLog}));
      std::string shown;
      for (const std::string& l : step.shown) shown += replaceAll(l, pageLink, sim->link) + "\n";
      shown = replaceAll(shown, "listening on 127.0.0.1:1502", "listening on " + bound);
      EXPECT_EQ(byClient(log), byClient(shown));
    }
  }
  EXPECT_FALSE(sim) << "the example leaves its simulator running";
  EXPECT_EQ(commands, 2u);
}

}  // namespace
}  // namespace vandrik

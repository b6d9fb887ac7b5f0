// The commands README.md and packaging/README.md show, run as pasted: the
// code blocks of each document in order, in one bash of its own started at
// the repository's root, a command at a time, as a terminal takes them.
// Under a "$ " command the lines shown are its output, compared with what
// it prints; a block without "$ " is commands alone, each of which must
// succeed. Two roots:
//
// - ReadmeCommands.RunAsPastedAgainstTheBuiltPrograms: a scratch root
//   holding this build's programs where `bash scripts/demo.sh` leaves them
//   (build/programs/tools/NAME/NAME). The commands that build (cmake,
//   scripts/demo.sh) are not run there: that root stands for their result.
// - ReadmeOnAFreshCopy.RunAsPasted (native release builds only): a copy of
//   the files a clone holds, where the README's first command, `bash
//   scripts/demo.sh`, builds the programs and every command after it runs,
//   the package's build included.
//
// Never run: a block for a real module or the machine's administrator (it
// names a /dev/tty device, or runs sudo, systemctl or journalctl), and the
// test suite's own commands (scripts/test.sh, ctest), which cannot run
// inside it. On the fresh copy, a ./PATH such a command names must exist
// once the commands before it have run.
//
// What the test changes, and nothing else:
// - "/tmp/" in a command and its output is a scratch directory's: no test
//   leaves a link in the machine's /tmp or meets another's there.
// - demo.sh is given a port that is never there: its default,
//   /dev/ttyUSB0, may be a module of this machine.
// - the shell's PATH starts without a directory holding vandrik,
//   vandrik-sim or vandrik-gateway, as on a fresh machine, so only the
//   README's own commands can put them there.
// - after each command the test sends one line that prints $? and a
//   marker on both streams: the prompt coming back.
// - the shell is non-interactive, so job control is off; the commands use
//   $!, which means the same in either.
// - in trace lines the timings, and in scan's summary the time it took,
//   are not compared: no run repeats them.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source.h"
#include "support/process.h"

extern char** environ;

namespace vandrik {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

using packaging::sourceDir;
const std::string tourHeading = "## A quick tour against the simulator";

using packaging::readFile;

std::vector<std::string> wordsOf(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

using packaging::replaceAll;

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The end of a long output (a build's), for a failure message.
std::string tail(const std::string& text) {
  const size_t keep = 6000;
  return text.size() <= keep ? text : "[...]" + text.substr(text.size() - keep);
}

// ---- The documents' code blocks

struct shownCommand {
  std::string text;                // as written, without the "$ "
  std::vector<std::string> shown;  // the lines under it, in a "$ " block
};

struct codeBlock {
  std::string heading;  // the section it is in, for messages
  bool prompted = false;  // "$ " lines with their output under them
  std::vector<shownCommand> commands;
};

// A block is indented by four spaces after a blank line (or continues one),
// or fenced by ``` lines.
std::vector<codeBlock> codeBlocks(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> raw;  // heading, lines
  std::string heading;
  bool fenced = false, indented = false, afterBlank = true;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      if (fenced) raw.push_back({heading, {}});
      indented = false;
      continue;
    }
    if (fenced) {
      raw.back().second.push_back(line);
      continue;
    }
    if (line.rfind("    ", 0) == 0 && (indented || afterBlank)) {
      if (!indented) raw.push_back({heading, {}});
      indented = true;
      raw.back().second.push_back(line.substr(4));
      continue;
    }
    indented = false;
    afterBlank = line.find_first_not_of(' ') == std::string::npos;
    if (line.rfind('#', 0) == 0) heading = line;
  }
  EXPECT_FALSE(fenced) << "a fence left open";

  std::vector<codeBlock> blocks;
  for (const auto& [blockHeading, lines] : raw) {
    codeBlock block{blockHeading, !lines.empty() && lines.front().rfind("$ ", 0) == 0, {}};
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      if (!block.prompted) {
        block.commands.push_back({line, {}});
      } else if (line.rfind("$ ", 0) == 0) {
        block.commands.push_back({line.substr(2), {}});
      } else {
        block.commands.back().shown.push_back(line);
      }
    }
    blocks.push_back(block);
  }
  return blocks;
}

enum class blockKind {
  runs,
  builds,      // builds the project (cmake, scripts/demo.sh)
  theSuite,    // runs the test suite
  theMachine,  // needs a real module or root
};

blockKind kindOf(const codeBlock& block) {
  bool builds = false, suite = false;
  for (const shownCommand& command : block.commands) {
    const std::vector<std::string> words = wordsOf(command.text);
    for (const std::string& word : words) {
      if (word == "sudo" || word == "systemctl" || word == "journalctl" ||
          word.rfind("/dev/tty", 0) == 0) {
        return blockKind::theMachine;
      }
      if (word == "ctest" || word.find("scripts/test.sh") != std::string::npos) suite = true;
      if (word.find("scripts/demo.sh") != std::string::npos) builds = true;
    }
    if (!words.empty() && words.front() == "cmake") builds = true;
  }
  if (suite) return blockKind::theSuite;
  return builds ? blockKind::builds : blockKind::runs;
}

// ---- A shell, taking one command at a time

// A write to a shell that has already gone fails rather than ending the
// test by SIGPIPE: the signal is held for the write, and one it raised is
// taken back.
bool writeAll(int fd, const std::string& text) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken) {
    const timespec noWait{};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return done == text.size();
}

// Kills the process group, whose leader (our child) is reaped already or
// by `reapLeader`, and waits (bounded) until the group is gone: until then
// a simulator of it may still be unlinking in the scratch directory about
// to be removed.
void endGroup(pid_t group, bool reapLeader) {
  kill(-group, SIGKILL);
  if (reapLeader) {
    int status;
    support::reap(group, status);
  }
  for (const clock::time_point until = clock::now() + 5s;
       kill(-group, 0) == 0 && clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
}

// bash reading its commands from descriptor 3 (so that no command it runs
// takes them from standard input, which is /dev/null), its standard output
// and error on pipes, leading a process group of its own: whatever the
// commands leave running is found there, and ended with the shell.
struct shell {
  pid_t pid = -1;
  int commands = -1, out = -1, err = -1;
  std::string outSoFar, errSoFar;
  std::string marker;

  shell() = default;
  shell(const shell&) = delete;
  shell& operator=(const shell&) = delete;
  ~shell() {
    for (int fd : {commands, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid > 0) endGroup(pid, true);
  }
};

struct commandResult {
  bool finished = false;  // the prompt came back
  int status = -1;
  std::string out, err;
};

// PATH as a fresh machine has it: without a directory holding one of the
// programs (an installed package, a developer's own PATH).
std::string freshPath() {
  const char* inherited = getenv("PATH");
  std::string path;
  std::istringstream in(inherited ? inherited : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    bool holds = false;
    for (const char* program : {"vandrik", "vandrik-sim", "vandrik-gateway"}) {
      holds = holds || (!dir.empty() && access((dir + "/" + program).c_str(), F_OK) == 0);
    }
    if (!holds && !dir.empty()) path += (path.empty() ? "" : ":") + dir;
  }
  return path;
}

// Starts the shell in `root`, with the test's environment but for PATH
// (freshPath), the start-up files bash would read (BASH_ENV, ENV), and
// `extra` ("NAME=VALUE").
bool startShell(shell& sh, const std::string& root, const std::vector<std::string>& extra) {
  std::vector<std::string> replaced = {"PATH", "BASH_ENV", "ENV"};
  for (const std::string& entry : extra) replaced.push_back(entry.substr(0, entry.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) env.push_back(entry);
  }
  env.push_back("PATH=" + freshPath());
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash", script = "/dev/fd/3";
  std::string noProfile = "--noprofile", noRc = "--norc";
  std::vector<char*> argv = {bash.data(), noProfile.data(), noRc.data(), script.data(), nullptr};

  int commandPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (pipe2(commandPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0 || devNull < 0) {
    for (int fd : {commandPipe[0], commandPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1],
                   devNull}) {
      if (fd >= 0) ::close(fd);
    }
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    support::defaultSignalsInChild();
    if (chdir(root.c_str()) != 0) _exit(126);
    if (dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
    // A dup2 onto itself would keep close-on-exec.
    if (commandPipe[0] == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(commandPipe[0], 3) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(devNull);
  ::close(commandPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  sh.commands = commandPipe[1];
  sh.out = outPipe[0];
  sh.err = errPipe[0];
  if (pid < 0) return false;
  // Both sides set the group, so that it exists before any command runs.
  setpgid(pid, pid);
  sh.pid = pid;
  std::random_device entropy;
  sh.marker = "vandrik-readme-prompt-" + std::to_string(entropy()) + std::to_string(entropy());
  return true;
}

// Reads what the shell writes until both streams hold the marker, both end,
// or `limit` passes.
void readUntilPrompt(shell& sh, std::chrono::milliseconds limit) {
  const clock::time_point deadline = clock::now() + limit;
  bool outOpen = true, errOpen = true;
  const auto hasPrompt = [&] {
    return sh.outSoFar.find(sh.marker + " ") != std::string::npos &&
           sh.outSoFar.find('\n', sh.outSoFar.find(sh.marker + " ")) != std::string::npos &&
           sh.errSoFar.find(sh.marker + "\n") != std::string::npos;
  };
  while (!hasPrompt() && (outOpen || errOpen)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left <= 0ms) return;
    pollfd fds[2] = {{outOpen ? sh.out : -1, POLLIN, 0}, {errOpen ? sh.err : -1, POLLIN, 0}};
    const int wait = static_cast<int>(std::min<long long>(left.count(), 1000));
    if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? sh.outSoFar : sh.errSoFar).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
}

commandResult runCommand(shell& sh, const std::string& command, std::chrono::milliseconds limit) {
  commandResult r;
  const std::string prompt =
      "printf '%s %d\\n' " + sh.marker + " \"$?\"; printf '%s\\n' " + sh.marker + " >&2\n";
  if (!writeAll(sh.commands, command + "\n" + prompt)) {
    r.out = sh.outSoFar;
    r.err = sh.errSoFar + "\n(the shell has gone)";
    return r;
  }
  readUntilPrompt(sh, limit);
  const size_t outAt = sh.outSoFar.find(sh.marker + " ");
  const size_t errAt = sh.errSoFar.find(sh.marker + "\n");
  if (outAt == std::string::npos || errAt == std::string::npos ||
      sh.outSoFar.find('\n', outAt) == std::string::npos) {
    r.out = sh.outSoFar;
    r.err = sh.errSoFar;
    return r;
  }
  const size_t outEnd = sh.outSoFar.find('\n', outAt);
  r.finished = true;
  r.status = std::stoi(sh.outSoFar.substr(outAt + sh.marker.size() + 1, outEnd - outAt));
  r.out = sh.outSoFar.substr(0, outAt);
  r.err = sh.errSoFar.substr(0, errAt);
  sh.outSoFar.erase(0, outEnd + 1);
  sh.errSoFar.erase(0, errAt + sh.marker.size() + 1);
  return r;
}

// Ends the shell as a terminal closed at the end of the commands would
// (end of input) and fails the test if anything they started still runs.
void endShell(shell& sh, const std::string& document) {
  ::close(sh.commands);
  sh.commands = -1;
  int status = 0;
  ASSERT_TRUE(support::waitFor(sh.pid, 30s, status)) << document << ": the shell did not end";
  // The group outlives its leader while a member runs (and its number is
  // not given to another process meanwhile).
  bool left = kill(-sh.pid, 0) == 0;
  for (const clock::time_point until = clock::now() + 10s; left && clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    left = kill(-sh.pid, 0) == 0;
  }
  EXPECT_FALSE(left) << document << ": its commands leave a program running";
  if (left) endGroup(sh.pid, false);
  sh.pid = -1;
}

// ---- Comparing what is shown with what is printed

// The lines the programs write on standard error: their error and log
// lines, and the trace.
bool onStandardError(const std::string& line) {
  for (const char* prefix : {"vandrik: ", "vandrik-sim: ", "vandrik-gateway: ", "trace "}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Timings no run repeats.
std::string normalised(const std::string& text) {
  static const std::regex traceTime(R"(^trace +[0-9]+\.[0-9]+ ms )");
  static const std::regex after(R"( after [0-9]+\.[0-9]+ ms)");
  static const std::regex took(R"(^(scanned [0-9]+ addresses in )[0-9]+\.[0-9]s:)");
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, traceTime, "trace T ms ");
    line = std::regex_replace(line, after, " after T ms");
    out += std::regex_replace(line, took, "$1Ts:") + "\n";
  }
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

// ---- Running a document

enum class root { builtPrograms, freshCopy };

struct documentRun {
  std::string document;                 // relative to the root
  std::string scratch;                  // stands for /tmp/
  std::string rootDir;
  root kind = root::builtPrograms;
  std::vector<std::string> extraEnv;
  std::vector<std::string> headingsRun;  // of the "$ " blocks that ran
};

// The time a command may take: a build a good while on a loaded machine
// with two cores, any other a minute.
std::chrono::milliseconds limitFor(blockKind kind) {
  return kind == blockKind::builds ? 25min : 60s;
}

// The ./PATH words of a command that is not run must name something.
void expectPathsExist(const std::string& rootDir, const shownCommand& command) {
  for (const std::string& word : wordsOf(command.text)) {
    if (word.rfind("./", 0) != 0) continue;
    glob_t found{};
    const int r = glob((rootDir + "/" + word).c_str(), 0, nullptr, &found);
    EXPECT_TRUE(r == 0 && found.gl_pathc > 0) << "`" << command.text << "`: " << word
                                              << " names nothing (after the commands before it)";
    globfree(&found);
  }
}

void runDocument(documentRun& run, const std::string& demoPort) {
  SCOPED_TRACE(run.document);
  const std::string text = readFile(sourceDir / run.document);
  ASSERT_FALSE(text.empty()) << "no " << run.document;
  shell sh;
  ASSERT_TRUE(startShell(sh, run.rootDir, run.extraEnv)) << "cannot start bash";

  for (const codeBlock& block : codeBlocks(text)) {
    SCOPED_TRACE(block.heading);
    const blockKind kind = kindOf(block);
    if (kind == blockKind::theMachine || kind == blockKind::theSuite) {
      if (run.kind == root::freshCopy) {
        for (const shownCommand& command : block.commands) expectPathsExist(run.rootDir, command);
      }
      continue;
    }
    if (kind == blockKind::builds && run.kind == root::builtPrograms) continue;
    for (const shownCommand& command : block.commands) {
      std::string line = replaceAll(command.text, "/tmp/", run.scratch + "/");
      if (command.text == "bash scripts/demo.sh") line += " " + demoPort;
      const commandResult r = runCommand(sh, line, limitFor(kind));
      ASSERT_TRUE(r.finished) << "`" << command.text << "` did not finish (run as `" << line
                              << "`)\nstandard output:\n" << tail(r.out) << "\nstandard error:\n"
                              << tail(r.err);
      // The commands after one that went wrong would only tell of it again.
      if (!block.prompted) {
        ASSERT_EQ(r.status, 0) << "`" << command.text << "`\nstandard output:\n" << tail(r.out)
                               << "\nstandard error:\n" << tail(r.err);
        continue;
      }
      std::vector<std::string> out, err;
      bool failure = false;
      for (const std::string& shownLine : command.shown) {
        const std::string local = replaceAll(shownLine, "/tmp/", run.scratch + "/");
        (onStandardError(shownLine) ? err : out).push_back(local);
        failure = failure || shownLine.rfind("vandrik: ", 0) == 0;
      }
      // The tool's error line is shown with the failure it ends in.
      EXPECT_EQ(r.status, failure ? 1 : 0) << "`" << command.text << "`\n" << r.err;
      EXPECT_EQ(normalised(r.out), normalised(joinLines(out))) << "`" << command.text << "`";
      EXPECT_EQ(normalised(r.err), normalised(joinLines(err))) << "`" << command.text << "`";
      if (::testing::Test::HasFailure()) return;
    }
    if (block.prompted) run.headingsRun.push_back(block.heading);
  }
  endShell(sh, run.document);
}

// ---- The roots

// A scratch directory, removed with everything in it.
struct scratchDir {
  std::string path;
  scratchDir() {
    char name[] = "/tmp/vandrik-readme-XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  ~scratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// `name` at build/programs/tools/NAME/NAME under `rootDir`: the program
// itself, or in a cross build a script that starts it under the emulator.
void placeProgram(const std::string& rootDir, const std::string& name,
                  const std::vector<std::string>& command) {
  const std::filesystem::path dir = std::filesystem::path(rootDir) / "build/programs/tools" / name;
  std::filesystem::create_directories(dir);
  if (command.size() == 1) {
    std::filesystem::create_symlink(command.front(), dir / name);
    return;
  }
  std::string script = "#!/bin/sh\nexec";
  for (const std::string& word : command) script += " '" + replaceAll(word, "'", "'\\''") + "'";
  script += " \"$@\"\n";
  std::ofstream(dir / name) << script;
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
}

// The files a clone holds (what git tracks, and what it would add: the
// working tree's own state) copied to `rootDir`.
void copyTree(const std::string& rootDir) {
  const support::processResult files = support::runProgram(
      "/usr/bin/git", {"-c", "safe.directory=*", "-C", sourceDir.string(), "ls-files", "-z",
                       "--cached", "--others", "--exclude-standard"},
      60s);
  ASSERT_EQ(files.exitCode, 0) << "git ls-files: " << files.err;
  std::istringstream in(files.out);
  size_t copied = 0;
  for (std::string file; std::getline(in, file, '\0');) {
    const std::filesystem::path from = sourceDir / file;
    if (!std::filesystem::exists(from)) continue;  // removed from the working tree
    const std::filesystem::path to = std::filesystem::path(rootDir) / file;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to);
    ++copied;
  }
  ASSERT_GT(copied, 0u) << "git lists no file of " << sourceDir;
}

// At most a few jobs for the fresh copy's build: the suite runs other
// tests beside it.
std::string buildJobs() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return std::to_string(std::clamp(n, 1, 4));
}

void runBothDocuments(const std::string& rootDir, const std::string& scratch, root kind,
                      const std::vector<std::string>& extraEnv) {
  const std::string readme = readFile(sourceDir / "README.md");
  const std::vector<codeBlock> blocks = codeBlocks(readme);
  ASSERT_FALSE(blocks.empty() || blocks.front().commands.empty()) << "README.md shows no command";
  ASSERT_EQ(blocks.front().commands.front().text, "bash scripts/demo.sh")
      << "the README's first command shows the tool working";

  documentRun run{"README.md", scratch, rootDir, kind, extraEnv, {}};
  runDocument(run, scratch + "/no-module");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_NE(std::find(run.headingsRun.begin(), run.headingsRun.end(), tourHeading),
            run.headingsRun.end())
      << "no command of \"" << tourHeading << "\" ran";
  // The package's document reads on from the README's first command, in a
  // shell of its own.
  documentRun packaging{"packaging/README.md", scratch, rootDir, kind, extraEnv, {}};
  runDocument(packaging, scratch + "/no-module");
}

TEST(ReadmeCommands, RunAsPastedAgainstTheBuiltPrograms) {
  scratchDir scratch;
  ASSERT_FALSE(scratch.path.empty()) << "mkdtemp: " << std::strerror(errno);
  const std::string rootDir = scratch.path + "/root";
  placeProgram(rootDir, "vandrik", support::vandrikCommand());
  placeProgram(rootDir, "vandrik-sim", {support::simulatorBinary()});
  placeProgram(rootDir, "vandrik-gateway", support::gatewayCommand());
  runBothDocuments(rootDir, scratch.path, root::builtPrograms, {});
}

TEST(ReadmeOnAFreshCopy, RunAsPasted) {
  scratchDir scratch;
  ASSERT_FALSE(scratch.path.empty()) << "mkdtemp: " << std::strerror(errno);
  const std::string rootDir = scratch.path + "/root";
  ASSERT_NO_FATAL_FAILURE(copyTree(rootDir));
  runBothDocuments(rootDir, scratch.path, root::freshCopy,
                   {"CMAKE_BUILD_PARALLEL_LEVEL=" + buildJobs()});
}

}  // namespace
}  // namespace vandrik

/*
 * Runs a program as a child process for a test and reads back what it did. startChild makes a
 * temporary directory, sends the program's output and transcript there, and returns once the
 * program's link exists or it has printed its ready line. The childProgram then owns both process
 * and directory: its readers parse the transcript afresh on each call, and stop() ends the process
 * and fails the test if it ended badly. Destruction and move assignment stop the process before
 * deleting the directory, because stop() still reads files in it.
 */
#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/process.h"

namespace vandrik::support {

namespace {

using clock = std::chrono::steady_clock;
// The failure messages in stop() and startChild spell out 5 s and 10 s, so they must change along
// with these limits.
constexpr auto stopLimit = std::chrono::seconds(5);
constexpr auto startLimit = std::chrono::seconds(10);

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}


// WHERE of the first complete line "<word> WHERE" of `output`; "" if none
// is there yet, or no word is expected.
std::string readyWhere(const std::string& output, const std::string& word) {
  if (word.empty()) return "";
  const std::string head = word + " ";
  size_t start = 0;
  // Only complete lines count: the program may be caught in the middle of writing, and half a line
  // could give a truncated address.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    if (output.compare(start, head.size(), head) == 0) {
      return output.substr(start + head.size(), end - start - head.size());
    }
  }
  return "";
}

void endAndRemove(childProgram& child) {
  child.stop();
  if (!child.directory.empty()) {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal, which matters because the
    // destructor and the noexcept move assignment come through here.
    std::filesystem::remove_all(child.directory, ignored);
    child.directory.clear();
  }
}

}  // namespace

// A file that cannot be opened reads as empty, so callers can poll before the child has created
// it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Does not return. The full report goes to the test log; the exception only unwinds to the caller.
void failStart(const std::string& name, const std::string& report) {
  ADD_FAILURE() << report;
  throw startFailed(name + " did not start (the failure above says why)");
}

// The source is left with pid -1 and no directory, so its destructor neither signals the process
// nor deletes the files.
childProgram::childProgram(childProgram&& other) noexcept
    : name(std::move(other.name)),
      link(std::move(other.link)),
      transcriptPath(std::move(other.transcriptPath)),
      pid(std::exchange(other.pid, -1)),
      directory(std::exchange(other.directory, {})) {}

childProgram& childProgram::operator=(childProgram&& other) noexcept {
  // Without this check, self-assignment would stop the child and delete its directory.
  if (this != &other) {
    endAndRemove(*this);
    name = std::move(other.name);
    link = std::move(other.link);
    transcriptPath = std::move(other.transcriptPath);
    pid = std::exchange(other.pid, -1);
    directory = std::exchange(other.directory, {});
  }
  return *this;
}

childProgram::~childProgram() { endAndRemove(*this); }

std::vector<std::string> childProgram::transcript() const {
  std::vector<std::string> lines;
  if (transcriptPath.empty()) return lines;
  const std::string text = readFile(transcriptPath);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> childProgram::received() const {
  // "rx <N> <hex>", possibly followed by " fault=<names>".
  std::vector<std::string> frames;
  for (const std::string& line : transcript()) {
    if (line.rfind("rx ", 0) != 0) continue;
    const size_t start = line.find(' ', 3);
    if (start == std::string::npos) continue;
    const size_t end = line.find(' ', start + 1);
    // For "rx 2 0a0b fault=silent", start is 4 and end is 9, so 9 - 4 - 1 = 4 characters are
    // taken: 0a0b.
    frames.push_back(line.substr(start + 1, end == std::string::npos ? end : end - start - 1));
  }
  return frames;
}

bool childProgram::waitForRequest(size_t n, std::chrono::milliseconds limit) const {
  // The trailing space keeps request 1 from matching "rx 10 ".
  return waitForLine("rx " + std::to_string(n) + " ", limit);
}

bool childProgram::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) const {
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    for (const std::string& line : transcript()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    // The deadline is checked after the read, so even a limit of zero looks once.
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string childProgram::output() const {
  return directory.empty() ? "" : readFile(directory + "/output");
}

std::string childProgram::stop() {
  // The guard also makes a second call harmless: it skips to the transcript and returns the same
  // coils. kill() with -1 would signal every process it may reach.
  if (pid > 0) {
    int status = 0;
    // It may have ended by itself (the simulator's hangup fault); then it
    // is reaped here.
    kill(pid, SIGTERM);
    if (!waitFor(pid, stopLimit, status)) {
      kill(pid, SIGKILL);
      reap(pid, status);
      ADD_FAILURE() << name << " did not end within 5 s of SIGTERM; killed it\n" << output();
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << name << " " << describe(status) << "\n" << output();
    }
    pid = -1;
  }
  for (const std::string& line : transcript()) {
    if (line.rfind("coils ", 0) == 0) return line.substr(6);
  }
  return "";
}

childProgram startChild(const childKind& kind, const std::vector<std::string>& args) {
  childProgram child;
  child.name = kind.name;
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / (kind.name + "-XXXXXX")).string();
  if (ec || mkdtemp(pattern.data()) == nullptr) {
    failStart(kind.name, "cannot make a temporary directory for " + kind.name + ": " +
                             std::strerror(errno));
  }
  // Set only once mkdtemp has succeeded; from here on, any throw removes the directory through the
  // child's destructor.
  child.directory = pattern;
  // Others may traverse it: tests open the link as an unprivileged user.
  chmod(child.directory.c_str(), 0755);
  const std::string link = child.directory + "/" + kind.linkName;
  child.transcriptPath = child.directory + "/transcript";

  // One file for both streams, appended to by each: a failure shows what
  // the program said in the order it said it.
  const int outFd = open((child.directory + "/output").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::vector<std::string> words = {"-link", link, "-transcript", child.transcriptPath};
  // A program with a ready word reports its own place, so "-link" and its path are dropped and
  // -transcript stays.
  if (!kind.readyWord.empty()) words.erase(words.begin(), words.begin() + 2);
  words.insert(words.end(), args.begin(), args.end());
  std::string failure = "cannot open its output file";
  if (outFd >= 0) {
    child.pid = spawnProgram(kind.path, words, outFd, outFd, SIGTERM, failure);
    close(outFd);
  }
  if (child.pid < 0) failStart(kind.name, "cannot start " + kind.name + ": " + failure);

  // The link appears when the program's line is ready, or the program
  // says where it is.
  const clock::time_point deadline = clock::now() + startLimit;
  for (;;) {
    struct stat st {};
    // lstat looks at the link itself, so it counts even if its target cannot be reached.
    if (kind.readyWord.empty() && lstat(link.c_str(), &st) == 0) {
      child.link = link;
      return child;
    }
    if (const std::string where = readyWhere(child.output(), kind.readyWord); !where.empty()) {
      child.link = where;
      return child;
    }
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      // waitpid has already reaped the process. Clearing pid before the throw keeps the destructor
      // from signalling a number that may have been reused.
      child.pid = -1;
      failStart(kind.name, kind.name + " " + describe(status) + " before " +
                               (kind.readyWord.empty() ? "its link appeared"
                                                       : "it said \"" + kind.readyWord + "\"") +
                               "\n" + child.output());
    }
    if (clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      reap(child.pid, status);
      child.pid = -1;
      failStart(kind.name, kind.name + (kind.readyWord.empty() ? " did not publish its link" :
                                        " did not say \"" + kind.readyWord + "\"") +
                               " within 10 s\n" + child.output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vandrik::support

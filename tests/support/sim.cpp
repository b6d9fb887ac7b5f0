#include "sim.h"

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

namespace vandrik::support {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto stopLimit = std::chrono::seconds(5);
constexpr auto startLimit = std::chrono::seconds(10);

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void endAndRemove(simulator& sim) {
  sim.stop();
  if (!sim.directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(sim.directory, ignored);
    sim.directory.clear();
  }
}

}  // namespace

simulator::simulator(simulator&& other) noexcept
    : link(std::move(other.link)),
      transcriptPath(std::move(other.transcriptPath)),
      pid(std::exchange(other.pid, -1)),
      directory(std::exchange(other.directory, {})) {}

simulator& simulator::operator=(simulator&& other) noexcept {
  if (this != &other) {
    endAndRemove(*this);
    link = std::move(other.link);
    transcriptPath = std::move(other.transcriptPath);
    pid = std::exchange(other.pid, -1);
    directory = std::exchange(other.directory, {});
  }
  return *this;
}

simulator::~simulator() { endAndRemove(*this); }

std::vector<std::string> simulator::transcript() const {
  std::vector<std::string> lines;
  if (transcriptPath.empty()) return lines;
  const std::string text = readFile(transcriptPath);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> simulator::received() const {
  // "rx <N> <hex>", possibly followed by " fault=<names>".
  std::vector<std::string> frames;
  for (const std::string& line : transcript()) {
    if (line.rfind("rx ", 0) != 0) continue;
    const size_t start = line.find(' ', 3);
    if (start == std::string::npos) continue;
    const size_t end = line.find(' ', start + 1);
    frames.push_back(line.substr(start + 1, end == std::string::npos ? end : end - start - 1));
  }
  return frames;
}

bool simulator::waitForRequest(size_t n, std::chrono::milliseconds limit) const {
  return waitForLine("rx " + std::to_string(n) + " ", limit);
}

bool simulator::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) const {
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    for (const std::string& line : transcript()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string simulator::errors() const {
  return directory.empty() ? "" : readFile(directory + "/stderr");
}

std::string simulator::stop() {
  if (pid > 0) {
    int status = 0;
    // It may have ended by itself (the hangup fault); then it is reaped here.
    kill(pid, SIGTERM);
    if (!waitFor(pid, stopLimit, status)) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "vandrik-sim did not end within 5 s of SIGTERM; killed it\n" << errors();
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "vandrik-sim " << describe(status) << "\n" << errors();
    }
    pid = -1;
  }
  for (const std::string& line : transcript()) {
    if (line.rfind("coils ", 0) == 0) return line.substr(6);
  }
  return "";
}

simulator startSimulator(const std::vector<std::string>& args) {
  simulator sim;
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "vandrik-sim-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory for vandrik-sim: " << std::strerror(errno);
    return sim;
  }
  sim.directory = pattern;
  // Others may traverse it: tests open the link as an unprivileged user.
  chmod(sim.directory.c_str(), 0755);
  const std::string link = sim.directory + "/ttyV0";
  sim.transcriptPath = sim.directory + "/transcript";

  const int errFd = open((sim.directory + "/stderr").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int outFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> words = {"-link", link, "-transcript", sim.transcriptPath};
  words.insert(words.end(), args.begin(), args.end());
  std::string failure = "cannot open its output files";
  if (errFd >= 0 && outFd >= 0) {
    sim.pid = spawnProgram(simulatorBinary(), words, outFd, errFd, SIGTERM, failure);
  }
  if (errFd >= 0) close(errFd);
  if (outFd >= 0) close(outFd);
  if (sim.pid < 0) {
    ADD_FAILURE() << "cannot start vandrik-sim: " << failure;
    return sim;
  }

  // The link appears when the line is ready.
  const clock::time_point deadline = clock::now() + startLimit;
  for (;;) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
      sim.link = link;
      return sim;
    }
    int status = 0;
    if (waitpid(sim.pid, &status, WNOHANG) == sim.pid) {
      sim.pid = -1;
      ADD_FAILURE() << "vandrik-sim " << describe(status) << " before its link appeared\n"
                    << sim.errors();
      return sim;
    }
    if (clock::now() >= deadline) {
      kill(sim.pid, SIGKILL);
      while (waitpid(sim.pid, &status, 0) < 0 && errno == EINTR) {
      }
      sim.pid = -1;
      ADD_FAILURE() << "vandrik-sim did not publish its link within 10 s\n" << sim.errors();
      return sim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vandrik::support

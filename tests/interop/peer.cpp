#include "peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/process.h"

#ifndef LIBMODBUS_PEER_BIN
#error "LIBMODBUS_PEER_BIN must be defined by the build"
#endif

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

void reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

modbusPeer::modbusPeer(modbusPeer&& other) noexcept
    : link(std::move(other.link)),
      transcriptPath(std::move(other.transcriptPath)),
      pid(std::exchange(other.pid, -1)),
      directory(std::exchange(other.directory, {})) {}

modbusPeer::~modbusPeer() {
  stop();
  if (!directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

std::vector<std::string> modbusPeer::transcript() const {
  std::vector<std::string> lines;
  if (transcriptPath.empty()) return lines;
  const std::string text = readFile(transcriptPath);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> modbusPeer::received() const {
  // "rx <N> <hex>"
  std::vector<std::string> frames;
  for (const std::string& line : transcript()) {
    if (line.rfind("rx ", 0) != 0) continue;
    const size_t start = line.find(' ', 3);
    if (start != std::string::npos) frames.push_back(line.substr(start + 1));
  }
  return frames;
}

std::string modbusPeer::output() const {
  return directory.empty() ? "" : readFile(directory + "/output");
}

std::string modbusPeer::stop() {
  if (pid > 0) {
    int status = 0;
    kill(pid, SIGTERM);
    if (!waitFor(pid, stopLimit, status)) {
      kill(pid, SIGKILL);
      reap(pid, status);
      ADD_FAILURE() << "libmodbus-peer did not end within 5 s of SIGTERM; killed it\n" << output();
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "libmodbus-peer " << describe(status) << "\n" << output();
    }
    pid = -1;
  }
  for (const std::string& line : transcript()) {
    if (line.rfind("coils ", 0) == 0) return line.substr(6);
  }
  return "";
}

modbusPeer startPeer(const std::vector<std::string>& args) {
  modbusPeer peer;
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "libmodbus-peer-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory for libmodbus-peer: " << std::strerror(errno);
    return peer;
  }
  peer.directory = pattern;
  const std::string link = peer.directory + "/ttyP0";
  peer.transcriptPath = peer.directory + "/transcript";

  // One file for both streams: libmodbus's -debug trace goes to stdout, its
  // warnings and our errors to stderr, and a failure shows them in order.
  const int outFd = open((peer.directory + "/output").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  std::vector<std::string> words = {"-link", link, "-transcript", peer.transcriptPath};
  words.insert(words.end(), args.begin(), args.end());
  std::string failure = "cannot open its output file";
  if (outFd >= 0) {
    peer.pid = spawnProgram(LIBMODBUS_PEER_BIN, words, outFd, outFd, SIGTERM, failure);
    close(outFd);
  }
  if (peer.pid < 0) {
    ADD_FAILURE() << "cannot start libmodbus-peer: " << failure;
    return peer;
  }

  // The link appears when libmodbus is connected and the bridge is ready.
  const clock::time_point deadline = clock::now() + startLimit;
  for (;;) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
      peer.link = link;
      return peer;
    }
    int status = 0;
    if (waitpid(peer.pid, &status, WNOHANG) == peer.pid) {
      peer.pid = -1;
      ADD_FAILURE() << "libmodbus-peer " << describe(status) << " before its link appeared\n"
                    << peer.output();
      return peer;
    }
    if (clock::now() >= deadline) {
      kill(peer.pid, SIGKILL);
      reap(peer.pid, status);
      peer.pid = -1;
      ADD_FAILURE() << "libmodbus-peer did not publish its link within 10 s\n" << peer.output();
      return peer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vandrik::support

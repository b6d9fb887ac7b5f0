/*
 * Runs the gateway as a child process for a test and puts it in front of a simulator. A start
 * makes a temporary directory, points the child's output at a log file there, then polls that log
 * until it names the listening address. The log is the only channel back from the child: the
 * address, the failure messages and the check for a clean stop are all read from it. So a
 * directory must outlive its process, and stopping comes before removal everywhere.
 */
#include "gateway.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/child.h"
#include "support/process.h"

namespace vandrik::support {

namespace {

using clock = std::chrono::steady_clock;
// The emulator's start in a cross build is slow on a busy machine.
constexpr auto gatewayStartLimit = std::chrono::seconds(10);
// The gateway stops within 2 s of SIGTERM; the margin is the machine's.
constexpr auto gatewayStopLimit = std::chrono::seconds(10);

// ADDR of a whole "vandrik-gateway: listening on ADDR" line, or "".
std::string listeningOn(const std::string& log) {
  const std::string mark = "vandrik-gateway: listening on ";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  // The log is read while the gateway may still be writing it, so a line without its newline
  // counts as not there yet; otherwise a port could be cut short.
  const size_t end = log.find('\n', at);
  if (end == std::string::npos) return "";
  return log.substr(at + mark.size(), end - at - mark.size());
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

// An empty path means nothing is owned, so clearing it makes a second call harmless. Errors are
// dropped because this also runs from a destructor.
void removeDirectory(std::string& directory) {
  if (directory.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  directory.clear();
}

}  // namespace

// The source is left with pid -1 and an empty directory, so its destructor neither signals the
// child nor deletes the log. A plain string move would not guarantee the empty directory.
gatewayProcess::gatewayProcess(gatewayProcess&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      directory(std::exchange(other.directory, {})),
      logPath(std::move(other.logPath)),
      address(std::move(other.address)) {}

gatewayProcess& gatewayProcess::operator=(gatewayProcess&& other) noexcept {
  if (this != &other) {
    stop();
    removeDirectory(directory);
    pid = std::exchange(other.pid, -1);
    directory = std::exchange(other.directory, {});
    logPath = std::move(other.logPath);
    address = std::move(other.address);
  }
  return *this;
}

gatewayProcess::~gatewayProcess() {
  stop();
  removeDirectory(directory);
}

std::string gatewayProcess::log() const { return logPath.empty() ? "" : readFile(logPath); }

std::string gatewayProcess::stop() {
  // Besides making repeated calls harmless, the test keeps -1 away from kill(), which would signal
  // every process it may.
  if (pid > 0) {
    int status = 0;
    kill(pid, SIGTERM);
    if (!waitFor(pid, gatewayStopLimit, status)) {
      kill(pid, SIGKILL);
      reap(pid, status);
      ADD_FAILURE() << "vandrik-gateway did not end within 10 s of SIGTERM; killed it\n" << log();
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "vandrik-gateway " << describe(status) << " on SIGTERM\n" << log();
    } else if (!log().ends_with("vandrik-gateway: stopped on SIGTERM\n")) {
      ADD_FAILURE() << "vandrik-gateway's log does not end with its stop\n" << log();
    }
    // The child is reaped by now and its number may be reused, so it must not be signalled again.
    pid = -1;
  }
  return log();
}

gatewayProcess startGateway(const std::vector<std::string>& args) {
  gatewayProcess g;
  std::error_code ec;
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and afterwards
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "vandrik-gateway-XXXXXX").string();
  if (ec || mkdtemp(pattern.data()) == nullptr) {
    failStart("vandrik-gateway", std::string("cannot make a temporary directory: ") +
                                     std::strerror(errno));
  }
  g.directory = pattern;
  g.logPath = g.directory + "/log";
  // Standard output and error share this descriptor, and O_APPEND puts each write at the end of
  // the file.
  const int logFd = open(g.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    failStart("vandrik-gateway", std::string("cannot open its log: ") + std::strerror(errno));
  }
  std::vector<std::string> words = gatewayCommand();
  words.insert(words.end(), {"-listen", "127.0.0.1:0"});
  words.insert(words.end(), args.begin(), args.end());
  std::string failure;
  g.pid = spawnProgram(words.front(), std::vector(words.begin() + 1, words.end()), logFd, logFd,
                       SIGTERM, failure);
  close(logFd);
  if (g.pid < 0) failStart("vandrik-gateway", "cannot start vandrik-gateway: " + failure);

  const clock::time_point deadline = clock::now() + gatewayStartLimit;
  for (;;) {
    // The log is looked at before the exit and the deadline, so an address already written wins
    // over both.
    if (std::string where = listeningOn(g.log()); !where.empty()) {
      g.address = std::move(where);
      return g;
    }
    int status = 0;
    if (waitpid(g.pid, &status, WNOHANG) == g.pid) {
      // waitpid has already reaped it; with -1 the destructor's stop() does not signal or report
      // it again.
      g.pid = -1;
      failStart("vandrik-gateway", "vandrik-gateway " + describe(status) +
                                       " before it was listening\n" + g.log());
    }
    if (clock::now() >= deadline) {
      kill(g.pid, SIGKILL);
      reap(g.pid, status);
      g.pid = -1;
      failStart("vandrik-gateway", "vandrik-gateway did not say where it listens within 10 s\n" +
                                       g.log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// These become parts of test names, where googletest takes only letters, digits and underscores.
std::string backEndName(backEnd behind) {
  return behind == backEnd::pty ? "pty" : "serial_server";
}

std::string gatewayed::stop() {
  gateway.stop();
  return sim.stop();
}

gatewayed startGatewayed(backEnd behind, const std::vector<std::string>& simArgs,
                         const std::vector<std::string>& gatewayArgs) {
  gatewayed g;
  g.behind = behind;
  std::vector<std::string> args;
  if (behind == backEnd::pty) {
    // The simulator starts first because its link is needed for the gateway's -port.
    g.sim = startSimulator(simArgs);
    args = {"-port", g.sim.link};
  } else {
    std::vector<std::string> words = {"-framing", "rtu"};
    words.insert(words.end(), simArgs.begin(), simArgs.end());
    g.sim = startListeningSimulator(words);
    args = {"-port", "rtu+tcp://" + g.sim.link};
  }
  args.insert(args.end(), gatewayArgs.begin(), gatewayArgs.end());
  g.gateway = startGateway(args);
  return g;
}

}  // namespace vandrik::support

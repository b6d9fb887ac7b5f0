/*
 * Runs the gateway as a child process and watches it from outside, through its log file and /proc.
 * The constructor starts it with standard error going to a file in a temporary directory, then
 * polls that file for the listening line to learn the port. The log queries read the file afresh
 * at each call, so they see it grow. Stopping goes through a signal and a bounded wait, and the
 * destructor does this for a gateway still running before it removes the directory.
 */
#include "gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <sstream>

#include <fmt/format.h>
#include <thread>

#include "support/child.h"
#include "support/text.h"

namespace vandrik::gateway_test {

namespace {

using clock = std::chrono::steady_clock;

using support::completeLines;


// mkdtemp overwrites the XXXXXX in place, so pattern holds the real directory name afterwards.
std::string temporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vandrik-gateway-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) support::failStart("vandrik-gateway", "mkdtemp failed");
  return pattern;
}

// Adds -listen with port 0 itself, so the system picks a free port and `args` should not carry
// that flag. The log descriptor is needed here only until the child has started, and is closed
// then.
support::runningProgram launch(const std::vector<std::string>& args, const std::string& logPath) {
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) support::failStart("vandrik-gateway", "cannot open " + logPath);
  std::vector<std::string> words = support::gatewayCommand();
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.end(), {"-listen", "127.0.0.1:0"});
  support::startOptions options;
  options.errorTo = logFd;
  support::runningProgram p =
      support::startProgram(words.front(), std::vector(words.begin() + 1, words.end()), options);
  close(logFd);
  return p;
}

}  // namespace

// Members are initialised in the order the class declares them: launch needs logPath, which needs
// directory, so those three declarations must keep their order.
gateway::gateway(const std::vector<std::string>& args)
    : directory(temporaryDirectory()), logPath(directory + "/log"), program(launch(args, logPath)) {
  if (program.pid <= 0) support::failStart("vandrik-gateway", "it did not start");

  const std::string head = "vandrik-gateway: listening on ";
  const clock::time_point deadline = clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (const std::string& line : completeLines(log())) {
      if (line.rfind(head, 0) != 0) continue;
      address = line.substr(head.size());
      port = static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
      return;
    }
    int status = 0;
    // A zero wait only polls. Once the child has ended, pid -1 makes running() false, so its old
    // pid is not signalled later.
    if (support::waitFor(program.pid, std::chrono::milliseconds(0), status)) {
      program.pid = -1;
      support::failStart("vandrik-gateway", "it ended before it listened:\n" + log());
    }
    if (clock::now() >= deadline) {
      support::failStart("vandrik-gateway", "it did not say where it listens within 10 s:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// If running() is already false, no exit status is checked here; a test that stops the gateway
// itself must look at the result of stop().
gateway::~gateway() {
  if (running()) {
    const stopped s = stop(SIGTERM, std::chrono::seconds(5));
    if (s.result.exitCode != 0) {
      ADD_FAILURE() << "vandrik-gateway ended with status " << s.result.exitCode << ", signal "
                    << s.result.signal << "\n" << log();
    }
  }
  // The error_code overload reports a failed removal without throwing a filesystem error out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

std::string gateway::log() const { return support::readFile(logPath); }

bool gateway::hasLine(const std::string& line) const {
  for (const std::string& l : completeLines(log())) {
    if (l == line) return true;
  }
  return false;
}

bool gateway::waitForLine(const std::string& line, std::chrono::milliseconds limit) const {
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    // Looked at before the deadline is, so even a limit of zero checks the log once.
    if (hasLine(line)) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t gateway::linesStartingWith(const std::string& prefix) const {
  size_t n = 0;
  for (const std::string& l : completeLines(log())) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The directory is opened by the test process, so that descriptor does not add to the gateway's
// count.
int gateway::openDescriptors() const {
  DIR* d = opendir(("/proc/" + std::to_string(program.pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  closedir(d);
  return n;
}

// A new descriptor takes the lowest unused number, which may be a gap: with 0, 1, 2, 3 and 5 open
// this gives 4, while openDescriptors() gives 5.
int gateway::lowestFreeDescriptor() const {
  DIR* d = opendir(("/proc/" + std::to_string(program.pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  std::set<int> used;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
  }
  closedir(d);
  int n = 0;
  while (used.count(n) != 0) ++n;
  return n;
}

stopped gateway::stop(int sig, std::chrono::milliseconds limit) {
  stopped s;
  // Taken before the signal goes out, so `took` covers the whole shutdown.
  const clock::time_point from = clock::now();
  support::signalProgram(program, sig);
  s.result = support::finish(program, limit);
  s.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - from);
  return s;
}

std::vector<std::string> lineInput(const support::simulator& sim) {
  std::vector<std::string> out;
  for (const std::string& l : sim.transcript()) {
    if (l.rfind("rx", 0) == 0) out.push_back(l);
  }
  return out;
}

namespace {

// The transmit and receive queues of the loopback connection from
// `localPort` to `remotePort`, or nothing when there is none.
std::optional<std::pair<long, long>> queues(unsigned localPort, unsigned remotePort) {
  const std::string local = fmt::format("0100007F:{:04X}", localPort);
  const std::string remote = fmt::format("0100007F:{:04X}", remotePort);
  std::istringstream table(support::readFile("/proc/net/tcp"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, both;
    fields >> slot >> from >> to >> state >> both;
    const size_t colon = both.find(':');
    // The table's heading line fails this match too, so it needs no skipping.
    if (from != local || to != remote || colon == std::string::npos) continue;
    // Both counts are hex: "00000000:0000000C" gives 0 to transmit and 12 to read.
    return std::pair{std::stol(both.substr(0, colon), nullptr, 16),
                     std::stol(both.substr(colon + 1), nullptr, 16)};
  }
  return std::nullopt;
}

}  // namespace

// Both ends are on this machine, so the table has a row for each. The client's end must be read
// first: bytes that move across between the two reads then still show as unread at the gateway,
// whereas the other order could miss them at both ends. A missing row gives false.
bool readByGateway(uint16_t gatewayPort, const std::string& clientLocal) {
  const unsigned clientPort = static_cast<unsigned>(std::stoul(clientLocal.substr(clientLocal.rfind(':') + 1)));
  const auto client = queues(clientPort, gatewayPort);
  const auto server = queues(gatewayPort, clientPort);
  return client && server && client->first == 0 && server->second == 0;
}

}  // namespace vandrik::gateway_test

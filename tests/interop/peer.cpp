#include "peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "support/process.h"

#ifndef LIBMODBUS_PEER_BIN
#error "LIBMODBUS_PEER_BIN must be defined by the build"
#endif
#ifndef SOCAT_BIN
#error "SOCAT_BIN must be defined by the build"
#endif
#ifndef SETSID_BIN
#error "SETSID_BIN must be defined by the build"
#endif

namespace vandrik::support {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto peerStartLimit = std::chrono::seconds(10);
constexpr auto peerStopLimit = std::chrono::seconds(5);


// The port in socat's "listening on AF=2 127.0.0.1:PORT" (-d -d), or 0.
int listeningPort(const std::string& log) {
  const std::string mark = "listening on AF=2 127.0.0.1:";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return 0;
  size_t end = at + mark.size();
  int port = 0;
  while (end < log.size() && log[end] >= '0' && log[end] <= '9' && port < 65536) {
    port = port * 10 + (log[end++] - '0');
  }
  // Only a whole line counts: the number may still be being written.
  return end < log.size() && log[end] == '\n' && port < 65536 ? port : 0;
}

// True once `pid` has ended, leaving it unreaped: a zombie still holds its
// number, so its process group cannot be another's yet.
bool endedUnreaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool endedOnTerm(int status) {
  // socat catches SIGTERM and exits with 128 + 15.
  return (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + SIGTERM)) ||
         (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace

modbusPeer startPeer(const std::vector<std::string>& args) {
  // libmodbus is connected and the bridge ready when the link appears.
  return startChild({"libmodbus-peer", LIBMODBUS_PEER_BIN, "ttyP0"}, args);
}

serialServer::serialServer(serialServer&& other) noexcept
    : pid(std::exchange(other.pid, -1)), logPath(std::move(other.logPath)), port(other.port) {}

serialServer& serialServer::operator=(serialServer&& other) noexcept {
  if (this != &other) {
    stop();
    pid = std::exchange(other.pid, -1);
    logPath = std::move(other.logPath);
    port = other.port;
  }
  return *this;
}

serialServer::~serialServer() { stop(); }

std::string serialServer::log() const { return logPath.empty() ? "" : readFile(logPath); }

void serialServer::stop() {
  if (pid <= 0) return;
  // The whole session: socat and any child still serving a connection.
  const bool ranUntilNow = !endedUnreaped(pid);
  kill(-pid, SIGTERM);
  const clock::time_point deadline = clock::now() + peerStopLimit;
  while (!endedUnreaped(pid) && clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool ended = endedUnreaped(pid);
  // A child that outlived its parent's SIGTERM goes now, while the parent's
  // zombie still reserves the group's number.
  kill(-pid, SIGKILL);
  int status = 0;
  reap(pid, status);
  if (!ranUntilNow) {
    ADD_FAILURE() << "socat ended before it was stopped (status " << status << ")\n" << log();
  } else if (!ended) {
    ADD_FAILURE() << "socat did not end within 5 s of SIGTERM; killed it\n" << log();
  } else if (!endedOnTerm(status)) {
    ADD_FAILURE() << "socat ended with status " << status << " on SIGTERM\n" << log();
  }
  pid = -1;
}

namespace {

// Starts socat under setsid with -d -d, -t 0 and `addresses`, its log at
// `logPath`, and waits (at most 10 s) until `ready` holds for its log. On
// failure the test fails and ends, as startPeer's does.
serialServer startSocat(const std::vector<std::string>& addresses, const std::string& logPath,
                        const std::function<bool(const std::string&)>& ready,
                        const std::string& waitingFor) {
  serialServer server;
  server.logPath = logPath;
  const int logFd = open(server.logPath.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) failStart("socat", "cannot open socat's log: " + std::string(std::strerror(errno)));
  // -t 0: a serial server's connection child ends as soon as the tool
  // closes its side, so that the line is free for the next one at once.
  std::vector<std::string> words = {SOCAT_BIN, "-d", "-d", "-t", "0"};
  words.insert(words.end(), addresses.begin(), addresses.end());
  std::string failure;
  // setsid execs socat in place (its caller leads no group): socat's pid
  // names its session, which its forked children share.
  server.pid = spawnProgram(SETSID_BIN, words, logFd, logFd, SIGTERM, failure);
  close(logFd);
  if (server.pid < 0) failStart("socat", "cannot start socat: " + failure);

  const clock::time_point deadline = clock::now() + peerStartLimit;
  for (;;) {
    if (ready(server.log())) break;
    int status = 0;
    if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
      server.pid = -1;
      failStart("socat", "socat ended (status " + std::to_string(status) + ") before it " +
                             waitingFor + "\n" + server.log());
    }
    if (clock::now() >= deadline) {
      server.stop();
      failStart("socat", "socat did not report that it " + waitingFor + " within 10 s\n" +
                             server.log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (getpgid(server.pid) != server.pid) {
    server.stop();
    failStart("socat", "socat does not lead its own process group: its children could outlive it");
  }
  return server;
}

}  // namespace

serialServer startSerialServer(const modbusPeer& peer, int baud) {
  serialServer server = startSocat(
      {"TCP-LISTEN:0,bind=127.0.0.1,fork,max-children=1",
       "FILE:" + peer.link + ",rawer,b" + std::to_string(baud)},
      peer.directory + "/socat.log",
      [](const std::string& log) { return listeningPort(log) != 0; }, "listened");
  server.port = listeningPort(server.log());
  return server;
}

virtualPort startVirtualPort(const std::string& directory, const std::string& hostPort) {
  virtualPort v;
  v.link = directory + "/ttyR0";
  // The pseudo-terminal comes first, then the connection: once the data
  // loop starts, both ends are there.
  v.socat = startSocat({"PTY,link=" + v.link + ",rawer", "TCP:" + hostPort},
                       directory + "/socat.log",
                       [](const std::string& log) {
                         return log.find("starting data transfer loop") != std::string::npos;
                       },
                       "connected");
  return v;
}

std::string reachedPeer::stop() {
  server.stop();
  return peer.stop();
}

reachedPeer startPeerBy(way how, const std::vector<std::string>& args, int baud) {
  reachedPeer p;
  p.how = how;
  if (how == way::tcp) {
    std::vector<std::string> words = {"-tcp"};
    words.insert(words.end(), args.begin(), args.end());
    // The link is a file holding 127.0.0.1:PORT, whole once it is there.
    p.peer = startChild({"libmodbus-peer", LIBMODBUS_PEER_BIN, "address"}, words);
    std::string where = readFile(p.peer.link);
    if (!where.empty() && where.back() == '\n') where.pop_back();
    p.port = "tcp://" + where;
    return p;
  }
  std::vector<std::string> words = {"-baud", std::to_string(baud)};
  words.insert(words.end(), args.begin(), args.end());
  p.peer = startPeer(words);
  if (how == way::line) {
    p.port = p.peer.link;
    return p;
  }
  p.server = startSerialServer(p.peer, baud);
  p.port = "rtu+tcp://127.0.0.1:" + std::to_string(p.server.port);
  return p;
}

size_t connectionsTaken(const reachedPeer& p) {
  if (p.how == way::line) return 0;
  if (p.how == way::tcp) {
    size_t n = 0;
    for (const std::string& line : p.peer.transcript()) n += line.rfind("accept ", 0) == 0;
    return n;
  }
  const std::string log = p.server.log();
  const std::string mark = "accepting connection from";
  size_t n = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
  return n;
}

std::vector<std::string> mbapHeaders(const modbusPeer& peer) {
  std::vector<std::string> headers;
  const std::string mark = " mbap=";
  for (const std::string& line : peer.transcript()) {
    if (line.rfind("rx ", 0) != 0) continue;
    const size_t at = line.find(mark);
    if (at != std::string::npos) headers.push_back(line.substr(at + mark.size()));
  }
  return headers;
}

std::string wayName(way how) {
  switch (how) {
    case way::line: return "line";
    case way::rtuOverTCP: return "rtu_over_tcp";
    case way::tcp: return "tcp";
  }
  return "?";
}

}  // namespace vandrik::support

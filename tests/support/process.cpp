/*
 * Forks and execs programs for the tests, then gathers what they print and how they end.
 * spawnProgram does the fork and learns of a failed exec through a pipe; startProgram adds the
 * output pipes and hands their read ends to a runningProgram. From there waitForOutput may read
 * ahead into outSoFar, and finish takes that text over, reads the rest, reaps the child and sets
 * pid to -1. A pid of -1 means there is no process to signal or reap, which signalProgram, finish
 * and the destructor check.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "vandrik/os/termios2.h"
#include "vandrik/os/fd.h"

#ifndef VANDRIK_BIN
#error "VANDRIK_BIN must be defined by the build"
#endif
#ifndef VANDRIK_SIM_BIN
#error "VANDRIK_SIM_BIN must be defined by the build"
#endif
#ifndef VANDRIK_GATEWAY_BIN
#error "VANDRIK_GATEWAY_BIN must be defined by the build"
#endif
#ifndef VANDRIK_LAUNCHER
#error "VANDRIK_LAUNCHER must be defined by the build (empty for a native build)"
#endif

namespace vandrik::support {

namespace {

using clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so a started program keeps only the copies that dup2 makes. On
// failure neither argument is touched.
bool makePipe(os::uniqueFd& readEnd, os::uniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
  return true;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string vandrikBinary() { return VANDRIK_BIN; }
std::string simulatorBinary() { return VANDRIK_SIM_BIN; }

std::string gatewayBinary() { return VANDRIK_GATEWAY_BIN; }

std::vector<std::string> vandrikCommand() {
  // An empty launcher macro leaves the list empty, so the program's own path becomes the first
  // word, the one startVandrik execs.
  std::vector<std::string> words = {VANDRIK_LAUNCHER};
  words.push_back(vandrikBinary());
  return words;
}

std::vector<std::string> gatewayCommand() {
  std::vector<std::string> words = {VANDRIK_LAUNCHER};
  words.push_back(gatewayBinary());
  return words;
}

// Ignored signals and the blocked mask survive exec, so without this a program would inherit them
// from the test runner.
void defaultSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaction(sig, &dfl, nullptr);
}

pid_t spawnProgram(const std::string& path, const std::vector<std::string>& args, int outFd,
                   int errFd, int deathSignal, std::string& failure,
                   const std::vector<int>& ignoredSignals) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must not change or go away before the exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  os::uniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.fd < 0) {
    failure = errnoText("open /dev/null");
    return -1;
  }
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) and the parent reads end of file.
  os::uniqueFd execRead, execWrite;
  if (!makePipe(execRead, execWrite)) {
    failure = errnoText("pipe");
    return -1;
  }
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    failure = errnoText("fork");
    return -1;
  }
  if (pid == 0) {
    // Set before the getppid check: a parent that dies after this line triggers the signal, and
    // one that died earlier shows up as a changed parent pid.
    prctl(PR_SET_PDEATHSIG, deathSignal);
    if (getppid() != parent) _exit(127);  // the parent died before prctl
    defaultSignalsInChild();
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    // After the defaults, which would otherwise undo a requested ignore of, say, SIGINT.
    for (const int sig : ignoredSignals) sigaction(sig, &ign, nullptr);
    if (dup2(devNull.fd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) {
      const int e = errno;
      [[maybe_unused]] ssize_t n = write(execWrite.fd, &e, sizeof e);
      _exit(127);
    }
    execv(path.c_str(), argv.data());
    const int e = errno;
    [[maybe_unused]] ssize_t n = write(execWrite.fd, &e, sizeof e);
    _exit(127);
  }

  // The parent's copy of the write end has to go first, or the read below would never see end of
  // file after a successful exec.
  execWrite.reset();
  int childErrno = 0;
  ssize_t n;
  do {
    n = read(execRead.fd, &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  // Bytes arrive only if dup2 or exec failed. The child is then exiting, so it is reaped here and
  // the caller gets no pid to look after.
  if (n > 0) {
    int status;
    reap(pid, status);
    failure = "exec " + path + ": " + std::strerror(childErrno);
    return -1;
  }
  return pid;
}

// Checks at least once, even with a limit of zero, then every 2 ms. False also covers a pid that
// is not a child to wait for; `status` has meaning only when the result is true.
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool canSwitchUser() { return geteuid() == 0; }

std::string noCustomRates() {
  // Asked as the tool asks: a termios2 read, on a pty of our own.
  os::uniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // Without a pty nothing is known about the speeds, so no reason to skip is given.
  if (master.fd < 0) return "";
  uint32_t baud = 0;
  if (os::readSpeed(master.fd, baud) != ENOSYS) return "";
  return "custom line speeds cannot be set here: termios2 (TCGETS2/TCSETS2) is not "
         "implemented, as under qemu-user; standard rates are tested";
}

std::string unprivileged(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  os::uniqueFd readEnd, writeEnd;
  if (!makePipe(readEnd, writeEnd)) return errnoText("pipe");
  const pid_t pid = fork();
  if (pid < 0) return errnoText("fork");
  if (pid == 0) {
    std::string text = "setresuid failed";
    // The group changes before the user, since giving up root first would take away the right to
    // change groups. When not root, the first test succeeds and no switch is tried.
    if (!canSwitchUser() ||
        (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)) {
      text = body();
    }
    (void)!write(writeEnd.fd, text.data(), text.size());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  writeEnd.reset();
  std::string got;
  const clock::time_point deadline = clock::now() + limit;
  pollfd p{readEnd.fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(readEnd.fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // The child normally exits right after its write, so 100 ms is enough; one that is still inside
  // `body` at the deadline is killed here.
  if (!waitFor(pid, std::chrono::milliseconds(100), status)) {
    kill(pid, SIGKILL);
    reap(pid, status);
  }
  return got;
}

// The source is left with -1 in each handle, so its destructor neither kills the child nor closes
// the pipes now owned here.
runningProgram::runningProgram(runningProgram&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      outSoFar(std::move(other.outSoFar)) {}

runningProgram::~runningProgram() {
  if (pid > 0) {
    // Killed before the reap, which waits without a bound.
    kill(pid, SIGKILL);
    int status;
    reap(pid, status);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

stalledPipe::~stalledPipe() {
  if (readEnd >= 0) close(readEnd);
  if (writeEnd >= 0) close(writeEnd);
}

void makeFullPipe(stalledPipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  const std::string block(4096, 'x');
  // Non-blocking while filling, or the write that no longer fits would hang with nobody reading.
  // For example, a 65536-byte pipe takes 16 blocks of 4096, and the 17th write fails with EAGAIN.
  while (write(fds[1], block.data(), block.size()) > 0) {
  }
  // The read end stays non-blocking, for the test to drain.
  if (errno != EAGAIN || fcntl(fds[1], F_SETFL, 0) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  pipe.readEnd = fds[0];
  pipe.writeEnd = fds[1];
}

runningProgram startProgram(const std::string& path, const std::vector<std::string>& args,
                            const startOptions& options) {
  runningProgram program;
  os::uniqueFd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    ADD_FAILURE() << "cannot run " << path << ": " << errnoText("pipe");
    return program;
  }
  // Closed before the child exists: no reader is left anywhere.
  if (options.closedOutput) outRead.reset();
  // A caller's descriptor replaces the pipe's write end; the unused pipe closes on return.
  const int outFd = options.outputTo >= 0 ? options.outputTo : outWrite.fd;
  const int errFd = options.errorTo >= 0 ? options.errorTo : errWrite.fd;
  std::string failure;
  const pid_t pid = spawnProgram(path, args, outFd, errFd, SIGKILL, failure,
                                 options.ignoredSignals);
  if (pid < 0) {
    ADD_FAILURE() << "cannot run " << path << ": " << failure;
    return program;
  }
  program.pid = pid;
  // The read end passes to `program`, while the write ends close on return. If the parent kept
  // one, finish would not see end of file when the child exits.
  if (options.outputTo < 0) program.out = std::exchange(outRead.fd, -1);
  if (options.errorTo < 0) program.err = std::exchange(errRead.fd, -1);
  return program;
}

runningProgram startVandrik(const std::vector<std::string>& args, const startOptions& options) {
  std::vector<std::string> words = vandrikCommand();
  words.insert(words.end(), args.begin(), args.end());
  return startProgram(words.front(), std::vector(words.begin() + 1, words.end()), options);
}

bool waitForOutput(runningProgram& program, const std::string& text,
                   std::chrono::milliseconds limit) {
  const clock::time_point deadline = clock::now() + limit;
  // The whole text is searched again after each read, so a match split over two reads is found;
  // text read by an earlier call counts at once.
  while (program.outSoFar.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (program.out < 0 || left.count() <= 0) return false;
    pollfd p{program.out, POLLIN, 0};
    // The cast rounds down, so one is added: with 4.7 ms left, poll waits 5 ms and does not wake
    // just short of the deadline.
    const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(program.out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the program ended without writing it
    program.outSoFar.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void signalProgram(const runningProgram& program, int sig) {
  // The guard matters because kill with pid -1 would signal every process the user may signal.
  if (program.pid > 0) kill(program.pid, sig);
}

processResult finish(runningProgram& program, std::chrono::milliseconds limit) {
  processResult result;
  if (program.pid <= 0) {
    result.exitCode = 127;
    return result;
  }
  // Text that waitForOutput already took from the pipe goes first, which keeps standard output
  // complete and in order.
  result.out = std::move(program.outSoFar);
  // Read both pipes until both end or the time is up. After a kill, a
  // grandchild could still hold a pipe: drain for a short while at most.
  clock::time_point deadline = clock::now() + limit;
  bool killed = false;
  // Both pipes are polled together, so a program that fills one while the other is quiet does not
  // block. poll skips an entry of -1, which stands for a redirected or finished stream.
  std::array<pollfd, 2> fds = {pollfd{program.out, POLLIN, 0}, pollfd{program.err, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // The first expiry kills the program and allows 2 s more for draining; the second ends the
    // loop with what has been read.
    if (left.count() <= 0) {
      if (killed) break;
      kill(program.pid, SIGKILL);
      killed = true;
      deadline = clock::now() + std::chrono::seconds(2);
      continue;
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP counts too: a pipe whose writers are gone may report only that, and the read is
      // what turns it into end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of file (the owner still closes it)
      }
    }
  }

  int status = 0;
  reap(program.pid, status);
  // Once reaped, the pid may be given to another process, so the destructor must not kill it. The
  // pipe ends stay open until then.
  program.pid = -1;
  // An exit with status 3 gives exitCode 3 and signal 0; a death by SIGKILL leaves exitCode at -1
  // and sets signal to 9.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

processResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  runningProgram program = startProgram(path, args);
  return finish(program, limit);
}

processResult runVandrik(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  runningProgram program = startVandrik(args);
  return finish(program, limit);
}

}  // namespace vandrik::support

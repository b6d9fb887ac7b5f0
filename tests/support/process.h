// Running the built programs from tests.
//
// Every child gets /dev/null as standard input, starts with default signal
// handling (but for the signals a test asks to be ignored) and an empty
// signal mask, and receives a signal of the caller's choice if the test
// process dies first (PR_SET_PDEATHSIG), so a crashed test leaves nothing
// running. runProgram always reaps its child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vandrik::support {

// Paths of the built programs (injected by CMake). In a cross build the
// simulator is a native one: the arm64 build's could not read the line
// speed under qemu-user.
std::string vandrikBinary();
std::string simulatorBinary();
// The gateway as built (in a cross build, the cross-built one: started
// through gatewayCommand).
std::string gatewayBinary();
// The words that start vandrik: its path, behind the emulator's command in
// a cross build (nothing here can exec an arm64 program directly).
std::vector<std::string> vandrikCommand();
std::vector<std::string> gatewayCommand();

struct processResult {
  int exitCode = -1;  // -1 if killed by a signal
  int signal = 0;     // the signal that killed it, else 0
  std::string out;
  std::string err;
};

// Runs path with args, captures standard output and error, and kills the
// program (SIGKILL) if it outlives `limit`: then exitCode is -1 and signal
// SIGKILL. A program that cannot be started is reported with ADD_FAILURE
// and exit code 127. The same as startProgram, then finish.
processResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
processResult runVandrik(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program started without waiting for it: signal it when the test wants,
// then collect it with finish(). If the test ends first (an assertion), the
// destructor kills and reaps it.
struct runningProgram {
  pid_t pid = -1;
  int out = -1;  // read ends of its standard output and error
  int err = -1;
  std::string outSoFar;  // what waitForOutput has read of standard output

  runningProgram() = default;
  runningProgram(const runningProgram&) = delete;
  runningProgram& operator=(const runningProgram&) = delete;
  runningProgram(runningProgram&& other) noexcept;
  runningProgram& operator=(runningProgram&& other) = delete;
  ~runningProgram();
};

// How a program is started, beyond its words.
struct startOptions {
  // Ignored from the start, as a shell leaves SIGINT to a background job
  // and nohup leaves SIGHUP.
  std::vector<int> ignoredSignals = {};
  // Standard output a pipe whose read end is closed before the program
  // starts, as behind a reader that went away: every write to it fails
  // (EPIPE, and SIGPIPE unless ignored). The program's `out` is then -1.
  bool closedOutput = false;
  // Standard error on this descriptor of the caller's rather than on a pipe
  // (a pipe the test fills, say); the program's `err` is then -1.
  int errorTo = -1;
  // The same for standard output (/dev/full, a pipe the test stalls); the
  // program's `out` is then -1.
  int outputTo = -1;
};

// A pipe whose reader stopped reading: filled until it takes no more, its
// write end blocking, as a standard error is. Both ends -1 if it could not
// be made; both are closed with it.
struct stalledPipe {
  int readEnd = -1, writeEnd = -1;

  stalledPipe() = default;
  stalledPipe(const stalledPipe&) = delete;
  stalledPipe& operator=(const stalledPipe&) = delete;
  ~stalledPipe();
};
// Fills `pipe` as above.
void makeFullPipe(stalledPipe& pipe);

// Starts path with args, standard output and error on pipes. A program that
// cannot be started is reported with ADD_FAILURE and has pid -1.
runningProgram startProgram(const std::string& path, const std::vector<std::string>& args,
                            const startOptions& options = {});
runningProgram startVandrik(const std::vector<std::string>& args, const startOptions& options = {});

// Reads the program's standard output until it holds `text` (true), it
// ends, or `limit` passes. The output stays for finish() to return.
bool waitForOutput(runningProgram& program, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends sig to the program if it is still there to receive it.
void signalProgram(const runningProgram& program, int sig);

// Collects the program's output and exit. It is killed (SIGKILL) if it has
// not ended within `limit`: then exitCode is -1 and signal SIGKILL. A
// program that never started gives exit code 127.
processResult finish(runningProgram& program,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// In a child between fork and exec: no signal blocked, and the signals
// the tests send or the programs catch at their default action, whatever
// the test runner set.
void defaultSignalsInChild();

// Starts path with args, standard output and error on the given descriptors,
// and `ignoredSignals` ignored. Returns the pid, or -1 with the reason in
// `failure` (exec failures included). The caller must reap the child.
pid_t spawnProgram(const std::string& path, const std::vector<std::string>& args, int outFd,
                   int errFd, int deathSignal, std::string& failure,
                   const std::vector<int>& ignoredSignals = {});

// Waits at most `limit` for the child to end; true and its status if it did.
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int& status);

// Waits for the child to end, however long it takes (after a SIGKILL, say),
// through interrupting signals; its status in `status`.
void reap(pid_t pid, int& status);

// Runs `body` in a forked child as a user whom exclusive use binds, and
// returns the text it produced. The suite run as root switches the child to
// the user nobody (65534); run by anyone else, the child is already such a
// user and keeps its identity. The child is killed if it outlives `limit`;
// "setresuid failed" if the switch failed.
std::string unprivileged(const std::function<std::string()>& body,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the suite can act as a second user (it runs as root): only a
// test that needs another user than the one running it asks.
bool canSwitchUser();

// Why exact custom line speeds cannot be set here, or "" when they can.
// Under qemu-user the termios2 ioctls fail with ENOSYS, and only there does
// a test of a custom rate skip (with this text); a native failure of any
// other kind is left for the test to report.
std::string noCustomRates();

}  // namespace vandrik::support

// A program at the other end of a line, started for one test: the
// simulator (sim.h) and the libmodbus peer (interop/peer.h) are both this.
//
// Such a program takes -link PATH and -transcript FILE, publishes the link
// when its line is ready, records each request it takes as "rx N <hex>",
// and writes a final "coils xx" line when it ends on SIGTERM.
//
// A childProgram owns its process and a temporary directory holding the
// link, the transcript and the program's standard output and error (one
// file, so a failure shows them in order). It ends the process (SIGTERM,
// then SIGKILL after 5 s) and removes the directory when it goes out of
// scope, also when an assertion ends the test early. If the program did
// not exit with status 0 by itself or on SIGTERM (a crash, a sanitizer
// report), the test fails with its output.
//
// A program that does not start fails the test and ends it: the caller
// never holds one without a link, so needs no check of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrik::support {

// What to start: the program and the name of its link.
struct childKind {
  std::string name;      // in failure reports, and the temporary directory's name
  std::string path;
  std::string linkName;  // the link's file name in the directory
  // Set: the program publishes no link but says where it is ready, as a
  // line "<readyWord> WHERE" on standard output; it gets no -link, and
  // WHERE becomes its `link`. The simulator's "listening 127.0.0.1:40123".
  std::string readyWord = "";
};

struct childProgram {
  std::string name;
  std::string link;  // the tool's end of the line: give this to -port (for a
                     // listening program HOST:PORT, behind a scheme)
  std::string transcriptPath;
  pid_t pid = -1;
  std::string directory;  // temporary, owned

  childProgram() = default;
  childProgram(const childProgram&) = delete;
  childProgram& operator=(const childProgram&) = delete;
  childProgram(childProgram&& other) noexcept;
  childProgram& operator=(childProgram&& other) noexcept;
  ~childProgram();

  // Current lines of the transcript (complete lines only).
  std::vector<std::string> transcript() const;
  // The hex of each request taken ("rx N <hex>" lines), in order.
  std::vector<std::string> received() const;
  // Waits (bounded) until the transcript shows request n (numbered from 1);
  // true if it does. The request is taken, and its reply (if any) about to
  // go out.
  bool waitForRequest(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits (bounded) until a transcript line starts with `prefix`; true if
  // one does. For input the program records but does not answer.
  bool waitForLine(const std::string& prefix,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // What the program wrote on standard output and error so far.
  std::string output() const;
  // Ends the program now (SIGTERM, bounded wait) and returns the value of
  // its final "coils xx" line ("" if absent). Safe to call again.
  std::string stop();
};

// What startChild throws when the program did not start, after the
// failure is reported. A function that returns a value cannot use ASSERT_*;
// GoogleTest reports an exception thrown out of a test body as a failure
// and runs no more of that test.
struct startFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts kind.path with -link <dir>/<linkName> -transcript <dir>/transcript
// and `args`, and waits (at most 10 s) for the link to appear (or, with a
// readyWord, for its line: then without -link). On failure
// the test fails (ADD_FAILURE, with the program's output) and is ended:
// startFailed is thrown. A program returned has its link.
childProgram startChild(const childKind& kind, const std::vector<std::string>& args);

// The whole file, "" when it cannot be read: a program's output or log.
std::string readFile(const std::string& path);

// Fails the test with `report` and ends it (startFailed): for the fixtures
// of programs that did not start.
[[noreturn]] void failStart(const std::string& name, const std::string& report);

}  // namespace vandrik::support

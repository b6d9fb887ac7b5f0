// Report lines and the error line: formatted first, then written in one go.
//
// A report line that cannot be written (a full disk, a closed stdout) must
// not change what the command does with the relays, and above all must not
// end the process half-way: fmt::print to a FILE* throws when the write
// fails, and an uncaught exception aborts. Nor does a closed pipe: main
// ignores SIGPIPE before anything else, so a reader that went away is one
// more failed write. So every line is written as it is made and the run
// goes on, but the report stream remembers the first write that failed:
// the run ends with it as its error, for a line lost to a full disk is no
// success. A reader that has gone (EPIPE) chose not to read, and is not
// remembered.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "vandrik/error.h"

namespace vandrik {

// The form of the report lines: text for people, or JSON Lines (-json)
// for programs.
enum class reportForm { text, json };

// Where the report lines go (standard output), in which form, and the
// first of its writes that failed: "write standard output: no space left
// on device".
struct reportStream {
  std::FILE* out = nullptr;
  error failed;
  reportForm form = reportForm::text;
  // Raised by a run that a signal stopped (sequence), for the rest of the
  // process: from then on a line that finds no room at once is lost, not
  // waited for, up to the run's last (the error object of -json). A reader
  // that is there but does not read must not hold the end of a run the
  // operator stopped.
  bool cancelled = false;
};

// Writes text to out as it stands and flushes it; failures are ignored
// (the error line: there is nothing left to tell them to).
void writeText(std::FILE* out, std::string_view text);
// The same for a report line; a failure other than EPIPE is kept in
// report.failed unless one is kept already. Once report.cancelled is
// raised, a line that has no room now is dropped unwritten. Commands write their lines
// through report::emit (tools/vandrik/report), which calls this.
void writeText(reportStream& report, std::string_view text);

template <typename... Args>
void printTo(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
  writeText(out, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vandrik

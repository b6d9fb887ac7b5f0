// Report lines and the error line: formatted first, then written in one go.
//
// The outcome of the write is ignored on purpose. A report line that cannot
// be written (a full disk, a closed stdout) must not change what the command
// does with the relays, and above all must not end the process half-way:
// fmt::print to a FILE* throws when the write fails, and an uncaught
// exception aborts. Nor does a closed pipe: main ignores SIGPIPE before
// anything else, so a reader that went away is one more failed write.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <utility>

namespace vandrik {

// Writes text to out as it stands and flushes it; failures are ignored.
void writeText(std::FILE* out, std::string_view text);

template <typename... Args>
void printTo(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
  writeText(out, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vandrik

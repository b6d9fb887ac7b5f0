// The entry's dispatcher: picks the command by its first word, parses its
// settings, makes the run's one context from them (commands.h) and has the
// command execute its settings within it.
//
// `run` takes the argument words (without the program name) and the report
// stream (standard output) and returns the command's error unchanged, joined
// with the first failed write of a report line if there was one, -json's
// error object included ("write standard output: E"; a reader that went
// away is none; a stdout closed from the start is "bad file descriptor",
// os/standard.h); only `main`
// prints an error. The run's start, from which a -trace counts, is
// the call.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vandrik/error.h"

namespace vandrik {

inline constexpr const char* versionText = "dev";
// Scripts compare this line byte for byte: it names the five commands it
// always named. scan and version answer too, and are shown by vandrik(1),
// the README and the completion, not here.
inline constexpr const char* usageText =
    "use: vandrik probe|status|set|set-temporary|sequence (use -port; writes require -confirm)";

// A new plain error holding the usage text.
error usageError();

error run(const std::vector<std::string>& args, std::FILE* report);

}  // namespace vandrik

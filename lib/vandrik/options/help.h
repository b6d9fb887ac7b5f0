// The flag listing a program prints for -help, made from its flag set.
//
// One entry per flag, in registration order: two spaces, the dash and the
// name, and the word for its value, then the flag's help from column 25,
// wrapped before column 80 (a head too wide for its column gets a line of
// its own). A word of the help in back quotes names the value and loses
// its quotes ("publish the device as `PATH`"); without one the kind names
// it: TEXT, N, DUR, nothing for a boolean. A default shows as
// " (default X)" unless it is zero or empty. The last entry is -h, -help,
// which no program registers: parse answers it with helpRequested().
#pragma once

#include <string>

#include "vandrik/options/flags.h"

namespace vandrik::options {

// The defaults are read from the bound fields: call it before parsing.
std::string helpText(const flagSet& set);

}  // namespace vandrik::options

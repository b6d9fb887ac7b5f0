// The simulator's standard output and error: what it says there must never
// end or hold it. No fmt::print (it throws when a write fails), SIGPIPE
// ignored (main.cpp), and a stream that takes nothing for a second is
// given up on.
#pragma once

#include <string_view>

namespace vandrik::sim {

// Writes all of `text` to `fd`, or as much as goes before a write fails or
// the stream has had no room for a second.
void say(int fd, std::string_view text);

}  // namespace vandrik::sim

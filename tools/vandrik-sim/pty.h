// The pseudo-terminal that stands for the serial line, and its published
// name.
//
// The simulator holds the master and, for its whole life, one slave
// descriptor of its own: without it every close by the tool would leave the
// master reporting POLLHUP at once on every poll (a busy loop), and the pty
// would not stay usable across the tool's many opens. The slave is made
// world-writable so that tests can open it as an unprivileged user. The link
// is published last, when the line is ready: it is the readiness signal.
#pragma once

#include <string>

#include "vandrik/error.h"
#include "vandrik/os/fd.h"

namespace vandrik::sim {

struct pty {
  os::uniqueFd master;  // non-blocking, raw
  os::uniqueFd slave;   // held only to keep the line alive
  std::string slavePath;
};

error openPty(pty& out);

// Points `link` at `target`. An existing symlink is replaced in one step;
// any other file at `link` is refused and left alone.
error publishLink(const std::string& target, const std::string& link);

// Removes `link` if it still points at `target`: a link that someone else has
// replaced meanwhile is theirs.
void withdrawLink(const std::string& target, const std::string& link);

// Owns a published link: withdraws it when it goes out of scope.
struct linkGuard {
  std::string target;
  std::string link;

  linkGuard(std::string t, std::string l) : target(std::move(t)), link(std::move(l)) {}
  linkGuard(const linkGuard&) = delete;
  linkGuard& operator=(const linkGuard&) = delete;
  ~linkGuard() { release(); }
  void release() {
    if (!link.empty()) withdrawLink(target, link);
    link.clear();
  }
};

}  // namespace vandrik::sim

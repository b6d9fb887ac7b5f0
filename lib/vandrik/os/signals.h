// Signal sets written as lists: the programs block the signals they take
// from a signalfd.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace vandrik::os {

inline sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : signals) sigaddset(&set, sig);
  return set;
}

}  // namespace vandrik::os

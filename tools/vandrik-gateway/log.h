// The gateway's log: one line on standard error per event a person would
// want to see, "vandrik-gateway: " first. A line is written only when
// standard error takes it at once (the journal's pipe full must not hold
// the line), else dropped.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "vandrik/trace/trace.h"

namespace vandrik::gateway {

template <typename... Args>
void logLine(fmt::format_string<Args...> text, Args&&... args) {
  std::string line = "vandrik-gateway: " + fmt::format(text, std::forward<Args>(args)...) + "\n";
  modbus::writeWithoutWaiting(2, line);
}

}  // namespace vandrik::gateway

// system-judge checks|count FOLDER: judges what reached the host in a run
// of the system stage (scripts/system-test.sh), from the files it left in
// FOLDER (run.h). Prints a line per check and "N passed, M failed"; exits
// 1 when a check failed or the files cannot be read, 2 on wrong usage.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "run.h"
#include "vandrik/print.h"

int main(int argc, char** argv) {
  // A reader that went away is one more failed write, not the end.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view which = argc == 3 ? argv[1] : "";
  if (which != "checks" && which != "count") {
    vandrik::printTo(stderr, "usage: system-judge checks|count FOLDER\n");
    return 2;
  }
  const auto m = which == "count" ? vandrik::judge::mode::count : vandrik::judge::mode::checks;
  const auto r = vandrik::judge::loadRun(argv[2], m);
  if (r.err) {
    vandrik::printTo(stderr, "system: judge: {}\n", r.err);
    return 1;
  }
  return vandrik::judge::judgeRun(r.value, stdout, stderr);
}

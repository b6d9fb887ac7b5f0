// A whole system-stage run as the script leaves it in its scratch folder,
// and the report judged from it:
//   lines            the data lines: NAME DEVICE BAUD ADDRESS COILS KIND
//   console          what the guest printed, its "CHECK NAME ok|FAIL" lines
//   steps            at every SYNC, "TAG: time EPOCHREALTIME" and, for each
//                    transcript and the trace, "TAG: FILE LINES" (TAG is
//                    "begin|end CHECK")
//   NAME.transcript  each line's simulator transcript
//   trace            qemu's trace
#pragma once

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "judge.h"
#include "vandrik/error.h"

namespace vandrik::judge {

struct dataLine {
  std::string name, device, baud, address, kind;
  unsigned coils = 0;  // the simulator's starting coils
  driver line = driver::ftdi;
};
result<std::vector<dataLine>> parseLines(std::string_view text);

// The checks the guest runs, in its order: every check of a run, or the
// one status of --count-status.
enum class mode { checks, count };
std::vector<std::string> checksOf(std::span<const dataLine> lines, mode m);

// Where each file stood at every SYNC ("TAG/FILE", FILE the line's name or
// "trace"), and when ("TAG").
struct syncs {
  std::map<std::string, size_t> at;
  std::map<std::string, std::string> when;
};
result<syncs> parseSteps(std::string_view text);

// The time from one EPOCHREALTIME to another, in tenths: "1.3 s".
std::string between(std::string_view from, std::string_view to);

// The guest's verdict on each check it reported: "ok", "FAIL".
std::map<std::string, std::string> guestVerdicts(std::string_view console);

// A file's lines, as the shell reads them (a last line without its newline
// counts).
std::vector<std::string> linesOf(std::string_view text);

struct run {
  mode m = mode::checks;
  std::vector<dataLine> lines;
  std::map<std::string, std::vector<std::string>> transcripts;  // by line name
  std::vector<std::string> trace;
  syncs positions;
  std::map<std::string, std::string> verdicts;
};
result<run> loadRun(const std::string& folder, mode m);

// The step of one check, out of the run; an error when the guest never
// marked it.
result<step> stepOf(const run& r, const std::string& check);

// Judges the run: the report lines to out (and the transcripts that do not
// add up to err), each written as it is made. 0 when every check passed.
int judgeRun(const run& r, std::FILE* out, std::FILE* err);

}  // namespace vandrik::judge

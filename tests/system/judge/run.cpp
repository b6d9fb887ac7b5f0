/*
 * Turns the folder a run left behind into a report. loadRun reads the files into one run, stopping
 * at the first that cannot be read or parsed; judgeRun then takes the checks in the guest's order,
 * asks the guest's own verdict first, and only for those that passed cuts out the step with stepOf
 * and hands it to hostCheck. The cutting rests on line counts taken at each SYNC, so files must be
 * split into lines just as they were counted. A step views the run's trace, so the run has to
 * outlive it.
 */
#include "run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "vandrik/print.h"

namespace vandrik::judge {

namespace {

// A run of blanks and tabs is one separator, and blanks at either end give no word, so a blank
// line gives an empty vector.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// True only if the whole string is one number that fits T. std::from_chars alone would take 12
// from 12x, and it accepts no leading blank, plus sign or 0x. After a false, out may still have
// been changed.
template <typename T>
bool number(std::string_view s, T& out, int base = 10) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {{}, errorf("open {}: {}", path, std::strerror(errno))};
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // fread returns 0 at the end and on an error alike, so the stream has to be asked, and before
  // fclose ends it.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {{}, errorf("read {}: failed", path)};
  return {std::move(text), {}};
}

}  // namespace

// A newline ends a line rather than starting one: a, an empty line and b give three entries, and a
// newline after b adds no fourth. Empty lines must stay, or the SYNC line counts would point at
// the wrong entries.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

result<std::vector<dataLine>> parseLines(std::string_view text) {
  std::vector<dataLine> out;
  for (const std::string& line : linesOf(text)) {
    const auto w = words(line);
    if (w.empty()) continue;
    dataLine d;
    // Left empty unless there are six words, so w[4] is not read past the end and number fails
    // below. The value is always hexadecimal: 0x05 and 05 both give 5, once the prefix from_chars
    // does not accept is gone.
    std::string_view coils = w.size() == 6 ? std::string_view(w[4]) : "";
    if (coils.starts_with("0x")) coils.remove_prefix(2);
    if (w.size() != 6 || !number(coils, d.coils, 16)) {
      return {{}, errorf("data line \"{}\": want NAME DEVICE BAUD ADDRESS COILS KIND", line)};
    }
    d.name = w[0], d.device = w[1], d.baud = w[2], d.address = w[3], d.kind = w[5];
    const std::string_view dev = d.device;
    if (dev.starts_with("/dev/ttyUSB")) {
      d.line = driver::ftdi;
    } else if (dev.starts_with("/dev/ttyS")) {
      d.line = driver::uart16550;
    } else if (dev.starts_with("/dev/ttyAMA")) {
      d.line = driver::pl011;
    } else {
      return {{}, errorf("data line \"{}\": no driver known for {}", line, dev)};
    }
    out.push_back(std::move(d));
  }
  return {std::move(out), {}};
}

// The names must match those in the guest's CHECK lines letter for letter; one that differs is
// reported as never run. A basic pl011 line gets 3 + 5 = 8 checks, a full line named ftdi 3 + 2 +
// 5 + 5 + 3 = 18.
std::vector<std::string> checksOf(std::span<const dataLine> lines, mode m) {
  if (m == mode::count) return {"ftdi:count"};
  std::vector<std::string> out;
  auto add = [&](const std::string& name, std::initializer_list<std::string_view> whats) {
    for (std::string_view what : whats) out.push_back(fmt::format("{}:{}", name, what));
  };
  for (const dataLine& l : lines) {
    if (l.kind == "echo") {
      add(l.name, {"echo", "echo-missing", "echo-rs485"});
      continue;
    }
    add(l.name, {"status", "trace", "set"});
    if (l.name == "ftdi") add(l.name, {"custom-rate", "low-latency"});
    if (l.kind == "full") add(l.name, {"set-temporary", "sequence-sigint", "probe", "busy", "after-sigkill"});
    add(l.name, {"rs485-status", "rs485-rts", "rs485-rts-inverted", "rs485-kernel", "rs485-probe"});
    if (l.kind == "full") add(l.name, {"gateway-status", "gateway-set", "gateway-stop"});
  }
  return out;
}

result<syncs> parseSteps(std::string_view text) {
  syncs s;
  for (const std::string& line : linesOf(text)) {
    // Looks for the last colon and blank, as the tag holds a colon of its own: "begin ftdi:status:
    // ftdi.transcript 12" is stored as 12 under "begin ftdi:status/ftdi".
    const size_t colon = line.rfind(": ");
    const auto w = colon == std::string::npos ? std::vector<std::string>{} : words(line.substr(colon + 2));
    size_t n = 0;
    if (w.size() != 2 || (w[0] != "time" && !number(w[1], n))) {
      return {{}, errorf("steps line \"{}\": want TAG: FILE LINES or TAG: time SECONDS", line)};
    }
    const std::string tag = line.substr(0, colon);
    std::string_view file = w[0];
    if (file == "time") {
      s.when[tag] = w[1];
      continue;
    }
    if (file.ends_with(".transcript")) file.remove_suffix(std::string_view(".transcript").size());
    s.at[fmt::format("{}/{}", tag, file)] = n;
  }
  return {std::move(s), {}};
}

std::string between(std::string_view from, std::string_view to) {
  // The shell's EPOCHREALTIME: seconds and six decimals, the point the
  // locale's.
  auto micros = [](std::string_view t) {
    std::string digits;
    for (char c : t) {
      if (c != '.' && c != ',') digits += c;
    }
    long long v = 0;
    return number(digits, v) ? v : -1;
  };
  const long long a = micros(from), b = micros(to);
  if (a < 0 || b < 0) return "? s";
  const long long us = b - a;
  // Cut, not rounded: 1350000 microseconds give 1 and 3, so "1.3 s".
  return fmt::format("{}.{} s", us / 1000000, us / 100000 % 10);
}

std::map<std::string, std::string> guestVerdicts(std::string_view console) {
  std::map<std::string, std::string> out;
  for (const std::string& line : linesOf(console)) {
    const std::string_view l = line;
    if (!l.starts_with("CHECK ") || !(l.ends_with(" ok") || l.ends_with(" FAIL"))) continue;
    const auto w = words(l);
    // "CHECK ok" alone gets through the test above, its ok serving as both name and verdict; it
    // names no check.
    if (w.size() < 3) continue;
    // The rest of the line after the check's name, as the shell's read
    // leaves it in its last variable.
    const size_t name = l.find(w[1], 6);
    std::string_view verdict = l.substr(name + w[1].size());
    while (!verdict.empty() && (verdict.front() == ' ' || verdict.front() == '\t')) verdict.remove_prefix(1);
    // A name reported twice keeps its last verdict. Anything longer than ok, such as a reason
    // ending in FAIL, is kept whole and later printed as the guest's reason.
    out[w[1]] = std::string(verdict);
  }
  return out;
}

result<run> loadRun(const std::string& folder, mode m) {
  run r;
  r.m = m;
  auto lines = readFile(folder + "/lines");
  if (lines.err) return {{}, lines.err};
  auto parsed = parseLines(lines.value);
  if (parsed.err) return {{}, parsed.err};
  r.lines = std::move(parsed.value);
  for (const dataLine& l : r.lines) {
    auto t = readFile(fmt::format("{}/{}.transcript", folder, l.name));
    if (t.err) return {{}, t.err};
    r.transcripts[l.name] = linesOf(t.value);
  }
  auto trace = readFile(folder + "/trace");
  if (trace.err) return {{}, trace.err};
  r.trace = linesOf(trace.value);
  auto steps = readFile(folder + "/steps");
  if (steps.err) return {{}, steps.err};
  auto positions = parseSteps(steps.value);
  if (positions.err) return {{}, positions.err};
  r.positions = std::move(positions.value);
  auto console = readFile(folder + "/console");
  if (console.err) return {{}, console.err};
  r.verdicts = guestVerdicts(console.value);
  return {std::move(r), {}};
}

result<step> stepOf(const run& r, const std::string& check) {
  const std::string name = check.substr(0, check.find(':'));
  size_t at[2][2] = {};  // [begin|end][transcript|trace]
  const char* tags[2] = {"begin", "end"};
  for (int i = 0; i < 2; ++i) {
    const std::string tag = fmt::format("{} {}", tags[i], check);
    const auto t = r.positions.at.find(tag + "/" + name);
    const auto q = r.positions.at.find(tag + "/trace");
    if (t == r.positions.at.end() || q == r.positions.at.end()) {
      return {{}, errorf("no SYNC {} from the guest", tag)};
    }
    at[i][0] = t->second;
    at[i][1] = q->second;
  }
  const auto line = std::find_if(r.lines.begin(), r.lines.end(), [&](const dataLine& l) { return l.name == name; });
  const auto transcript = r.transcripts.find(name);
  if (line == r.lines.end() || transcript == r.transcripts.end()) {
    return {{}, errorf("no data line {}", name)};
  }
  const std::vector<std::string>& all = transcript->second;
  // Order and upper ends checked together keep each range inside its file; first, subspan and the
  // iterators below do no checking of their own.
  if (at[0][0] > at[1][0] || at[1][0] > all.size() || at[0][1] > at[1][1] || at[1][1] > r.trace.size()) {
    return {{}, errorf("the SYNCs of {} point past the files", check)};
  }
  step s;
  s.check = check;
  s.line = line->line;
  // The steps file gives positions, not coils, so the state at the step's start is worked out by
  // replaying the transcript up to there from the line's starting coils.
  s.coilsBefore = replay(std::span(all).first(at[0][0]), line->coils).coils.back();
  s.transcript.assign(all.begin() + static_cast<long>(at[0][0]), all.begin() + static_cast<long>(at[1][0]));
  s.trace = std::span(r.trace).subspan(at[0][1], at[1][1] - at[0][1]);
  // The latency timer as the step found it: the last one set, or the
  // driver's default, 16 ms.
  s.latencyBefore = lastLatencyTimer(std::span(r.trace).first(at[0][1]), 16);
  return {std::move(s), {}};
}

int judgeRun(const run& r, std::FILE* out, std::FILE* err) {
  // One transcript that disagrees with its final line fails the checks of all lines, as each
  // step's coilsBefore comes from such a replay. Checks the guest itself failed keep the guest's
  // reason.
  bool addsUp = true;
  for (const dataLine& l : r.lines) {
    const auto& t = r.transcripts.at(l.name);
    if (error e = finalCoilsAddUp(l.name, t, replay(t, l.coils))) {
      printTo(err, "system: {}\n", e);
      addsUp = false;
    }
  }
  int passed = 0, failed = 0;
  for (const std::string& check : checksOf(r.lines, r.m)) {
    std::string why, seen;
    const auto guest = r.verdicts.find(check);
    if (guest == r.verdicts.end() || guest->second != "ok") {
      why = "guest: " + (guest == r.verdicts.end() || guest->second.empty() ? "never ran" : guest->second);
    } else if (!addsUp) {
      why = "the transcripts do not add up";
    } else {
      auto s = stepOf(r, check);
      // A step that cannot be cut out counts as a host failure of this one check; the others are
      // still judged.
      const result<std::string> host = s.err ? result<std::string>{{}, s.err} : hostCheck(s.value);
      if (host.err) {
        why = "host: " + host.err.message();
      } else if (!host.value.empty()) {
        seen = ": " + host.value;
      }
    }
    if (why.empty()) {
      ++passed;
      const auto& when = r.positions.when;
      const auto from = when.find("begin " + check), to = when.find("end " + check);
      // A missing time costs only the figure, not the check.
      const std::string took = from == when.end() || to == when.end() ? "? s" : between(from->second, to->second);
      printTo(out, "system: ok: {} ({}){}\n", check, took, seen);
    } else {
      ++failed;
      // A reason that quotes transcript lines ends with the last of them.
      while (!why.empty() && why.back() == '\n') why.pop_back();
      printTo(out, "system: FAILED: {}: {}\n", check, why);
    }
  }

  // What one status costs on the USB: the control requests between the
  // SYNCs around it, in order.
  const std::string counted = r.m == mode::count ? "ftdi:count" : "ftdi:low-latency";
  const auto& at = r.positions.at;
  const auto from = at.find("begin " + counted + "/trace"), to = at.find("end " + counted + "/trace");
  // Printed only when both marks exist and lie within the trace; a run without an ftdi line just
  // leaves this out, and the counts of passed and failed stay as they are.
  if (from != at.end() && to != at.end() && from->second <= to->second && to->second <= r.trace.size()) {
    const auto requests = controlRequests(std::span(r.trace).subspan(from->second, to->second - from->second));
    std::string list;
    for (const std::string& q : requests) list += (list.empty() ? "" : ", ") + q;
    printTo(out, "system: one status over the FTDI adapter: {} USB control requests: {}\n", requests.size(), list);
  }
  printTo(out, "{} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace vandrik::judge

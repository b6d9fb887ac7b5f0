// Whole runs as the script leaves them, cut down from real ones
// (fixtures/README.md): the report the system stage prints and its exit
// status, and what the run's own bookkeeping (the guest's verdicts, the
// SYNC positions, the transcripts' final coils) does to it.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vandrik::judge {
namespace {

run loaded(const std::string& folder, mode m) {
  auto r = loadRun(std::string(JUDGE_FIXTURES) + "/" + folder, m);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

struct report {
  int status = -1;
  std::string out, err;
};

// judgeRun's lines, as the script's reader would see them.
report judged(const run& r) {
  report rep;
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  std::FILE* err = open_memstream(&errText, &errSize);
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "open_memstream failed";
    return rep;
  }
  rep.status = judgeRun(r, out, err);
  std::fclose(out);
  std::fclose(err);
  rep.out.assign(outText, outSize);
  rep.err.assign(errText, errSize);
  std::free(outText);
  std::free(errText);
  return rep;
}

TEST(Run, CountStatusAsRecorded) {
  const report rep = judged(loaded("count-run", mode::count));
  EXPECT_EQ(rep.out,
            "system: ok: ftdi:count (0.0 s)\n"
            "system: one status over the FTDI adapter: 10 USB control requests: 0x4000 0x0, 0x4004 0x8, "
            "0x4003 0x809c, 0x4002 0x0, 0x4001 0x303, 0x4009 0x1, 0x4009 0x0, 0xc005 0x0, 0x4002 0x0, "
            "0x4001 0x300\n"
            "1 passed, 0 failed\n");
  EXPECT_EQ(rep.err, "");
  EXPECT_EQ(rep.status, 0);
}

// Every check of a basic line, in the guest's order; the later steps find
// the coils the earlier ones left.
TEST(Run, Pl011AsRecorded) {
  const report rep = judged(loaded("pl011-run", mode::checks));
  EXPECT_EQ(rep.out,
            "system: ok: pl011:status (0.0 s)\n"
            "system: ok: pl011:trace (0.0 s)\n"
            "system: ok: pl011:set (0.0 s)\n"
            "system: ok: pl011:rs485-status (0.0 s): 1 frame on its own between RTS to send and back; RTS "
            "changed 4 times in the step\n"
            "system: ok: pl011:rs485-rts (0.0 s): 2 frames on their own between RTS to send and back; RTS "
            "changed 8 times in the step\n"
            "system: ok: pl011:rs485-rts-inverted (0.0 s): 2 frames on their own between RTS to send and "
            "back; RTS changed 5 times in the step\n"
            "system: ok: pl011:rs485-kernel (0.1 s): 2 frames on their own between RTS to send and back; "
            "RTS changed 4 times in the step\n"
            "system: ok: pl011:rs485-probe (0.0 s): 1 frame on its own between RTS to send and back; RTS "
            "changed 2 times in the step\n"
            "8 passed, 0 failed\n");
  EXPECT_EQ(rep.err, "");
  EXPECT_EQ(rep.status, 0);
}

// One thing wrong in a recorded run.
enum class fault { guestFailed, guestNeverRan, coilsDoNotAddUp, noSync, startedOtherwise };

struct runCase {
  const char* name;
  const char* folder;
  mode m;
  fault f;
  const char* line;  // the report's line about it
  const char* err;   // and on standard error
  const char* summary;
};

std::ostream& operator<<(std::ostream& os, const runCase& c) { return os << c.name; }

const runCase runCases[] = {
    {"GuestFailed", "pl011-run", mode::checks, fault::guestFailed, "system: FAILED: pl011:set: guest: FAIL", "",
     "7 passed, 1 failed"},
    {"GuestNeverRan", "pl011-run", mode::checks, fault::guestNeverRan,
     "system: FAILED: pl011:rs485-probe: guest: never ran", "", "7 passed, 1 failed"},
    {"CoilsDoNotAddUp", "count-run", mode::count, fault::coilsDoNotAddUp,
     "system: FAILED: ftdi:count: the transcripts do not add up",
     "system: ftdi: the simulator ended with \"coils 0d\"; its writes give 05\n", "0 passed, 1 failed"},
    {"NoSync", "pl011-run", mode::checks, fault::noSync,
     "system: FAILED: pl011:status: host: no SYNC end pl011:status from the guest", "", "7 passed, 1 failed"},
    // Starting coils with relay 3 on, which nothing writes: the replay ends
    // elsewhere than the simulator did.
    {"StartedOtherwise", "pl011-run", mode::checks, fault::startedOtherwise,
     "system: FAILED: pl011:status: the transcripts do not add up",
     "system: pl011: the simulator ended with \"coils 0b\"; its writes give 0f\n", "0 passed, 8 failed"},
};

class RunFault : public testing::TestWithParam<runCase> {};

TEST_P(RunFault, FailsWithItsReason) {
  const runCase& c = GetParam();
  run r = loaded(c.folder, c.m);
  switch (c.f) {
    case fault::guestFailed: r.verdicts["pl011:set"] = "FAIL"; break;
    case fault::guestNeverRan: r.verdicts.erase("pl011:rs485-probe"); break;
    case fault::coilsDoNotAddUp: r.transcripts["ftdi"].back() = "coils 0d"; break;
    case fault::noSync: r.positions.at.erase("end pl011:status/trace"); break;
    case fault::startedOtherwise: r.lines[0].coils ^= 4; break;
  }
  const report rep = judged(r);
  const std::string lines = "\n" + rep.out;
  EXPECT_NE(lines.find(std::string("\n") + c.line + "\n"), std::string::npos) << rep.out;
  EXPECT_TRUE(lines.ends_with(std::string("\n") + c.summary + "\n")) << rep.out;
  EXPECT_EQ(rep.err, c.err);
  EXPECT_EQ(rep.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Recorded, RunFault, testing::ValuesIn(runCases),
                         [](const testing::TestParamInfo<runCase>& i) { return std::string(i.param.name); });

// The step of a check: its part of the transcript and of the trace, and
// what the earlier ones left.
TEST(Run, StepOfACheck) {
  const run r = loaded("count-run", mode::count);
  const auto s = stepOf(r, "ftdi:count");
  ASSERT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(s.value.transcript, (std::vector<std::string>{"rx 2 0701000000043daf", "tx 070101059103"}));
  ASSERT_EQ(s.value.trace.size(), 65u);
  EXPECT_TRUE(s.value.trace.front().starts_with("usb_xhci_xfer_start")) << s.value.trace.front();
  EXPECT_EQ(s.value.coilsBefore, 0x05u);
  // The first status put the timer back to 0.
  EXPECT_EQ(s.value.latencyBefore, 0);
  EXPECT_EQ(s.value.line, driver::ftdi);
}

// The gateway's checks on the two full lines, after their own: a guest
// that failed one, or never got to it, fails the run.
TEST(Run, GatewayChecksOnTheFullLines) {
  const auto lines = parseLines("ftdi /dev/ttyUSB0 19200 7 0x05 full\n"
                                "16550-echo /dev/ttyS2 38400 5 0x06 echo\n"
                                "pl011 /dev/ttyAMA0 115200 1 0x03 basic\n");
  ASSERT_FALSE(lines.err) << lines.err.message();
  const std::vector<std::string> all = checksOf(lines.value, mode::checks);
  std::vector<std::string> gateway;
  for (const std::string& c : all) {
    if (c.find(":gateway-") != std::string::npos) gateway.push_back(c);
  }
  EXPECT_EQ(gateway, (std::vector<std::string>{"ftdi:gateway-status", "ftdi:gateway-set", "ftdi:gateway-stop"}));
  // In the guest's order: right after the line's RS-485 checks.
  const auto probe = std::find(all.begin(), all.end(), "ftdi:rs485-probe");
  ASSERT_TRUE(probe != all.end()) << "no ftdi:rs485-probe";
  EXPECT_EQ(std::vector<std::string>(probe + 1, std::min(probe + 4, all.end())), gateway);
}

TEST(Run, TimesAsTheShellWritesThem) {
  EXPECT_EQ(between("1798954859.272620", "1798954859.340273"), "0.0 s");
  EXPECT_EQ(between("1798954859.272620", "1798954860.622620"), "1.3 s");
  // A locale's decimal comma.
  EXPECT_EQ(between("17,000000", "25,390000"), "8.3 s");
}

TEST(Run, UnreadableFilesAreRefused) {
  EXPECT_TRUE(parseLines("ftdi /dev/ttyUSB0 19200 7 0x05").err);
  EXPECT_EQ(parseLines("lpt /dev/lp0 19200 7 0x05 full").err.message(),
            "data line \"lpt /dev/lp0 19200 7 0x05 full\": no driver known for /dev/lp0");
  EXPECT_TRUE(parseSteps("begin ftdi:status: trace\n").err);
  EXPECT_TRUE(parseSteps("begin ftdi:status: trace many\n").err);
  const auto missing = loadRun(std::string(JUDGE_FIXTURES) + "/no-such-run", mode::checks);
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err.message().ends_with("no-such-run/lines: No such file or directory"))
      << missing.err.message();
}

}  // namespace
}  // namespace vandrik::judge

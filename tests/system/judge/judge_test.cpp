// The host's verdict on single steps, recorded in real runs of the system
// stage (fixtures/README.md): the real ones must pass with the summary the
// stage prints, and each minimal edit of one must fail with its reason.
#include "judge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "run.h"

namespace vandrik::judge {
namespace {

// Reads a fixture into lines without their newlines. An empty name means the row has no such file
// and gives no lines. A file that won't open fails the test by name, but an empty vector still
// comes back and the judge runs on it, so a second failure may follow from the first.
std::vector<std::string> fixture(const std::string& name) {
  if (name.empty()) return {};
  std::ifstream in(std::string(JUDGE_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << "no fixture " << name;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One step handed to hostCheck and the answer it must give. The rows fill it by position, so a new
// field belongs at the end with a default, as latencyBefore has; anywhere else it would shift the
// values after it.
struct stepCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Decides what the same files are judged by: the ftdi-rs485-rts pair passes as ftdi:rs485-rts
  // and fails as ftdi:rs485-rts-inverted.
  const char* check;
  driver line;
  // One bit per relay, relay 1 the lowest: 0x05 is relays 1 and 3 on, and switching relay 4 on
  // makes it 0x0d.
  unsigned coilsBefore;
  const char* transcript;  // fixture files; "": none
  const char* trace;
  bool passes;
  // Compared as a whole string. An empty one in a passing row is a demand too: the judge must have
  // nothing to add.
  const char* want;  // what the host saw, or why it fails
  // What the timer stood at before the step, and so what the step has to put back. Rows with 0
  // describe a step that found it low already: there 1 then 0 is right, while with the default it
  // is 1 then 16.
  int latencyBefore = 16;
};

// GoogleTest finds this through the type's namespace and prints the row's name when a test fails;
// without it the output would be the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const stepCase& c) { return os << c.name; }

// Many failing rows reuse a passing row's files and change one input. LatencyNotPutBack has the
// files of FtdiLowLatency but a timer that began at 16, so the recorded 1 then 0 no longer
// restores it. Others swap in an edited file: in RtsBackBeforeTheLastByte the byte caught at the
// wrong level, 81, is the last of frame 0901000000043c81. Where sent and received differ, the ftdi
// reason gives lengths, 16 bytes against 8, and the 16550 reason the bytes themselves.
const stepCase stepCases[] = {
    // Real steps, as they passed.
    {"FtdiStatus", "ftdi:status", driver::ftdi, 0x05, "ftdi-status.transcript", "", true, ""},
    {"FtdiSet", "ftdi:set", driver::ftdi, 0x05, "ftdi-set.transcript", "", true, ""},
    {"FtdiSetTemporary", "ftdi:set-temporary", driver::ftdi, 0x0d, "ftdi-set-temporary.transcript", "", true,
     ""},
    {"FtdiSequenceSigint", "ftdi:sequence-sigint", driver::ftdi, 0x0d, "ftdi-sequence-sigint.transcript", "",
     true, ""},
    {"FtdiProbe", "ftdi:probe", driver::ftdi, 0x0d, "ftdi-probe.transcript", "", true, ""},
    {"FtdiBusy", "ftdi:busy", driver::ftdi, 0x0d, "ftdi-busy.transcript", "", true, ""},
    {"FtdiCustomRate", "ftdi:custom-rate", driver::ftdi, 0x0d, "ftdi-custom-rate.transcript",
     "ftdi-custom-rate.trace", true, ""},
    {"FtdiLowLatency", "ftdi:low-latency", driver::ftdi, 0x0d, "ftdi-low-latency.transcript",
     "ftdi-low-latency.trace", true, "", 0},
    {"FtdiRs485Rts", "ftdi:rs485-rts", driver::ftdi, 0x0d, "ftdi-rs485-rts.transcript", "ftdi-rs485-rts.trace",
     true, "2 frames on their own between RTS to send and back; RTS changed 7 times in the step"},
    {"FtdiRs485Kernel", "ftdi:rs485-kernel", driver::ftdi, 0x0d, "", "ftdi-rs485-kernel.trace", true,
     "nothing sent"},
    {"Uart16550Rs485Status", "16550:rs485-status", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.trace", true,
     "1 frame on its own between RTS to send and back; RTS changed 4 times in the step"},
    // The divisor goes through THR's address while DLAB is set: not a byte.
    {"Uart16550Rs485Probe", "16550:rs485-probe", driver::uart16550, 0x02, "16550-rs485-probe.transcript",
     "16550-rs485-probe.trace", true,
     "11 frames on their own between RTS to send and back; RTS changed 35 times in the step"},
    {"Uart16550EchoRs485", "16550-echo:echo-rs485", driver::uart16550, 0x06,
     "16550-echo-echo-rs485.transcript", "16550-echo-echo-rs485.trace", true,
     "2 frames on their own between RTS to send and back; RTS changed 8 times in the step"},
    // The driver's own mode clears the PL011's RTS bit while sending.
    {"Pl011Rs485Kernel", "pl011:rs485-kernel", driver::pl011, 0x0b, "pl011-rs485-kernel.transcript",
     "pl011-rs485-kernel.trace", true,
     "2 frames on their own between RTS to send and back; RTS changed 4 times in the step"},

    // The same steps, edited to show one fault each.
    {"RtsBackBeforeTheLastByte", "16550:rs485-status", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.rts-early.trace", false, "byte 81 went out with RTS at receive, after frame 1"},
    {"RtsBackOnlyWithDtr", "16550:rs485-status", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.dtr-too.trace", false,
     "RTS went back after frame 1 only with DTR, as the close drops them"},
    {"RtsNeverBack", "16550:rs485-status", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.still-sending.trace", false, "RTS still at send after frame 1"},
    {"FrameSplitOverTwoTurns", "16550:rs485-status", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.split.trace", false,
     "frame 0901000000043c81 taken but not sent on its own between RTS switches"},
    {"MoreThanTheConsoleLine", "16550:rs485-status", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.console.trace", false,
     "the 16550s wrote more than the tool and the SYNC line on the console"},
    {"BulkTransferBeforeRts", "ftdi:rs485-rts", driver::ftdi, 0x0d, "ftdi-rs485-rts.transcript",
     "ftdi-rs485-rts.early.trace", false, "a bulk transfer went out before RTS was switched to send"},
    {"SentButNotInTheTranscript", "ftdi:rs485-rts", driver::ftdi, 0x0d, "ftdi-rs485-rts.unseen.transcript",
     "ftdi-rs485-rts.trace", false, "sent between RTS switches: 16 bytes; the simulator got 8 bytes"},
    {"SentWhereTheKernelModeIsRefused", "ftdi:rs485-kernel", driver::ftdi, 0x0d, "", "ftdi-rs485-rts.trace", false,
     "2 frames sent, 0 taken: want none"},
    {"SentWithRtsAtReceive", "pl011:rs485-kernel", driver::pl011, 0x0b, "pl011-rs485-kernel.transcript",
     "pl011-rs485-kernel.wrong-level.trace", false, "byte 01 went out before RTS was switched to send"},
    // Judged at the inverted level, a step that sent at the asserted one.
    {"SentAtTheOtherLevel", "ftdi:rs485-rts-inverted", driver::ftdi, 0x0d, "ftdi-rs485-rts.transcript",
     "ftdi-rs485-rts.trace", false, "a bulk transfer went out before RTS was switched to send"},
    {"SentButNotInTheTranscriptOnAUart", "16550-echo:echo-rs485", driver::uart16550, 0x06,
     "16550-echo-echo-rs485.unseen.transcript", "16550-echo-echo-rs485.trace", false,
     "sent between RTS switches: 0505000100009d8e0501000000043c4d; the simulator got 0505000100009d8e"},
    {"KernelModeRefusedButReceived", "ftdi:rs485-kernel", driver::ftdi, 0x05, "ftdi-status.transcript",
     "ftdi-rs485-kernel.trace", false, "the simulator got: rx 1 0701000000043daf\ntx 070101059103"},
    {"KernelModeReadOnce", "pl011:rs485-kernel", driver::pl011, 0x05, "ftdi-status.transcript",
     "pl011-rs485-kernel.trace", false, "not two read requests taken"},
    {"Rs485ProbeAtOneRate", "16550:rs485-probe", driver::uart16550, 0x05, "ftdi-status.transcript",
     "16550-rs485-probe.trace", false, "no request met a wrong rate"},
    {"EchoGarbled", "16550-echo:echo-rs485", driver::uart16550, 0x06, "16550-echo-echo-rs485.garbled.transcript",
     "16550-echo-echo-rs485.trace", false, "took 0501000000043c4d, handed back 0501000000043c4c"},
    {"EchoMissing", "16550-echo:echo-rs485", driver::uart16550, 0x06,
     "16550-echo-echo-rs485.unechoed.transcript", "16550-echo-echo-rs485.trace", false,
     "took 0501000000043c4d, did not hand it back"},
    {"StatusThatWrote", "ftdi:status", driver::ftdi, 0x05, "ftdi-set.transcript", "", false,
     "relays written: 4=1 "},
    {"StatusNotRead", "ftdi:status", driver::ftdi, 0x0d, "ftdi-busy.transcript", "", false,
     "no read request taken"},
    {"SetTheWrongRelay", "ftdi:set", driver::ftdi, 0x05, "ftdi-set.relay-3.transcript", "", false,
     "coils 05 -> 05, want relay 4 switched"},
    {"SetTemporaryNotBack", "ftdi:set-temporary", driver::ftdi, 0x0d, "ftdi-set-temporary.not-back.transcript",
     "", false, "writes: 1=0 , want relay 1 switched and back"},
    {"SequenceNotRestored", "ftdi:sequence-sigint", driver::ftdi, 0x0d,
     "ftdi-sequence-sigint.not-restored.transcript", "", false, "coils 0d -> 05, want the originals"},
    {"SequenceNeverOn", "ftdi:sequence-sigint", driver::ftdi, 0x0d, "ftdi-set-temporary.not-back.transcript", "",
     false, "relay 1 was never switched ON"},
    {"ProbeAtOneRate", "ftdi:probe", driver::ftdi, 0x0d, "ftdi-status.transcript", "", false,
     "no request met a wrong rate"},
    {"ProbeFoundNothing", "ftdi:probe", driver::ftdi, 0x0d, "ftdi-probe.none-taken.transcript", "", false,
     "no request taken"},
    {"BusyButTaken", "ftdi:busy", driver::ftdi, 0x05, "ftdi-status.transcript", "", false,
     "a request was taken: rx 1 0701000000043daf\ntx 070101059103"},
    {"CustomRateRounded", "ftdi:custom-rate", driver::ftdi, 0x0d, "ftdi-custom-rate.transcript",
     "ftdi-custom-rate.rounded.trace", false, "no usb_serial_set_baud 12345 in the trace"},
    // The step found the driver's default and left the timer at 0.
    {"LatencyNotPutBack", "ftdi:low-latency", driver::ftdi, 0x0d, "ftdi-low-latency.transcript",
     "ftdi-low-latency.trace", false, "latency timer set to: 1 0 , want 1 then 16"},
    {"LatencyNotLow", "ftdi:low-latency", driver::ftdi, 0x0d, "ftdi-low-latency.transcript",
     "ftdi-low-latency.never-low.trace", false, "latency timer set to: 16 0 , want 1 then 0", 0},
    {"LatencyNeverSet", "ftdi:low-latency", driver::ftdi, 0x0d, "ftdi-status.transcript",
     "ftdi-rs485-kernel.trace", false, "latency timer set to: nothing, want 1 then 0", 0},
    {"SetRs485WithoutTheSwitch", "16550:rs485-rts", driver::uart16550, 0x02, "16550-rs485-status.transcript",
     "16550-rs485-status.trace", false, "coils 02 -> 02, want relay 2 switched"},

    // The gateway in front of the line, as it passed: on the 16550 its
    // frames switched by RTS as the tool's are; stopped, it sent nothing.
    {"FtdiGatewayStatus", "ftdi:gateway-status", driver::ftdi, 0x0d, "ftdi-gateway-status.transcript", "", true,
     ""},
    {"FtdiGatewaySet", "ftdi:gateway-set", driver::ftdi, 0x0d, "ftdi-gateway-set.transcript", "", true, ""},
    {"FtdiGatewayStop", "ftdi:gateway-stop", driver::ftdi, 0x0f, "", "ftdi-gateway-stop.trace", true,
     "nothing sent"},
    {"Uart16550GatewayStatus", "16550:gateway-status", driver::uart16550, 0x02, "16550-gateway-status.transcript",
     "16550-gateway-status.trace", true,
     "1 frame on its own between RTS to send and back; RTS changed 1 times in the step"},
    {"Uart16550GatewaySet", "16550:gateway-set", driver::uart16550, 0x02, "16550-gateway-set.transcript",
     "16550-gateway-set.trace", true,
     "2 frames on their own between RTS to send and back; RTS changed 3 times in the step"},
    {"Uart16550GatewayStop", "16550:gateway-stop", driver::uart16550, 0x03, "", "16550-gateway-stop.trace", true,
     "nothing sent"},

    // And each with one fault.
    {"GatewayStatusThatWrote", "ftdi:gateway-status", driver::ftdi, 0x05, "ftdi-set.transcript", "", false,
     "relays written: 4=1 "},
    {"GatewayStatusWithoutRts", "16550:gateway-status", driver::uart16550, 0x02,
     "16550-gateway-status.transcript", "16550-gateway-status.no-rts.trace", false,
     "byte 09 went out before RTS was switched to send"},
    // From 05 the first relay off is 2; relay 4 was switched.
    {"GatewaySetAnotherRelay", "ftdi:gateway-set", driver::ftdi, 0x05, "ftdi-set.transcript", "", false,
     "coils 05 -> 0d, want relay 2 switched"},
    {"GatewaySetAllOnAlready", "ftdi:gateway-set", driver::ftdi, 0x0f, "ftdi-gateway-set.transcript", "", false,
     "every relay on already: none to switch on"},
    {"GatewaySetNotReadBack", "ftdi:gateway-set", driver::ftdi, 0x0d, "ftdi-gateway-set.no-read-back.transcript",
     "", false, "no read-back taken"},
    {"GatewaySetWithoutRts", "16550:gateway-set", driver::uart16550, 0x02, "16550-gateway-set.transcript",
     "16550-gateway-set.no-rts.trace", false, "byte 09 went out before RTS was switched to send"},
    {"GatewayStopReceived", "ftdi:gateway-stop", driver::ftdi, 0x05, "ftdi-status.transcript",
     "ftdi-gateway-stop.trace", false, "the simulator got: rx 1 0701000000043daf\ntx 070101059103"},
    {"GatewayStopSentOverUsb", "ftdi:gateway-stop", driver::ftdi, 0x0f, "", "ftdi-gateway-stop.sent.trace", false,
     "1 bulk transfers out"},
    {"GatewayStopSentOnTheUart", "16550:gateway-stop", driver::uart16550, 0x03, "",
     "16550-gateway-stop.sent.trace", false, "1 frames sent, 0 taken: want none"},
};

class HostCheck : public testing::TestWithParam<stepCase> {};

// Builds the step by hand instead of through loadRun and stepOf, so a failure here points at the
// judging and not at how a run is cut into steps.
TEST_P(HostCheck, JudgesTheRecordedStep) {
  const stepCase& c = GetParam();
  // The step only views its trace, so the lines need an owner that lives until hostCheck returns.
  // Assigning fixture(c.trace) straight to s.trace would leave it pointing into a destroyed
  // vector.
  const std::vector<std::string> trace = fixture(c.trace);
  step s;
  s.check = c.check;
  s.line = c.line;
  s.coilsBefore = c.coilsBefore;
  s.transcript = fixture(c.transcript);
  s.trace = trace;
  s.latencyBefore = c.latencyBefore;
  const result<std::string> r = hostCheck(s);
  if (c.passes) {
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, c.want);
  } else {
    // Stops here if the faulty step got through, and prints the summary it passed with; there is
    // no reason to compare then.
    ASSERT_TRUE(r.err) << "passed: " << r.value;
    EXPECT_EQ(r.err.message(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, HostCheck, testing::ValuesIn(stepCases),
                         [](const testing::TestParamInfo<stepCase>& i) { return std::string(i.param.name); });

// The callers look for a request taken first; the judge does not count
// on it.
TEST(Direction, WantsAFrameTaken) {
  // This trace holds two frames sent, while the step's transcript stays empty, so what is missing
  // is the receiving side. The lines are kept in a variable because the step merely views them.
  const std::vector<std::string> trace = fixture("ftdi-rs485-rts.trace");
  step s;
  s.check = "ftdi:rs485-rts";
  s.line = driver::ftdi;
  s.trace = trace;
  // Both ways of accounting must refuse the empty transcript with the same message. A comparison
  // that let nothing received count as agreement would pass a line on which no request arrived.
  for (const accounting how : {accounting::all, accounting::taken}) {
    const result<std::string> r = direction(s, 1, how);
    ASSERT_TRUE(r.err) << r.value;
    EXPECT_EQ(r.err.message(), "the simulator took no frame");
  }
}

// The FTDI's modem control requests are what the direction is read from:
// the USB requests of a step, in order, and the latency timer among them.
TEST(Trace, ControlRequestsAndTheLatencyTimer) {
  const std::vector<std::string> trace = fixture("ftdi-low-latency.trace");
  // Picks the control requests out of the mixed trace lines and keeps their order, each as two hex
  // fields; judgeRun prints this same list as the cost of one status.
  const std::vector<std::string> requests = controlRequests(trace);
  ASSERT_EQ(requests.size(), 12u);
  EXPECT_EQ(requests.front(), "0x4000 0x0");
  EXPECT_EQ(requests[7], "0x4009 0x1");
  EXPECT_EQ(requests.back(), "0x4001 0x300");
  // The trace sets the timer to 1 and later to 0; the last setting wins, and the 16 passed in is
  // ignored.
  EXPECT_EQ(lastLatencyTimer(trace, 16), 0);
  // The first ten trace lines, not requests, set no timer yet, so the fallback comes back. stepOf
  // leans on this for a step with no earlier setting.
  EXPECT_EQ(lastLatencyTimer(std::span(trace).first(10), 16), 16);
}

// The coils along a transcript, and its final line against them.
TEST(Replay, FollowsEveryWriteAndChecksTheFinalCoils) {
  const std::vector<std::string> t = fixture("ftdi-sequence-sigint.transcript");
  const replayed r = replay(t, 0x0d);
  ASSERT_EQ(r.coils.size(), t.size() + 1);
  EXPECT_EQ(r.coils[0], 0x0du);
  // The two vectors share their index: entry 3 holds the write 1=0 and the coils after it, 0x0d
  // with its lowest bit cleared, 0x0c.
  EXPECT_EQ(r.writes[3], "1=0");
  EXPECT_EQ(r.coils[3], 0x0cu);
  // The later write switches relay 1 on again, which brings the last entry back to the starting
  // 0x0d.
  EXPECT_EQ(r.writes[19], "1=1");
  EXPECT_EQ(r.coils.back(), 0x0du);
  // A dash marks an entry where no relay was written.
  EXPECT_EQ(r.writes[1], "-");

  // An error that is false means the replay agrees with the closing line. Started at 0x05, the run
  // ends at the "coils 05" the simulator reported.
  EXPECT_FALSE(finalCoilsAddUp("ftdi", fixture("count-run/ftdi.transcript"),
                               replay(fixture("count-run/ftdi.transcript"), 0x05)));
  // The same transcript from 0x04: no write in it touches relay 1, so the wrong starting bit lasts
  // to the end and shows up as 04 against 05. This is how a wrong start in the data lines is
  // noticed.
  const error wrong = finalCoilsAddUp("ftdi", fixture("count-run/ftdi.transcript"),
                                      replay(fixture("count-run/ftdi.transcript"), 0x04));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.message(), "ftdi: the simulator ended with \"coils 05\"; its writes give 04");
}

}  // namespace
}  // namespace vandrik::judge

// Tests of vandrik-sim's module logic as pure functions: tables of frames
// in, replies, coil states and transcript lines out; the faults, chaos and
// how a reply goes out on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/frames.h"
#include "vandrik-sim/echo.h"
#include "vandrik-sim/faults.h"
#include "vandrik-sim/framer.h"
#include "vandrik-sim/react.h"
#include "vandrik-sim/send.h"
#include "vandrik-sim/serve.h"
#include "vandrik-sim/settings.h"
#include "vandrik-sim/wire.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// A failed check shows a reason by its transcript name.
void PrintTo(ignoreReason reason, std::ostream* os) { *os << ignoreReasonName(reason); }

}  // namespace vandrik::sim

namespace {

using namespace std::chrono_literals;
using vandrik::modbus::appendCRC;
using vandrik::modbus::frame;
using vandrik::modbus::hex;
using namespace vandrik::sim;

using vandrik::support::coilsReply;
using vandrik::support::fromHex;
using vandrik::support::readCoils;
using vandrik::support::withCRC;
using vandrik::support::writeCoil;

// A module with the default settings except for its unit. The tests that use it hand frames
// straight to the functions, so the link is just a name. The speed, too, stays at its default, and
// a test that depends on another speed sets baud itself.
settings moduleAt(uint8_t unit) {
  settings s;
  s.link = "unused";
  s.unit = unit;
  return s;
}

// ---------------------------------------------------------------------------
// The correct slave

struct serveCase {
  // Printed with each failed check, since every row runs through the same four checks.
  const char* what;
  std::string request;  // hex, CRC included
  std::string reply;    // hex; empty: no reply
  // All four relays as bits, coil 0 (relay 1) in bit 0. Rows that must change nothing repeat the
  // starting value, so a refused write that still moved a relay would show.
  uint8_t coilsAfter;
  // Empty both for an answered request and for a broadcast, which is taken but gets no reply. It
  // is set just for frames the module drops, so silence alone does not tell the two apart.
  std::optional<ignoreReason> ignored{};
};

// Every row starts from the same coils, because serveRequest takes them by value and returns the
// new ones in its outcome. The rows therefore don't depend on each other and can be added or moved
// freely.
TEST(SimSlave, AnswersLikeAnRTUSlaveWithFourCoils) {
  settings s = moduleAt(1);
  const uint8_t coils = 0x05;  // relays 1 and 3 on
  // Reads shift the coils down to the first one asked for: from coil 1, 0x05 gives 0x02, and two
  // coils of that are 0x02. The rows also fix the order of the checks. Quantity 2001 runs past
  // coil 3 as well but gets exception 03, not 02, so the quantity is judged before the range. In
  // the same way a bad value on coil 9 gets 03. A frame too short for its function is dropped as a
  // CRC failure, although a CRC was appended to it.
  const serveCase cases[] = {
      {"read all", "0101000000043dc9", withCRC("01010105"), 0x05},
      {"read from coil 1", withCRC("010100010002"), withCRC("01010102"), 0x05},
      {"read coil 2 alone", withCRC("010100020001"), withCRC("01010101"), 0x05},
      {"read coil 3 alone", withCRC("010100030001"), withCRC("01010100"), 0x05},
      {"read five coils", withCRC("010100000005"), withCRC("018102"), 0x05},
      {"read past coil 3", withCRC("010100030002"), withCRC("018102"), 0x05},
      {"read from coil 4", withCRC("010100040001"), withCRC("018102"), 0x05},
      {"read start 0x0100", withCRC("010101000001"), withCRC("018102"), 0x05},
      {"read quantity 0", withCRC("010100000000"), withCRC("018103"), 0x05},
      {"read quantity 2001", withCRC("0101000007d1"), withCRC("018103"), 0x05},
      {"write coil 1 on", withCRC("01050001ff00"), withCRC("01050001ff00"), 0x07},
      {"write coil 0 off", "010500000000cdca", "010500000000cdca", 0x04},
      {"write coil 0 on (already on)", "01050000ff008c3a", "01050000ff008c3a", 0x05},
      {"write coil 3 on", "01050003ff007c3a", "01050003ff007c3a", 0x0d},
      {"write coil 4", withCRC("01050004ff00"), withCRC("018502"), 0x05},
      {"write value 1234", withCRC("010500001234"), withCRC("018503"), 0x05},
      {"bad value before bad coil", withCRC("010500091234"), withCRC("018503"), 0x05},
      {"write value 00ff", withCRC("0105000000ff"), withCRC("018503"), 0x05},
      {"read holding registers", withCRC("010300000001"), withCRC("018301"), 0x05},
      {"write multiple coils", withCRC("010f000000040105"), withCRC("018f01"), 0x05},
      {"write multiple registers", withCRC("0110000000020400010002"), withCRC("019001"), 0x05},
      {"report server ID", withCRC("0111"), withCRC("019101"), 0x05},
      {"shorter than its function's length", withCRC("010f0000000401"), "", 0x05,
       ignoreReason::crc},
      {"CRC bytes swapped", "010100000004c93d", "", 0x05, ignoreReason::crc},
      {"another unit", withCRC("020100000004"), "", 0x05, ignoreReason::address},
      {"broadcast write", withCRC("00050001ff00"), "", 0x07},
      {"broadcast bad write", withCRC("00050009ff00"), "", 0x05},
      {"broadcast read", withCRC("000100000004"), "", 0x05},
      {"Diustou query, not a Diustou module", "00030000000185db", "", 0x05},
  };
  for (const serveCase& c : cases) {
    const outcome out = serveRequest(s, coils, fromHex(c.request));
    EXPECT_EQ(out.ignored, c.ignored) << c.what;
    // The answer flag and the reply bytes must agree: a reply without the flag, or the flag
    // without bytes, fails here.
    EXPECT_EQ(out.answer, !c.reply.empty()) << c.what;
    EXPECT_EQ(hex(out.reply), c.reply) << c.what;
    EXPECT_EQ(out.coils, c.coilsAfter) << c.what;
  }
}

// How a byte looks to a receiver running at another speed, worked out bit by bit: a low start bit,
// eight data bits with the lowest first, then a high stop bit.
TEST(SimSlave, MisreadAtAnotherSpeed) {
  struct row {
    std::string sent;
    uint32_t sentAt, readAt;
    std::string read;
  };
  // Equal speeds must give the bytes back unchanged. In the half-speed row the line is low for 4.5
  // of the reader's bits. Samples in mid-bit fall at 0.5 for the start bit and 1.5, 2.5 and 3.5
  // for bits 0 to 2, all low. Bit 3 is sampled at 4.5, just as the line goes high, and reads 1, as
  // do the bits after it: 0xF8.
  const row rows[] = {
      {"010101005188", 9600, 9600, "010101005188"},
      {"0003020005c447", 57600, 57600, "0003020005c447"},
      // Read at twice the speed, the start bit lasts two bits: 0xFF's bit 0
      // is sampled inside it.
      {"ff", 9600, 19200, "fe"},
      // Read at half the speed, nine low bits are four and a half.
      {"00", 19200, 9600, "f8"},
      {"", 9600, 38400, ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(hex(misread(fromHex(r.sent), r.sentAt, r.readAt)), r.read)
        << r.sent << " " << r.sentAt << " -> " << r.readAt;
  }
  // A whole reply at every other probe rate: never the reply itself, never a valid frame.
  const frame reply = fromHex("010101005188");
  // 9600 is left out because at the sender's own speed the reply would come through intact.
  for (uint32_t readAt : {38400u, 19200u, 115200u, 57600u, 4800u}) {
    const frame got = misread(reply, 9600, readAt);
    EXPECT_NE(got, reply) << readAt;
    // A misread can have another number of bytes than was sent. Four is the least an RTU frame can
    // have (address, function and two CRC bytes), so validCRC is asked only about results at least
    // that long.
    EXPECT_FALSE(got.size() >= 4 && vandrik::modbus::validCRC(got)) << readAt << " " << hex(got);
  }
}

// Elsewhere expected frames are often built with withCRC, so a CRC error shared by the helper and
// the module could go unseen. Bytes written out in full catch that.
TEST(SimSlave, KnownFramesOfTheProtocol) {
  // Literal frames, independent of the CRC code.
  settings s = moduleAt(1);
  EXPECT_EQ(hex(serveRequest(s, 0x00, fromHex("0101000000043dc9")).reply), "010101005188");
  EXPECT_EQ(hex(serveRequest(s, 0x01, fromHex("0101000000043dc9")).reply), "010101019048");
  EXPECT_EQ(hex(serveRequest(s, 0x00, fromHex("010100000005fc09")).reply), "018102c191");
  // The highest unit a byte can hold. The request's CRC is written out here, while the reply's is
  // computed.
  settings at255 = moduleAt(255);
  EXPECT_EQ(hex(serveRequest(at255, 0x00, fromHex("ff01000000042817")).reply),
            withCRC("ff010100"));
}

// The query is function 3 to unit 0, which a plain module takes as a broadcast and leaves
// unanswered. With the diustou setting on, this one request is answered, and the reply comes from
// unit 0, not from the module's own unit.
TEST(SimSlave, DiustouQuery) {
  settings s = moduleAt(255);
  s.diustou = true;
  const frame query = vandrik::support::rtuFrame(vandrik::modbus::requestReadDiustouAddress());
  EXPECT_EQ(hex(serveRequest(s, 0, query).reply), "00030200ffc5c4");
  // The address reported can be set apart from the unit the module answers to: s.unit is still 255
  // here, yet the reply now carries 0000.
  s.diustouAddress = 0;
  EXPECT_EQ(hex(serveRequest(s, 0, query).reply), withCRC("0003020000"));
  // Any other function 3 request to unit 0 is a broadcast like any other.
  const outcome other = serveRequest(s, 0, appendCRC(fromHex("000300000002")));
  // No answer and no ignore reason together mean a broadcast that was taken. Quantity 2 instead of
  // 1 is enough to make the request differ from the query.
  EXPECT_FALSE(other.answer);
  EXPECT_FALSE(other.ignored);
}

// ---------------------------------------------------------------------------
// Faults, line speed and the transcript line

struct reactCase {
  const char* what;
  // Given as a user would type them, so each row also runs the command line parser.
  std::vector<std::string> flags;  // after -link
  std::string request;             // hex
  // Sets the state's clearSeen before the request, in place of sending a clear sequence first.
  bool clearBefore;
  std::string reply;  // hex; empty: silent
  uint8_t coilsAfter;
  // Names only the faults that changed something for this request. A rule that is in force but
  // finds nothing to do, such as bad-echo on a read, leaves it empty.
  std::string tag;  // the transcript's fault=, empty: none
};

// Each row sends one request to a new module and checks four things together: transcript line,
// reply, coils and the used-up clear. Reply and coils are checked apart because several faults
// make them disagree. A stuck relay echoes the write but doesn't move, while bad-crc carries the
// write out but spoils its reply.
TEST(SimFaults, ShapeRepliesAndStates) {
  const std::string read = "0101000000043dc9";
  const std::string coil0On = "01050000ff008c3a";
  const std::string coil1On = withCRC("01050001ff00");
  // Relay 3 alone is on, so a write to relay 1 or 2 shows as a new bit, and faults can also be
  // tried on a relay that is already on.
  const uint8_t coils = 0x04;
  // bad-crc inverts the reply's last byte: 3a becomes c5. trailing appends the reply's own bytes,
  // starting over when they run out, so 8 bytes after a 6-byte reply are the whole reply and its
  // first two bytes. drift lets the write happen first and then flips its relay: 0x04 with relay 1
  // on is 0x05, and flipping relay 2 gives 0x07, flipping relay 3 gives 0x01. It needs a write
  // that is carried out, so the refused write to coil 9 moves nothing.
  const reactCase cases[] = {
      {"healthy read", {}, read, false, withCRC("01010104"), 0x04, ""},
      {"healthy write", {}, coil0On, false, coil0On, 0x05, ""},
      {"silent read", {"-fault", "silent"}, read, false, "", 0x04, "silent"},
      {"silent write is not carried out", {"-fault", "silent"}, coil0On, false, "", 0x04,
       "silent"},
      {"clear-only without clear", {"-fault", "clear-only"}, coil0On, false, "", 0x04,
       "clear-only"},
      {"clear-only after clear", {"-fault", "clear-only"}, coil0On, true, coil0On, 0x05, ""},
      {"bad-crc read", {"-fault", "bad-crc"}, read, false, "0101010450b4", 0x04, "bad-crc"},
      {"bad-crc write is carried out", {"-fault", "bad-crc"}, coil0On, false, "01050000ff008cc5",
       0x05, "bad-crc"},
      {"wrong-address", {"-fault", "wrong-address"}, read, false, withCRC("02010104"), 0x04,
       "wrong-address"},
      {"exception read", {"-fault", "exception"}, read, false, withCRC("018102"), 0x04,
       "exception"},
      {"exception write is refused",
       {"-fault", "exception", "-exception-code", "4"},
       coil0On,
       false,
       withCRC("018504"),
       0x04,
       "exception"},
      {"trailing", {"-fault", "trailing"}, read, false, withCRC("01010104") + "010101", 0x04,
       "trailing"},
      {"trailing longer than the reply",
       {"-fault", "trailing", "-trailing-bytes", "8"},
       read,
       false,
       withCRC("01010104") + withCRC("01010104") + "0101",
       0x04,
       "trailing"},
      {"bad-echo on", {"-fault", "bad-echo"}, coil0On, false, "010500000000cdca", 0x04,
       "bad-echo"},
      {"bad-echo off", {"-fault", "bad-echo"}, withCRC("010500020000"), false,
       withCRC("01050002ff00"), 0x04, "bad-echo"},
      {"bad-echo leaves reads alone", {"-fault", "bad-echo"}, read, false, withCRC("01010104"),
       0x04, ""},
      {"stuck relay 2", {"-fault", "stuck", "-stuck-relays", "2"}, coil1On, false, coil1On, 0x04,
       "stuck"},
      {"stuck relay 3 stays on",
       {"-fault", "stuck", "-stuck-relays", "3"},
       withCRC("010500020000"),
       false,
       withCRC("010500020000"),
       0x04,
       "stuck"},
      {"stuck relay 2, relay 1 moves", {"-fault", "stuck", "-stuck-relays", "2"}, coil0On, false,
       coil0On, 0x05, ""},
      {"stuck relays 2 and 3, relay 2 held",
       {"-fault", "stuck", "-stuck-relays", "2,3"},
       coil1On,
       false,
       coil1On,
       0x04,
       "stuck"},
      {"stuck by default: relay 1", {"-fault", "stuck"}, coil0On, false, coil0On, 0x04, "stuck"},
      {"drift flips relay 2 on a write to relay 1",
       {"-fault", "drift", "-drift-relay", "2"},
       coil0On,
       false,
       coil0On,
       0x07,
       "drift"},
      {"drift flips relay 3 off",
       {"-fault", "drift", "-drift-relay", "3"},
       coil0On,
       false,
       coil0On,
       0x01,
       "drift"},
      {"drift leaves a write to its own relay alone",
       {"-fault", "drift", "-drift-relay", "2"},
       coil1On,
       false,
       coil1On,
       0x06,
       ""},
      {"drift leaves reads alone", {"-fault", "drift"}, read, false, withCRC("01010104"), 0x04, ""},
      {"drift needs a write that is carried out",
       {"-fault", "drift", "-drift-relay", "2"},
       withCRC("01050009ff00"),
       false,
       withCRC("018502"),
       0x04,
       ""},
      {"respond", {"-fault", "respond", "-response", "0101020000b9fc"}, read, false,
       "0101020000b9fc", 0x04, "respond"},
      {"respond, write still carried out",
       {"-fault", "respond", "-response", "01", "-response-crc"},
       coil0On,
       false,
       "017e80",
       0x05,
       "respond"},
      {"delay does not change bytes", {"-fault", "delay"}, read, false, withCRC("01010104"), 0x04,
       "delay"},
      {"wrong-address on a reply too short for a CRC",
       {"-fault", "respond,wrong-address", "-response", "01"},
       read,
       false,
       "02",
       0x04,
       "respond,wrong-address"},
      {"collision: a read is not answered", {"-echo", "-fault", "collision"}, read, false, "",
       0x04, "collision"},
      {"collision: a write is neither answered nor carried out",
       {"-echo", "-fault", "collision"},
       coil0On,
       false,
       "",
       0x04,
       "collision"},
      {"collision after a clear", {"-echo", "-fault", "collision"}, coil0On, true, "", 0x04,
       "collision"},
  };
  for (const reactCase& c : cases) {
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    commandLine cl;
    // The parser's result is false when it accepts the flags. ASSERT ends the test at a refused
    // one, so react never runs on settings from a bad command line.
    ASSERT_FALSE(parseCommandLine(args, cl)) << c.what;
    // New for each row: the state holds the request counter, so every request here is number 1, as
    // the expected line says.
    moduleState state;
    state.coils = coils;
    state.clearSeen = c.clearBefore;
    // 9600 is the speed the bytes were sent at. No row sets -baud, so it has to match the module's
    // default speed, or every request would be ignored as baud.
    const reaction r = react(cl.s, state, {rxKind::frame, fromHex(c.request)}, 9600);
    EXPECT_EQ(r.note, "rx 1 " + c.request + (c.tag.empty() ? "" : " fault=" + c.tag)) << c.what;
    EXPECT_EQ(hex(r.reply), c.reply) << c.what;
    EXPECT_EQ(state.coils, c.coilsAfter) << c.what;
    // This holds for silent and refused requests too, not just for answered ones.
    EXPECT_FALSE(state.clearSeen) << c.what << ": a request uses up the clear sequence";
  }
}

// A rule's window is written @first:count. With @1:1 it covers request 1 alone, so the same read
// sent again must be answered as if there were no rule.
TEST(SimFaults, RuleWindowThenHealthy) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "bad-crc@1:1"}, cl));
  moduleState state;
  const rxEvent read{rxKind::frame, fromHex("0101000000043dc9")};
  const reaction first = react(cl.s, state, read, 9600);
  const reaction second = react(cl.s, state, read, 9600);
  // The reaction lists the faults that acted on this request. Planning the sending relies on this
  // list, so it must be empty again once the window has passed.
  EXPECT_EQ(first.faults, std::vector<faultKind>{faultKind::badCRC});
  EXPECT_FALSE(vandrik::modbus::validCRC(first.reply));
  EXPECT_TRUE(second.faults.empty());
  EXPECT_EQ(hex(second.reply), "010101005188");
  EXPECT_EQ(second.note, "rx 2 0101000000043dc9");
}

// A scripted run: inputs in order, each with the transcript line and reply
// it must give.
struct scriptStep {
  // Anything that isn't one of the two words is taken as a whole frame, even with a wrong CRC or
  // for another unit. Judging it is left to react.
  std::string input;  // "clear", "partial <hex>" or a request in hex
  std::string note;
  std::string reply;  // hex; empty: nothing is sent
};

struct script {
  const char* what;
  std::vector<std::string> flags;  // after -link
  // The relays before the first step. They are put straight into the state, so no request number
  // is spent on setting them up.
  uint8_t coils;
  std::vector<scriptStep> steps;
  uint8_t coilsAfter;
};

// Turns a step's text into the event the framer would give for such input. Scripts can then feed
// react directly, without cutting up a byte stream.
rxEvent inputEvent(const std::string& input) {
  if (input == "clear") return {rxKind::clear, frame(vandrik::modbus::parserClearSequence.begin(),
                                                     vandrik::modbus::parserClearSequence.end())};
  // rfind with position 0 looks only at the start of the text, so this is a test for a prefix. The
  // 8 skipped characters are the word and its space.
  if (input.rfind("partial ", 0) == 0) return {rxKind::partial, fromHex(input.substr(8))};
  return {rxKind::frame, fromHex(input)};
}

// Runs of several inputs against one module, where the request number, the relays and the clear
// sequence carry over from step to step. In the run with drift on each write, relay 4 goes on by
// its own write (0x08). Relay 1 on then gives 0x09, which drift turns into 0x01, and relay 1 off
// gives 0x00, which drift turns into 0x08.
TEST(SimScripts, FaultRulesActOnNumberedRequests) {
  const std::string r = readCoils;
  // writeCoil takes relay numbers from 1, while the frame carries coil addresses from 0: on2
  // writes coil 1, which is bit 0x02 of the coils.
  const std::string on2 = writeCoil(2, true), on3 = writeCoil(3, true),
                    off3 = writeCoil(3, false), on1 = writeCoil(1, true),
                    off1 = writeCoil(1, false), on4 = writeCoil(4, true),
                    off2 = writeCoil(2, false), off4 = writeCoil(4, false);
  const std::string clear = "rx-clear 0d0a0d0a0d0a0d0a";
  // A rule without a count stays in force from its first request on, so silent@2 also takes
  // request 3. bad-echo@3:2 covers requests 3 and 4. Clears and ignored input take no number, but
  // a broadcast does, though it gets no reply. Rules on one request work on each other's result:
  // bad-crc then trailing inverts 88 to 77 and appends 010101, while the other order appends first
  // and inverts the last appended byte, 01 to fe.
  const script scripts[] = {
      {"the write is echoed, then the read-back is silent",
       {"-fault", "silent@2"},
       0x00,
       {{on2, "rx 1 " + on2, on2},
        {r, "rx 2 " + r + " fault=silent", ""},
        {"clear", clear, ""},
        {r, "rx 3 " + r + " fault=silent", ""}},
       0x02},
      {"only the read-back's first attempt is lost",
       {"-fault", "silent@2:1"},
       0x00,
       {{on2, "rx 1 " + on2, on2},
        {r, "rx 2 " + r + " fault=silent", ""},
        {"clear", clear, ""},
        {r, "rx 3 " + r, coilsReply(0x02)}},
       0x02},
      {"the restore of relay 2 fails but relay 4's succeeds",
       {"-fault", "bad-echo@3:2"},
       0x0a,
       {{off2, "rx 1 " + off2, off2},
        {off4, "rx 2 " + off4, off4},
        {on2, "rx 3 " + on2 + " fault=bad-echo", off2},
        {"clear", clear, ""},
        {on2, "rx 4 " + on2 + " fault=bad-echo", off2},
        {on4, "rx 5 " + on4, on4}},
       0x08},
      {"fail at cycle 2 turn relay 3 ON",
       {"-fault", "exception@3:2"},
       0x00,
       {{on3, "rx 1 " + on3, on3},
        {off3, "rx 2 " + off3, off3},
        {on3, "rx 3 " + on3 + " fault=exception", withCRC("018502")},
        {"clear", clear, ""},
        {on3, "rx 4 " + on3 + " fault=exception", withCRC("018502")},
        {r, "rx 5 " + r, coilsReply(0x00)}},
       0x00},
      {"another relay changes during a write",
       {"-fault", "drift@2:1", "-drift-relay", "4"},
       0x00,
       {{on1, "rx 1 " + on1, on1},
        {on2, "rx 2 " + on2 + " fault=drift", on2},
        {r, "rx 3 " + r, coilsReply(0x0b)},
        {off1, "rx 4 " + off1, off1}},
       0x0a},
      {"drift acts only on writes to other relays, each time",
       {"-fault", "drift", "-drift-relay", "4"},
       0x00,
       {{r, "rx 1 " + r, coilsReply(0x00)},
        {on4, "rx 2 " + on4, on4},
        {on1, "rx 3 " + on1 + " fault=drift", on1},
        {off1, "rx 4 " + off1 + " fault=drift", off1}},
       0x08},
      {"the window counts requests, not only those it changed",
       {"-fault", "bad-echo@1:2"},
       0x00,
       {{r, "rx 1 " + r, coilsReply(0x00)},
        {on1, "rx 2 " + on1 + " fault=bad-echo", off1},
        {on1, "rx 3 " + on1, on1}},
       0x01},
      {"rules on one request act in the order given",
       {"-fault", "bad-crc@1:1,trailing@1:1"},
       0x00,
       {{r, "rx 1 " + r + " fault=bad-crc,trailing", "010101005177" "010101"},
        {r, "rx 2 " + r, coilsReply(0x00)}},
       0x00},
      {"the other order",
       {"-fault", "trailing@1:1,bad-crc@1:1"},
       0x00,
       {{r, "rx 1 " + r + " fault=trailing,bad-crc", "010101005188" "0101fe"}},
       0x00},
      {"a rule of the same fault twice",
       {"-fault", "silent@1:1,silent@3:1"},
       0x00,
       {{r, "rx 1 " + r + " fault=silent", ""},
        {r, "rx 2 " + r, coilsReply(0x00)},
        {r, "rx 3 " + r + " fault=silent", ""},
        {r, "rx 4 " + r, coilsReply(0x00)}},
       0x00},
      {"a silent write changes nothing, so a later rule sees no write",
       {"-fault", "silent@1:1,drift@1:1", "-drift-relay", "2"},
       0x00,
       {{on1, "rx 1 " + on1 + " fault=silent", ""}},
       0x00},
      {"held relays stay, the others move",
       {"-fault", "stuck", "-stuck-relays", "1,3"},
       0x00,
       {{on1, "rx 1 " + on1 + " fault=stuck", on1},
        {on2, "rx 2 " + on2, on2},
        {on3, "rx 3 " + on3 + " fault=stuck", on3},
        {r, "rx 4 " + r, coilsReply(0x02)}},
       0x02},
      {"only requests taken are numbered",
       {"-fault", "silent@2:1"},
       0x00,
       {{"partial 010100", "rx-ignored 010100 partial", ""},
        {"0101000000043dc8", "rx-ignored 0101000000043dc8 crc", ""},
        {withCRC("020100000004"), "rx-ignored " + withCRC("020100000004") + " address", ""},
        {"clear", clear, ""},
        {r, "rx 1 " + r, coilsReply(0x00)},
        {r, "rx 2 " + r + " fault=silent", ""},
        {withCRC("00050000ff00"), "rx 3 " + withCRC("00050000ff00"), ""},
        {r, "rx 4 " + r, coilsReply(0x01)}},
       0x01},
  };
  for (const script& sc : scripts) {
    SCOPED_TRACE(sc.what);
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), sc.flags.begin(), sc.flags.end());
    commandLine cl;
    ASSERT_FALSE(parseCommandLine(args, cl));
    // One state for the whole script, made anew for the next one, so numbering starts at 1 again.
    moduleState state;
    state.coils = sc.coils;
    for (const scriptStep& step : sc.steps) {
      const reaction got = react(cl.s, state, inputEvent(step.input), 9600);
      EXPECT_EQ(got.note, step.note);
      EXPECT_EQ(hex(got.reply), step.reply) << step.note;
    }
    // The relays are checked directly as well, since under faults such as bad-echo or stuck the
    // replies don't tell where they really stand.
    EXPECT_EQ(state.coils, sc.coilsAfter);
  }
}

// A module can be told to answer the clear sequence itself with given bytes. This reply belongs to
// no request, so it must not disturb the numbering or the answers that follow.
TEST(SimScripts, ClearSequenceAnsweredWithJunk) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-clear-reply", withCRC("0101010a")}, cl));
  moduleState state;
  const rxEvent clear = inputEvent("clear");
  const reaction answered = react(cl.s, state, clear, 9600);
  EXPECT_EQ(answered.note, "rx-clear 0d0a0d0a0d0a0d0a");
  EXPECT_EQ(hex(answered.reply), withCRC("0101010a"));
  // The reply goes through the same planning as any other. A single step means it leaves in one
  // piece.
  EXPECT_EQ(planReply(cl.s, answered).steps.size(), 1u) << "sent at once";
  // At another speed the sequence is garbage and draws nothing.
  const reaction garbage = react(cl.s, state, clear, 19200);
  EXPECT_EQ(garbage.note, "rx-ignored 0d0a0d0a0d0a0d0a baud");
  EXPECT_TRUE(garbage.reply.empty());
  // The junk is no request: the next read is request 1, answered truly.
  const reaction read = react(cl.s, state, inputEvent(readCoils), 9600);
  // Still number 1, although two clear sequences came before it on the same state.
  EXPECT_EQ(read.note, "rx 1 " + readCoils);
  EXPECT_EQ(hex(read.reply), coilsReply(0x00));

  // Without the flag the sequence draws nothing.
  commandLine plain;
  ASSERT_FALSE(parseCommandLine({"-link", "l"}, plain));
  EXPECT_TRUE(react(plain.s, state, clear, 9600).reply.empty());
}

// Walks one state through the rule: a read without a clear is silent, a clear allows exactly one
// read, and the read after that is silent again. The order of the steps matters, since each check
// rests on what the one before left in the state.
TEST(SimFaults, ClearOnlyNeedsTheSequenceRightBeforeEachRequest) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-fault", "clear-only"}, cl));
  moduleState state;
  const rxEvent read{rxKind::frame, fromHex("0101000000043dc9")};
  const rxEvent clear{rxKind::clear, fromHex("0d0a0d0a0d0a0d0a")};
  EXPECT_TRUE(react(cl.s, state, read, 9600).reply.empty());
  EXPECT_EQ(react(cl.s, state, clear, 9600).note, "rx-clear 0d0a0d0a0d0a0d0a");
  EXPECT_FALSE(react(cl.s, state, read, 9600).reply.empty());
  EXPECT_TRUE(react(cl.s, state, read, 9600).reply.empty()) << "the clear counts once";
  // A clear at the wrong speed is garbage and does not count.
  EXPECT_EQ(react(cl.s, state, clear, 19200).note, "rx-ignored 0d0a0d0a0d0a0d0a baud");
  // The last good clear was used up two reads ago, so an answer here could only mean that the
  // garbled clear had been counted.
  EXPECT_TRUE(react(cl.s, state, read, 9600).reply.empty());
}

TEST(SimTranscriptLines, WhatIsRecordedForEachInput) {
  settings s = moduleAt(1);
  // Moved off the default, so the rows show that the speed is compared with this setting and not
  // with a fixed 9600.
  s.baud = 19200;
  struct noteCase {
    rxKind kind;
    std::string bytes;
    uint32_t speed;
    std::string note;
  };
  // The speed is judged before anything else: at the wrong speed even a partial is recorded as
  // baud, not as partial. A speed of 0 counts as wrong like any other that differs. The broadcast
  // write has a number like a normal request, since it is taken although nobody is answered.
  const std::vector<noteCase> cases = {
      {rxKind::frame, "0101000000043dc9", 19200, "rx 1 0101000000043dc9"},
      {rxKind::frame, "0101000000043dc9", 9600, "rx-ignored 0101000000043dc9 baud"},
      {rxKind::frame, "0101000000043dc9", 0, "rx-ignored 0101000000043dc9 baud"},
      {rxKind::frame, "0101000000043dc8", 19200, "rx-ignored 0101000000043dc8 crc"},
      {rxKind::frame, withCRC("020100000004"), 19200,
       "rx-ignored " + withCRC("020100000004") + " address"},
      {rxKind::frame, withCRC("00050000ff00"), 19200, "rx 1 " + withCRC("00050000ff00")},
      {rxKind::partial, "010100", 19200, "rx-ignored 010100 partial"},
      {rxKind::partial, "010100", 9600, "rx-ignored 010100 baud"},
      {rxKind::clear, "0d0a0d0a0d0a0d0a", 19200, "rx-clear 0d0a0d0a0d0a0d0a"},
  };
  for (const noteCase& c : cases) {
    moduleState state;
    const reaction r = react(s, state, {c.kind, fromHex(c.bytes)}, c.speed);
    EXPECT_EQ(r.note, c.note);
    // The space in the prefix matters: it matches numbered requests but not rx-ignored or rx-clear
    // lines, which must both come with no reply here.
    if (c.note.rfind("rx ", 0) != 0) {
      EXPECT_TRUE(r.reply.empty()) << c.note;
    }
  }
}

// The reasons as the rx-ignored line writes them, which readers of
// transcripts match.
TEST(SimTranscriptLines, IgnoreReasonNames) {
  // mbap turns up in no other test here, so this row is what holds its spelling in place.
  const std::pair<ignoreReason, std::string_view> names[] = {
      {ignoreReason::crc, "crc"},
      {ignoreReason::address, "address"},
      {ignoreReason::baud, "baud"},
      {ignoreReason::partial, "partial"},
      {ignoreReason::mbap, "mbap"},
  };
  for (const auto& [reason, name] : names) EXPECT_EQ(ignoreReasonName(reason), name);
}

// The chaos fault: what it does to a request follows from the seed and the
// request's number alone, and over a few hundred requests it does
// everything it can, each time recorded in the transcript line.
TEST(SimFaults, ChaosDrawsEveryMisbehaviourFromTheSeed) {
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda has to
  // return settings.
  const auto chaosModule = [](const std::string& seed) {
    commandLine cl;
    EXPECT_FALSE(parseCommandLine({"-link", "l", "-fault", "chaos", "-seed", seed}, cl));
    return cl.s;
  };
  const settings seven = chaosModule("7");
  // The draw's name: the note's "chaos=NAME[,...]".
  const auto drawnIn = [](const std::string& note) {
    const size_t at = note.find(" chaos=");
    // 7 is the length of " chaos=". When no comma follows, find gives npos and the computed length
    // is huge, which substr cuts to the end of the text. So " chaos=short,delay=0us" and "
    // chaos=short" both give "short".
    return at == std::string::npos ? std::string() : note.substr(at + 7, note.find(',', at) - at - 7);
  };
  std::set<std::string> drawn;
  bool delayed = false, inPieces = false, hungUp = false, anyDifferent = false;
  // Two states for the same seed, each fed the same requests, must stay in step all the way. The
  // third goes with the other seed. Sharing one state would give the two runs different request
  // numbers, and so different draws.
  moduleState a, b, other;
  const settings eight = chaosModule("8");
  for (int i = 0; i < 300; ++i) {
    // Odd turns read. Even turns write, and as i is even there, 1 + i % 4 is 1 or 3: turn 0
    // switches relay 1 on, turn 2 relay 3 off, turn 6 relay 3 on.
    const rxEvent request = inputEvent(i % 2 ? readCoils : writeCoil(1 + i % 4, i % 3 == 0));
    const reaction first = react(seven, a, request, 9600);
    const reaction again = react(seven, b, request, 9600);
    const reaction otherSeed = react(eight, other, request, 9600);
    ASSERT_EQ(first.note, again.note);
    ASSERT_EQ(hex(first.reply), hex(again.reply));
    // Gathered over the whole run, because two seeds may well draw the same thing for a single
    // request.
    anyDifferent = anyDifferent || first.note != otherSeed.note;
    ASSERT_EQ(first.faults, std::vector<faultKind>{faultKind::chaos});
    drawn.insert(drawnIn(first.note));
    delayed = delayed || first.chaos.delay > 0ns;
    // A piece size of 0 means the reply was not split.
    inPieces = inPieces || first.chaos.pieceSize > 0;
    const sendPlan plan = planReply(seven, first);
    hungUp = hungUp || plan.hangUp;
    if (drawnIn(first.note) == "correct") {
      const outcome served = serveRequest(seven, 0, request.bytes);
      // Just the lengths are compared: serveRequest is given coils of 0 here, not the module's
      // real ones, so a read's data byte and CRC may rightly differ.
      EXPECT_EQ(first.reply.size(), served.reply.size()) << first.note;
    }
    if (drawnIn(first.note) == "silent") {
      EXPECT_TRUE(first.reply.empty()) << first.note;
    }
    if (plan.hangUp) {
      // The reaction keeps the full reply, and the cut is made in the plan. That is why the two
      // are compared, and why reply alone doesn't tell what was sent.
      EXPECT_LT(plannedBytes(plan).size(), first.reply.size()) << "a hang-up cuts the reply short";
    }
  }
  // An exact match, so a draw that never comes up fails and so does an unexpected one. clean is
  // missing because this run doesn't give -chaos-clean.
  EXPECT_EQ(drawn, (std::set<std::string>{"correct", "silent", "random", "flipped", "short",
                                          "hangup", "frame", "trailing", "exception"}));
  EXPECT_TRUE(delayed);
  EXPECT_TRUE(inPieces);
  EXPECT_TRUE(hungUp);
  EXPECT_TRUE(anyDifferent) << "another seed, other draws";
}

// -chaos-clean: that share of the requests is answered as a healthy module
// would, at once and whole; without it every seed draws as it always did.
TEST(SimFaults, ChaosCleanLeavesItsShareOfRequestsAlone) {
  const auto chaosModule = [](const std::string& clean) {
    commandLine cl;
    std::vector<std::string> args = {"-link", "l", "-fault", "chaos", "-seed", "7"};
    // With no value the flag is left out altogether, so that leaving it out can be compared with
    // giving 0.
    if (!clean.empty()) args.insert(args.end(), {"-chaos-clean", clean});
    EXPECT_FALSE(parseCommandLine(args, cl));
    return cl.s;
  };
  const settings plain = chaosModule(""), none = chaosModule("0"), half = chaosModule("50"),
                 all = chaosModule("100");
  // Each module has its own state, since all of them must see the same request under the same
  // number.
  moduleState plainState, noneState, halfState, allState;
  moduleState healthy;
  int clean = 0, drawn = 0;
  for (int i = 0; i < 200; ++i) {
    const rxEvent request = inputEvent(i % 2 ? readCoils : writeCoil(1 + i % 4, i % 3 == 0));
    const reaction unchanged = react(plain, plainState, request, 9600);
    const reaction zero = react(none, noneState, request, 9600);
    ASSERT_EQ(zero.note, unchanged.note) << "-chaos-clean 0 changes no draw";
    ASSERT_EQ(hex(zero.reply), hex(unchanged.reply));

    const outcome served = serveRequest(all, healthy.coils, request.bytes);
    // serveRequest changes nothing itself, so the new coils have to be stored here for the next
    // request. This is the model that the 100 percent module is held to, write by write.
    healthy.coils = served.coils;
    const reaction always = react(all, allState, request, 9600);
    // Compares everything from the tag to the end of the line, so a delay or pieces noted after
    // "clean" would fail too.
    ASSERT_EQ(always.note.substr(always.note.find(" chaos=")), " chaos=clean") << always.note;
    const sendPlan plan = planReply(all, always);
    EXPECT_EQ(hex(plannedBytes(plan)), hex(served.reply)) << always.note;
    ASSERT_EQ(plan.steps.size(), 1u) << "one piece";
    EXPECT_EQ(plan.steps[0].wait, 0ns) << "at once";
    EXPECT_FALSE(plan.hangUp);

    const reaction some = react(half, halfState, request, 9600);
    // The conditional picks which counter to raise, so the two always add up to the requests sent,
    // 200 at the end.
    ++(some.note.ends_with(" chaos=clean") ? clean : drawn);
  }
  EXPECT_EQ(allState.coils, healthy.coils) << "every write taken as a healthy module takes it";
  // The seed fixes the draws: both kinds come up, in a share near the one asked for.
  EXPECT_GT(clean, 70);
  // About 100 of each are expected from a half share. The limits are wide, and with a fixed seed
  // the counts are the same on every run, so these checks can't fail now and then by chance.
  EXPECT_GT(drawn, 70);
}

// The chaos= tag: the draw's name, then the pause and the pieces when they
// were drawn, the pause in whole microseconds.
TEST(SimFaults, ChaosTextTellsTheDrawAndHowTheReplyTravels) {
  const std::pair<chaosDraw, std::string_view> names[] = {
      {chaosDraw::clean, "clean"},       {chaosDraw::correct, "correct"},
      {chaosDraw::silent, "silent"},     {chaosDraw::random, "random"},
      {chaosDraw::flipped, "flipped"},   {chaosDraw::cutShort, "short"},
      {chaosDraw::hangup, "hangup"},     {chaosDraw::frame, "frame"},
      {chaosDraw::trailing, "trailing"}, {chaosDraw::exception, "exception"},
  };
  for (const auto& [draw, name] : names) EXPECT_EQ(chaosDrawName(draw), name);

  struct row {
    chaosDraw draw;
    chaosTravel travel;
    std::string text;
  };
  // The microseconds are cut, not rounded: 812'999 ns is told as 812us and 1500 ns as 1us. It is
  // the delayed flag and not the length that brings the pause into the text, so a pause of 0 is
  // still told. The gap between pieces and the place of the cut are left out, and a hang-up shows
  // only in the draw's name.
  const row rows[] = {
      {chaosDraw::correct, {}, "correct"},
      {chaosDraw::correct, {.delayed = true, .delay = 812'999ns}, "correct,delay=812us"},
      {chaosDraw::cutShort, {.delayed = true, .delay = 0ns}, "short,delay=0us"},
      {chaosDraw::trailing, {.pieceSize = 3, .pieceGap = 5ms}, "trailing,pieces=3"},
      {chaosDraw::hangup,
       {.delayed = true, .delay = 1500ns, .pieceSize = 2, .hangUp = true, .cut = 3},
       "hangup,delay=1us,pieces=2"},
  };
  for (const row& r : rows) EXPECT_EQ(chaosText(r.draw, r.travel), r.text);
}

// With -chaos-delay 0 every pause drawn is 0, and the transcript still tells
// which requests drew one.
TEST(SimFaults, ChaosTellsAPauseDrawnAsZero) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine(
      {"-link", "l", "-fault", "chaos", "-seed", "7", "-chaos-delay", "0"}, cl));
  moduleState state;
  int told = 0;
  for (int i = 0; i < 60; ++i) {
    const reaction r = react(cl.s, state, inputEvent(readCoils), 9600);
    ASSERT_EQ(r.chaos.delay, 0ns) << r.note;
    // Compares two truth values, so it fails both when a drawn pause is not told and when one is
    // told that was not drawn.
    EXPECT_EQ(r.chaos.delayed, r.note.find(",delay=0us") != std::string::npos) << r.note;
    told += r.chaos.delayed;
  }
  // Without this the loop would also pass if no request ever drew a pause.
  EXPECT_GT(told, 0);
}

// ---------------------------------------------------------------------------
// The echo of a 2-wire line

// Chunks as the event loop reads them, each with what goes back for it at
// once: every byte as received, but a collided request's last byte
// inverted, wherever the chunks cut the requests.
TEST(SimEcho, EachChunkGoesBackWithCollidedRequestsGarbled) {
  const std::string r = readCoils, on2 = writeCoil(2, true);
  // The request with its last byte inverted.
  const auto garbled = [](const std::string& request) {
    frame bytes = fromHex(request);
    // The ~ works on an int, so the result is cast back to one byte: 0xc9 becomes 0x36.
    bytes.back() = static_cast<uint8_t>(~bytes.back());
    return hex(bytes);
  };
  const std::string clearHex = "0d0a0d0a0d0a0d0a";
  // To unit 13, whose address is a CR: it can begin where a broken clear
  // sequence leaves off.
  const std::string to13 = withCRC("0d0100000004");
  struct row {
    const char* what;
    std::vector<std::string> flags;  // after -link
    uint32_t speed;
    std::vector<std::string> chunks;  // hex
    std::vector<std::string> echoes;  // hex, one a chunk
  };
  // Echoes leave with their chunk, before the rest is known. A request cut after 5 of its 8 bytes
  // has those 5 sent back as they came, and only the chunk that completes it can carry the
  // inverted byte. Nothing collides when no rule applies, when the frame is for another unit or
  // when the speed is wrong, since the request is then not taken under a collision rule.
  const row rows[] = {
      {"a request, whole", {"-echo"}, 9600, {r}, {r}},
      {"a request to which no rule applies",
       {"-echo", "-fault", "collision@2:1"},
       9600,
       {r},
       {r}},
      {"a collided request", {"-echo", "-fault", "collision"}, 9600, {r}, {garbled(r)}},
      {"a collided request over two chunks: the first went back whole",
       {"-echo", "-fault", "collision"},
       9600,
       {r.substr(0, 10), r.substr(10)},
       {r.substr(0, 10), garbled(r).substr(10)}},
      {"a collided request between two others, the last held over",
       {"-echo", "-fault", "collision@2:1"},
       9600,
       {r + on2 + r.substr(0, 4), r.substr(4)},
       {r + garbled(on2) + r.substr(0, 4), r.substr(4)}},
      {"the clear sequence, then a collided request",
       {"-echo", "-fault", "collision"},
       9600,
       {clearHex + on2},
       {clearHex + garbled(on2)}},
      {"a collided request begun by a broken clear sequence's CR, a chunk before",
       {"-echo", "-fault", "collision", "-address", "13"},
       9600,
       {"0d0a0d", to13.substr(2)},
       {"0d0a0d", garbled(to13).substr(2)}},
      {"another unit's request is not taken: nothing collides",
       {"-echo", "-fault", "collision"},
       9600,
       {withCRC("020100000004")},
       {withCRC("020100000004")}},
      {"at another speed nothing is a request: nothing collides",
       {"-echo", "-fault", "collision"},
       19200,
       {r + on2},
       {r + on2}},
      {"a partial goes back as it comes", {"-echo", "-fault", "collision"}, 9600, {"0105"},
       {"0105"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    commandLine cl;
    ASSERT_FALSE(parseCommandLine(args, cl));
    moduleState state;
    // Lives as long as the row, because it holds the bytes of an unfinished request between
    // chunks.
    framer f;
    std::string sent, told;  // what went back, and what the echo lines say
    // Calls react once for each event and in order, as every call may move the request counter and
    // the relays. The reactions are kept for echoOfInput, so that it doesn't need to run them
    // again.
    const auto judge = [&](const std::vector<rxEvent>& events) {
      std::vector<reaction> reactions;
      for (const rxEvent& event : events) {
        reactions.push_back(react(cl.s, state, event, c.speed));
        told += hex(echoOf(event, reactions.back()));
      }
      return reactions;
    };
    ASSERT_EQ(c.chunks.size(), c.echoes.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const frame chunk = fromHex(c.chunks[i]);
      const std::vector<rxEvent> events = feed(f, chunk);
      const std::vector<reaction> reactions = judge(events);
      // The pending count tells how many bytes so far belong to no event. For two whole requests
      // and 2 bytes of a third, those 2 are still pending and go back unchanged at the chunk's
      // end. It has to be read after feed, which updates it.
      const std::string echo = hex(echoOfInput(chunk, events, reactions, f.pending.size()));
      EXPECT_EQ(echo, c.echoes[i]) << "chunk " << i;
      sent += echo;
    }
    // Bytes still pending become events only when the line falls silent. They went back long
    // before, so without this step the row with a lone partial would have sent bytes that no echo
    // line tells of.
    judge(endOfSilence(f));
    EXPECT_EQ(told, sent) << "the echo lines tell what went back";
  }
}

// ---------------------------------------------------------------------------
// How replies go out

std::vector<std::pair<long, std::string>> steps(const sendPlan& plan) {
  std::vector<std::pair<long, std::string>> out;
  for (const sendStep& s : plan.steps) out.emplace_back(static_cast<long>(s.wait.count()), hex(s.bytes));
  return out;
}

// Checks when the bytes of a reply leave, and in which pieces, without a clock or a real line:
// planReply only works out the steps. All plans but the last are for the same 6-byte reply.
TEST(SimSending, PlansDelaysPiecesWireTimeAndHangUp) {
  using stepList = std::vector<std::pair<long, std::string>>;
  using enum faultKind;
  const frame reply = fromHex("010101005188");
  // The plan for a reply on which the faults `acted` acted.
  const auto plan = [&](std::vector<std::string> flags, std::vector<faultKind> acted) {
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), flags.begin(), flags.end());
    commandLine cl;
    EXPECT_FALSE(parseCommandLine(args, cl));
    return planReply(cl.s, reaction{"", reply, acted});
  };

  EXPECT_EQ(steps(plan({}, {})), (stepList{{0, "010101005188"}}));
  // The wait stands before each piece but the first. Where no -fragment-delay is given it is 20
  // ms.
  EXPECT_EQ(steps(plan({"-fault", "fragments", "-fragment-size", "4"}, {fragments})),
            (stepList{{0, "01010100"}, {20'000'000, "5188"}}));
  // Without -fragment-size each piece is a single byte.
  EXPECT_EQ(steps(plan({"-fault", "fragments", "-fragment-delay", "1ms"}, {fragments})),
            (stepList{{0, "01"}, {1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "00"},
                      {1'000'000, "51"}, {1'000'000, "88"}}));
  EXPECT_EQ(steps(plan({"-fault", "fragments@2", "-fragment-size", "4"}, {})),
            (stepList{{0, "010101005188"}}))
      << "a fault outside its window sends normally";
  EXPECT_EQ(steps(plan({"-fault", "delay", "-delay", "300ms"}, {delay})),
            (stepList{{300'000'000, "010101005188"}}));
  // The delay is spent once, before the first piece, and the pieces then follow at their own pace.
  EXPECT_EQ(steps(plan({"-fault", "fragments,delay", "-fragment-size", "4", "-delay", "300ms"},
                       {fragments, delay})),
            (stepList{{300'000'000, "01010100"}, {20'000'000, "5188"}}))
      << "both act on one reply";
  EXPECT_EQ(steps(plan({"-fault", "fragments@2,delay", "-fragment-size", "4", "-delay", "300ms"},
                       {delay})),
            (stepList{{300'000'000, "010101005188"}}))
      << "only the faults that acted shape the reply";
  EXPECT_EQ(steps(plan({"-fault", "delay@2,fragments", "-fragment-size", "4", "-delay", "300ms"},
                       {fragments})),
            (stepList{{0, "01010100"}, {20'000'000, "5188"}}));
  EXPECT_EQ(steps(plan({"-fault", "hangup@2"}, {})), (stepList{{0, "010101005188"}}));
  EXPECT_FALSE(plan({"-fault", "hangup@2"}, {}).hangUp);
  // A byte takes 10 bits on the wire (start, eight data, stop), so at 10000 baud it needs 1 ms.
  // Each byte becomes a step of its own, and the first one waits too, since it also takes time to
  // arrive.
  EXPECT_EQ(steps(plan({"-wire-time", "-baud", "10000"}, {})),
            (stepList{{1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "00"},
                      {1'000'000, "51"}, {1'000'000, "88"}}));
  // The gap between pieces is added to the wire time of the byte after it: the fifth byte opens
  // the second piece and waits 5 + 1 = 6 ms.
  EXPECT_EQ(steps(plan({"-wire-time", "-baud", "10000", "-fault", "fragments", "-fragment-size",
                        "4", "-fragment-delay", "5ms"},
                       {fragments})),
            (stepList{{1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "01"}, {1'000'000, "00"},
                      {6'000'000, "51"}, {1'000'000, "88"}}));

  // The hang-up cuts the reply in half, 3 of its 6 bytes. The delay before hanging up is kept
  // apart from the steps, so it doesn't show as a wait before the bytes.
  const sendPlan cut = plan({"-fault", "hangup", "-hangup-delay", "7ms"}, {hangup});
  EXPECT_EQ(steps(cut), (stepList{{0, "010101"}}));
  EXPECT_TRUE(cut.hangUp);
  EXPECT_EQ(cut.hangUpDelay, 7ms);
  EXPECT_EQ(hex(plannedBytes(cut)), "010101");

  // An empty reply gives no steps at all, not one step with no bytes.
  EXPECT_TRUE(planReply(settings{}, reaction{"rx-clear 0d0a0d0a0d0a0d0a", {}, {}}).steps.empty());
}

}  // namespace

// Tests of vandrik-sim's network link as pure functions: Modbus TCP cut
// from a byte stream and turned into the RTU form the module serves, its
// replies turned back (the header faults included), what the connection
// faults do to each connection, and how the reset and flood faults send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frames.h"
#include "vandrik-sim/faults.h"
#include "vandrik-sim/mbap.h"
#include "vandrik-sim/react.h"
#include "vandrik-sim/send.h"
#include "vandrik-sim/settings.h"
#include "vandrik/modbus/frame.h"

namespace {

using vandrik::modbus::frame;
using vandrik::modbus::hex;
using namespace vandrik::sim;

using vandrik::support::fromHex;
using vandrik::support::withCRC;

// The settings come out of the real command-line parser, with a listen address and MBAP framing
// put ahead of the caller's flags. A refused flag marks the test failed but does not stop it; the
// test goes on with what is in cl.s.
settings parsed(std::vector<std::string> flags) {
  std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-framing", "mbap"};
  args.insert(args.end(), flags.begin(), flags.end());
  commandLine cl;
  const vandrik::error err = parseCommandLine(args, cl);
  EXPECT_FALSE(err) << err.message();
  return cl.s;
}

// What the framer made of a stream, one text a request or malformed header.
std::vector<std::string> eventsOf(mbapFramer& f, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  // The framer belongs to the caller and keeps its state from one chunk to the next, so a request
  // split between chunks still comes out whole, and a second call goes on with the same stream.
  for (const std::string& chunk : chunks) {
    for (const mbapEvent& e : feedMBAP(f, fromHex(chunk))) {
      out.push_back((e.kind == mbapEventKind::request ? "request " : "malformed ") + hex(e.bytes));
    }
  }
  return out;
}

TEST(SimMBAP, CutsRequestsFromTheStreamByTheirHeader) {
  // The length field counts the unit byte and the PDU: here 1 + 5 = 6, so the request is 6 + 6 =
  // 12 bytes on the wire.
  const std::string read = "000100000006010100000004";      // read coils, tid 1
  const std::string write = "beef0000000601050002ff00";     // write coil 2 on, tid 0xbeef
  const std::string report = "00070000000201" "11";          // report server ID: length 2
  struct row {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
    std::string held;  // what the framer holds after
  };
  std::vector<std::string> byteByByte;
  for (size_t i = 0; i < read.size(); i += 2) byteByByte.push_back(read.substr(i, 2));
  // The longest PDU has length 0xfe = 254, one unit byte and 253 more. A malformed header is
  // reported once its seven bytes are there, without waiting for a body. In the row after a good
  // request the protocol is already wrong in the first chunk, but six header bytes are not enough,
  // so the event joins them to the second chunk. Length 0x0106 has an acceptable 6 in its low byte
  // and is refused only if both bytes are read.
  const row rows[] = {
      {"whole", {read}, {"request " + read}, ""},
      {"a byte at a time", byteByByte, {"request " + read}, ""},
      {"split in the header", {"0001000000", "06010100000004"}, {"request " + read}, ""},
      {"split in the PDU", {"00010000000601", "0100000004"}, {"request " + read}, ""},
      {"two in one read", {read + write}, {"request " + read, "request " + write}, ""},
      {"one and the head of the next", {read + "beef00"}, {"request " + read}, "beef00"},
      {"the shortest", {report}, {"request " + report}, ""},
      {"the longest PDU", {"0001000000fe01" + std::string(253 * 2, '0')},
       {"request 0001000000fe01" + std::string(253 * 2, '0')}, ""},
      // A header a gateway does not take, with all that came with it.
      {"protocol 1", {"000100010006010100000004"}, {"malformed 000100010006010100000004"}, ""},
      {"protocol 0x8000", {"00018000000601"}, {"malformed 00018000000601"}, ""},
      {"length 1", {"00010000000101"}, {"malformed 00010000000101"}, ""},
      {"length 0", {"0001000000000101"}, {"malformed 0001000000000101"}, ""},
      {"length 255", {"0001000000ff01"}, {"malformed 0001000000ff01"}, ""},
      {"length 0x0106", {"00010000010601"}, {"malformed 00010000010601"}, ""},
      {"after a good one", {read + "000200010006", "010100000004"},
       {"request " + read, "malformed 000200010006010100000004"}, ""},
      {"a short header waits", {"000100000006"}, {}, "000100000006"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row needs its own framer, since one that has met a malformed header takes no more
    // input.
    mbapFramer f;
    EXPECT_EQ(eventsOf(f, r.chunks), r.events);
    EXPECT_EQ(hex(f.pending), r.held);
  }

  // A broken stream takes nothing more, however good.
  mbapFramer f;
  EXPECT_EQ(eventsOf(f, {"00010001"}), std::vector<std::string>{});
  // Four bytes gave no event; these complete the header. The good request behind it goes into the
  // malformed event too, as the framer does not look for another boundary after a bad header.
  EXPECT_EQ(eventsOf(f, {"0006010100000004" + read}),
            (std::vector<std::string>{"malformed 000100010006010100000004" + read}));
  EXPECT_TRUE(f.broken);
  EXPECT_EQ(eventsOf(f, {read}), std::vector<std::string>{});
}

TEST(SimMBAP, HeaderFieldsAreBigEndian) {
  const frame bytes = fromHex("beef12340056ab");
  EXPECT_EQ(vandrik::modbus::readMBAPHeader(bytes), (mbapHeader{0xbeef, 0x1234, 0x0056, 0xab}));
  EXPECT_EQ(hex(vandrik::modbus::mbapHeaderBytes({0xbeef, 0x1234, 0x0056, 0xab})), "beef12340056ab");
  // A taken length is 2 to 254: a unit byte with a PDU of 1 to 253 bytes. Both edges and their
  // outer neighbours 1 and 255 are tried.
  for (uint16_t length : {2, 6, 254}) EXPECT_TRUE(takenHeader({1, 0, length, 1})) << length;
  for (uint16_t length : {0, 1, 255, 0x0106}) EXPECT_FALSE(takenHeader({1, 0, length, 1})) << length;
  EXPECT_FALSE(takenHeader({1, 1, 6, 1}));
}

TEST(SimMBAP, RequestsTurnIntoTheirRTUForm) {
  // The first six bytes (transaction, protocol and length) go, the unit and PDU stay, and a CRC is
  // added. The first row spells its CRC out, 3dc9, so the conversion is checked once without the
  // test's own helper.
  const struct {
    std::string mbap, rtu;
  } rows[] = {
      {"000100000006010100000004", "0101000000043dc9"},
      {"beef0000000611050002ff00", withCRC("11050002ff00")},
      {"00070000000201" "11", withCRC("0111")},
      // The Diustou address query, to unit 0.
      {"000900000006000300000001", hex(vandrik::support::rtuFrame(vandrik::modbus::requestReadDiustouAddress()))},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(rtuFrameOf(fromHex(r.mbap))), r.rtu) << r.mbap;
}

TEST(SimMBAP, RepliesCarryTheRequestsTransactionAndTheHeaderFaults) {
  using enum faultKind;
  // The reply's length field is counted anew, not taken from this header's 6: coils 11 01 01 05
  // without their CRC make 4.
  const mbapHeader request{0x0102, 0, 6, 0x11};
  const std::string coils = withCRC("11010105");  // unit 0x11, coils 0x05
  // Each header fault adds one to its field: transaction 0102 becomes 0103, protocol 0 becomes 1,
  // length 4 becomes 5, unit 11 becomes 12, and unit ff wraps to 00. The unit comes from the reply
  // if anything is left once its last two bytes are cut; otherwise the header goes out alone, with
  // the request's unit 11 and length 1.
  const struct {
    const char* what;
    std::string reply;  // the RTU reply, faults applied
    std::vector<faultKind> acted;
    std::string mbap;
  } rows[] = {
      {"read coils", coils, {}, "01020000000411010105"},
      {"an exception", withCRC("118102"), {exception}, "010200000003118102"},
      {"a write echoed", withCRC("11050002ff00"), {}, "010200000006" "11050002ff00"},
      {"wrong-tid", coils, {wrongTID}, "01030000000411010105"},
      {"wrong-protocol", coils, {wrongProtocol}, "01020001000411010105"},
      {"wrong-length", coils, {wrongLength}, "01020000000511010105"},
      {"wrong-unit", coils, {wrongUnit}, "01020000000412010105"},
      {"all four", coils, {wrongTID, wrongProtocol, wrongLength, wrongUnit},
       "01030001000512010105"},
      {"wrong-unit wraps", withCRC("ff010105"), {wrongUnit}, "010200000004" "00010105"},
      // Whatever the faults left of the RTU bytes: the last two go.
      {"cut to three bytes", "110101", {}, "010200000001" "11"},
      {"cut to two bytes: the header alone", "1101", {}, "010200000001" "11"},
      {"one byte", "ab", {}, "010200000001" "11"},
      {"respond", "deadbeefcafe", {respond}, "010200000004" "deadbeef"},
      // The flood's garbage goes as it is.
      {"flood", "00112233445566778899", {flood, wrongTID}, "00112233445566778899"},
      {"no reply", "", {wrongTID}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    reaction re;
    re.reply = fromHex(r.reply);
    re.faults = r.acted;
    EXPECT_EQ(hex(mbapReply(request, re)), r.mbap);
  }
  EXPECT_EQ(hex(mbapReply({0xffff, 0, 6, 1}, reaction{"", fromHex(withCRC("01010100")),
                                                       {wrongTID}})),
            "000000000004" "01010100")
      << "the transaction id wraps";
}

// The whole way of a Modbus TCP request: its RTU form served and faulted
// by request number as on the line, the reply turned back.
TEST(SimMBAP, ServedByNumberAsOnTheLine) {
  // In a rule the first number is the request it starts at and the second how many it covers, so
  // request 2 gets the wrong transaction id, request 3 the exception, and 1 and 4 neither.
  const settings s = parsed({"-coils", "0x5", "-fault", "wrong-tid@2:1,exception@3:1"});
  // The state outlives the loop because the request count is in it; a new one for each pass would
  // make every request number 1 and no rule would act.
  moduleState state{.coils = 0x05};
  const std::string read = "000100000006010100000004";
  std::vector<std::string> notes, replies;
  for (const char* tid : {"0001", "0002", "0003", "0004"}) {
    mbapFramer f;
    const std::vector<mbapEvent> events = feedMBAP(f, fromHex(tid + read.substr(4)));
    ASSERT_EQ(events.size(), 1u);
    const reaction r = react(s, state, {rxKind::frame, rtuFrameOf(events[0].bytes)}, s.baud);
    notes.push_back(r.note);
    replies.push_back(hex(mbapReply(events[0].header, r)));
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "rx 1 0101000000043dc9", "rx 2 0101000000043dc9 fault=wrong-tid",
                       "rx 3 0101000000043dc9 fault=exception", "rx 4 0101000000043dc9"}));
  // Request 2 comes back with transaction 0003, which is also the true id of request 3's reply.
  // The exception is shorter, unit 01, function 81 and code 02, so its length is 3.
  EXPECT_EQ(replies, (std::vector<std::string>{"00010000000401010105", "00030000000401010105",
                                                "000300000003018102", "00040000000401010105"}));
}

TEST(SimConnections, FaultsActOnConnectionsByNumber) {
  using enum faultKind;
  constexpr auto serve = admissionVerdict::serve;
  constexpr auto close = admissionVerdict::close;
  constexpr auto resetAtOnce = admissionVerdict::reset;
  // When two faults act, a reset outranks a close in whichever order the flag names them, and
  // acted lists both in the flag's order. one-client acts only while another connection is open,
  // so with othersOpen 0 the connection is served. drop@1:2 covers connections 1 and 2, and 3 is
  // served again.
  const struct {
    std::vector<std::string> fault;
    uint64_t number;
    size_t othersOpen;
    admissionVerdict verdict;
    std::vector<faultKind> acted;
  } rows[] = {
      {{}, 1, 0, serve, {}},
      {{"refuse"}, 1, 0, resetAtOnce, {refuse}},
      {{"refuse@2:1"}, 1, 0, serve, {}},
      {{"refuse@2:1"}, 2, 0, resetAtOnce, {refuse}},
      {{"refuse@2:1"}, 3, 0, serve, {}},
      {{"drop@1:2"}, 2, 1, close, {drop}},
      {{"drop@1:2"}, 3, 0, serve, {}},
      {{"one-client"}, 1, 0, serve, {}},
      {{"one-client"}, 5, 1, resetAtOnce, {oneClient}},
      {{"one-client@3"}, 2, 1, serve, {}},
      {{"drop,refuse"}, 1, 0, resetAtOnce, {drop, refuse}},
      {{"refuse,drop"}, 1, 0, resetAtOnce, {refuse, drop}},
      {{"drop,one-client"}, 1, 1, resetAtOnce, {drop, oneClient}},
      // Request windows never count connections.
      {{"silent@1:1,reset@1:1,flood@1:1"}, 1, 0, serve, {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> flags;
    if (!r.fault.empty()) flags = {"-fault", r.fault[0]};
    const settings s = parsed(flags);
    SCOPED_TRACE(::testing::PrintToString(r.fault) + " connection " + std::to_string(r.number));
    const admission a = admit(s, r.number, r.othersOpen);
    EXPECT_EQ(a.verdict, r.verdict);
    EXPECT_EQ(a.acted, r.acted);
  }

  // Nor do connection windows count requests: request 1 is served as ever.
  const settings s = parsed({"-fault", "refuse@1:1,drop@1:1,one-client"});
  moduleState state;
  const reaction r = react(s, state, {rxKind::frame, fromHex("0101000000043dc9")}, s.baud);
  EXPECT_EQ(r.note, "rx 1 0101000000043dc9");
  EXPECT_EQ(hex(r.reply), withCRC("01010100"));
}

TEST(SimConnections, ResetCutsTheReplyInHalfAndFloodSendsGarbage) {
  using enum faultKind;
  const settings s = parsed({"-fault", "reset"});
  // Half is rounded down, so ten bytes keep 5 and three keep 1; one byte would give 0 and is
  // raised to 1.
  const struct {
    std::string reply;
    std::string kept;
  } cuts[] = {
      {"00010000000401010105", "0001000000"},
      {"000100", "00"},
      {"0001", "00"},
      {"00", "00"},  // at least one byte
  };
  for (const auto& c : cuts) {
    const sendPlan plan = planReply(s, reaction{"", fromHex(c.reply), {reset}});
    EXPECT_EQ(hex(plannedBytes(plan)), c.kept) << c.reply;
    EXPECT_TRUE(plan.reset);
    EXPECT_FALSE(plan.hangUp);
  }
  // The settings still name the reset fault here; the plan goes by the faults the reaction lists,
  // so an empty list means no reset.
  EXPECT_FALSE(planReply(s, reaction{"", fromHex("0001"), {}}).reset);
  EXPECT_TRUE(planReply(s, reaction{"", {}, {reset}}).steps.empty()) << "no reply, nothing cut";

  // The flood: the seed's garbage in place of the reply, the same for the
  // same seed and request, none for a request not answered.
  auto flooded = [](uint64_t seed, uint64_t number, const std::string& request) {
    settings f = parsed({"-fault", "flood", "-seed", std::to_string(seed)});
    // react numbers a request one past the count in the state, so number - 1 makes this request
    // come out as number.
    moduleState state{.requests = number - 1};
    return react(f, state, {rxKind::frame, fromHex(request)}, f.baud);
  };
  const reaction first = flooded(7, 1, "0101000000043dc9");
  EXPECT_EQ(first.note, "rx 1 0101000000043dc9 fault=flood");
  ASSERT_EQ(first.reply.size(), floodSize);
  EXPECT_EQ(first.reply, flooded(7, 1, "0101000000043dc9").reply);
  EXPECT_NE(first.reply, flooded(8, 1, "0101000000043dc9").reply);
  EXPECT_NE(first.reply, flooded(7, 2, "0101000000043dc9").reply);
  EXPECT_TRUE(flooded(7, 1, "0001000000043c18").reply.empty()) << "a broadcast is not answered";
  // These settings name no seed: the garbage is already in the reaction, and the plan carries it
  // over unchanged.
  const sendPlan plan = planReply(parsed({"-fault", "flood"}), first);
  EXPECT_TRUE(plan.flood);
  EXPECT_EQ(plannedBytes(plan), first.reply);
}

}  // namespace

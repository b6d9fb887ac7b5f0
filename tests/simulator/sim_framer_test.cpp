// Tests of vandrik-sim's framer: how it cuts the byte stream into
// requests, clear sequences and partial frames, and its character times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/frames.h"
#include "vandrik-sim/framer.h"
#include "vandrik-sim/wire.h"
#include "vandrik/modbus/frame.h"

namespace {

using namespace std::chrono_literals;
using vandrik::modbus::hex;
using namespace vandrik::sim;

using vandrik::support::fromHex;
using vandrik::support::withCRC;

// Turns events into strings such as "frame 0101000000043dc9", so a table row can state what it
// expects as text and a failed check prints it readably. A kind that is neither frame nor clear is
// written as "partial".
std::vector<std::string> describe(const std::vector<rxEvent>& events) {
  std::vector<std::string> out;
  for (const rxEvent& e : events) {
    const char* kind = e.kind == rxKind::frame ? "frame" : e.kind == rxKind::clear ? "clear" : "partial";
    out.push_back(std::string(kind) + " " + hex(e.bytes));
  }
  return out;
}

// Feeds a row's chunks in order, then ends the silence. In "pairs, then unit 13" the first chunk
// 0d0a0d could still grow into a clear sequence, so its last 0d has to be held back. The 01 that
// follows rules that out: 0d0a comes out as a partial and the held 0d becomes the address of a
// frame.
TEST(SimFramer, CutsTheStreamLikeAnRTUDevice) {
  struct {
    const char* what;
    std::vector<std::string> chunks;  // hex, fed in order, then the line goes quiet
    // The events of all feeds and of the closing silence in one list; the table does not tell
    // which call gave which.
    std::vector<std::string> events;
  } const cases[] = {
      {"one request", {"0101000000043dc9"}, {"frame 0101000000043dc9"}},
      {"request in pieces", {"01", "01000000", "043dc9"}, {"frame 0101000000043dc9"}},
      {"two requests back to back",
       {"0101000000043dc901050000ff008c3a"},
       {"frame 0101000000043dc9", "frame 01050000ff008c3a"}},
      {"clear sequence", {"0d0a0d0a0d0a0d0a"}, {"clear 0d0a0d0a0d0a0d0a"}},
      {"clear then request",
       {"0d0a0d0a0d0a0d0a0101000000043dc9"},
       {"clear 0d0a0d0a0d0a0d0a", "frame 0101000000043dc9"}},
      {"clear twice",
       {"0d0a0d0a0d0a0d0a", "0d0a0d0a0d0a0d0a"},
       {"clear 0d0a0d0a0d0a0d0a", "clear 0d0a0d0a0d0a0d0a"}},
      {"short clear then request",
       {"0d0a0d0a0101000000043dc9"},
       {"partial 0d0a0d0a", "frame 0101000000043dc9"}},
      {"request for unit 13", {"0d01000000043dc9"}, {"frame 0d01000000043dc9"}},
      {"pairs, then unit 13",
       {"0d0a0d", "01000000043dc9"},
       {"partial 0d0a", "frame 0d01000000043dc9"}},
      {"CR LF inside a frame is data", {"010d0a0d0a0d0a0d"}, {"frame 010d0a0d0a0d0a0d"}},
      {"cut short", {"010100"}, {"partial 010100"}},
      {"a request and a bit", {"0101000000043dc90102"}, {"frame 0101000000043dc9", "partial 0102"}},
      {"half a clear", {"0d0a0d"}, {"partial 0d0a0d"}},
      // Requests the module refuses are framed by their own length, so that
      // the next one is not misframed.
      {"write multiple coils, then a read",
       {withCRC("010f000000040105") + "0101000000043dc9"},
       {"frame " + withCRC("010f000000040105"), "frame 0101000000043dc9"}},
      {"write multiple registers cut before its byte count",
       {"011000000002", withCRC("0110000000020400010002").substr(12)},
       {"frame " + withCRC("0110000000020400010002")}},
      {"report server ID, then a read",
       {withCRC("0111") + "0101000000043dc9"},
       {"frame " + withCRC("0111"), "frame 0101000000043dc9"}},
      {"mask write register", {withCRC("011600040000ff00")}, {"frame " + withCRC("011600040000ff00")}},
      {"read/write multiple registers",
       {withCRC("011700000001000100010200ff")},
       {"frame " + withCRC("011700000001000100010200ff")}},
      {"a byte count that never arrives", {"010f00000004"}, {"partial 010f00000004"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // A new framer for each row, since bytes left pending by one row would be put before the next
    // row's first chunk.
    framer f;
    std::vector<rxEvent> events;
    for (const std::string& chunk : c.chunks) {
      for (rxEvent& e : feed(f, fromHex(chunk))) events.push_back(std::move(e));
    }
    // Bytes that became neither a request nor a clear sequence come out here as a partial: "half a
    // clear" gets its event only from this call.
    for (rxEvent& e : endOfSilence(f)) events.push_back(std::move(e));
    EXPECT_EQ(describe(events), c.events) << c.what;
    // After the silence nothing may be held over, or it would spoil the framing of the next
    // request.
    EXPECT_TRUE(f.pending.empty()) << c.what;
  }
}

TEST(SimFramer, SilenceAndCharacterTimes) {
  EXPECT_EQ(characterTime(9600), 1041666ns);
  EXPECT_EQ(characterTime(10000), 1ms);
  EXPECT_EQ(silenceLimit(9600), 3645833ns);
  EXPECT_EQ(silenceLimit(1200), 29166666ns);
  // 35 bits at 115200 baud would last only about 304 us, so the 2 ms floor applies.
  EXPECT_EQ(silenceLimit(115200), 2ms) << "floor for fast lines";
  // A rate outside the standard ones goes through the same formula: 35/12345 s, cut to whole
  // nanoseconds.
  EXPECT_EQ(silenceLimit(12345), 2835155ns);
}

}  // namespace

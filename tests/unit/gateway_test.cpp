// The gateway's pure parts: a client's requests read from its bytes, the
// responses framed, the settings and their checks.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/frames.h"
#include "vandrik-gateway/request.h"
#include "vandrik-gateway/settings.h"
#include "vandrik/options/flags.h"
#include "vandrik/options/values.h"

namespace vandrik::gateway {
namespace {

using modbus::frame;

using support::bytes;

// A request's header with this protocol and length field, then `pdu`.
frame withHeader(int protocol, int length, const frame& pdu) {
  // The 7 header bytes are transaction 0x1234, the protocol and the length, each high byte first,
  // and unit 0x11. The length is taken as given and not worked out from `pdu`, so that a row can
  // announce more bytes than it carries: 6 becomes 0x00, 0x06, and 0xffff becomes 0xff, 0xff.
  frame out = bytes({0x12, 0x34, protocol >> 8, protocol & 0xff, length >> 8, length & 0xff, 0x11});
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

// Feeds readRequest a buffer as it might stand between two reads from a client, and checks which
// of three states comes back. An incomplete request is no error, so its message must be empty; a
// refused one must say why.
TEST(GatewayRequest, ReadFromTheFrontOfTheBytes) {
  const frame readCoils = bytes({0x01, 0x00, 0x00, 0x00, 0x04});
  // The length field counts the unit byte with the PDU: 1 + 5 = 6. The whole frame is the 7 header
  // bytes plus the PDU, 12 in all, which is what `used` must report.
  const frame whole = withHeader(0, 6, readCoils);
  frame twoOf = whole;
  // Three bytes of a second request follow the first. They must not be counted in `used`, which
  // stays 12, or the start of the next request would be lost with this one.
  twoOf.insert(twoOf.end(), whole.begin(), whole.begin() + 3);
  // The upper limit: 253 bytes of PDU and the unit make length 254, and 7 + 253 gives a frame of
  // 260 bytes.
  const frame longest = withHeader(0, 254, frame(253, 0x2b));
  struct row {
    std::string name;
    frame in;
    readState state;
    // `used` and `pdu` are compared for complete requests alone; the zeros in the other rows are
    // not checked.
    size_t used;
    size_t pdu;
    std::string err;
  };
  // The refused rows that hold nothing but a header show that a wrong protocol or length is
  // reported at once. With length 65535, waiting for the announced bytes would leave the request
  // incomplete instead. Lengths 1 and 255 sit just outside the accepted 2 to 254.
  const std::vector<row> rows = {
      {"nothing", {}, readState::incomplete, 0, 0, ""},
      {"part of the header", frame(whole.begin(), whole.begin() + 6), readState::incomplete, 0, 0, ""},
      {"the header alone", frame(whole.begin(), whole.begin() + 7), readState::incomplete, 0, 0, ""},
      {"one byte short", frame(whole.begin(), whole.end() - 1), readState::incomplete, 0, 0, ""},
      {"whole", whole, readState::complete, 12, 5, ""},
      {"whole, the next begun", twoOf, readState::complete, 12, 5, ""},
      {"a function code alone", withHeader(0, 2, bytes({0x41})), readState::complete, 8, 1, ""},
      {"the longest PDU", longest, readState::complete, 260, 253, ""},
      {"the longest PDU, short", frame(longest.begin(), longest.end() - 1), readState::incomplete, 0, 0, ""},
      {"protocol 1", withHeader(1, 6, readCoils), readState::refused, 0, 0, "protocol 1, want 0"},
      {"protocol 1, the header alone", withHeader(1, 6, {}), readState::refused, 0, 0, "protocol 1, want 0"},
      {"length 0", withHeader(0, 0, {}), readState::refused, 0, 0,
       "length 0, want 2 to 254 (a PDU of 1 to 253 bytes)"},
      {"length 1: a unit, no PDU", withHeader(0, 1, {}), readState::refused, 0, 0,
       "length 1, want 2 to 254 (a PDU of 1 to 253 bytes)"},
      {"length 255: a PDU over 253 bytes", withHeader(0, 255, frame(254, 0)), readState::refused, 0, 0,
       "length 255, want 2 to 254 (a PDU of 1 to 253 bytes)"},
      {"length 65535", withHeader(0, 0xffff, {}), readState::refused, 0, 0,
       "length 65535, want 2 to 254 (a PDU of 1 to 253 bytes)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const readOutcome got = readRequest(r.in);
    EXPECT_EQ(got.state, r.state);
    EXPECT_EQ(got.err.message(), r.err);
    if (r.state != readState::complete) continue;
    EXPECT_EQ(got.used, r.used);
    EXPECT_EQ(got.request.transaction, 0x1234);
    EXPECT_EQ(got.request.unit, 0x11);
    // This has to stop the test on a mismatch: the std::equal below takes its count from the
    // request's PDU and has no end for `r.in`, so a PDU that came out too long would make it read
    // past the input.
    ASSERT_EQ(got.request.pdu.size(), r.pdu);
    EXPECT_TRUE(std::equal(got.request.pdu.begin(), got.request.pdu.end(), r.in.begin() + 7));
  }
}

// Responses are framed from the request they answer. In the first, 0xbeef and unit 17 come back
// from `asked`, and the length is 5: the unit and four bytes of PDU.
TEST(GatewayRequest, ResponsesCarryTheClientsTransactionAndUnit) {
  const clientRequest asked{0xbeef, 17, bytes({0x03, 0x00, 0x00, 0x00, 0x01})};
  EXPECT_EQ(responseFrame(asked, bytes({0x03, 0x02, 0x12, 0x34})),
            bytes({0xbe, 0xef, 0x00, 0x00, 0x00, 0x05, 17, 0x03, 0x02, 0x12, 0x34}));
  // An exception's function code is the request's with the top bit set: 0x03 | 0x80 = 0x83, then
  // the exception code.
  EXPECT_EQ(exceptionPDU(asked, 0x0b), bytes({0x83, 0x0b}));
  // The same for function 0x05, which becomes 0x85, now framed as well: unit 0 is carried like any
  // other, and the length is 3 for the unit and two bytes.
  const clientRequest write{1, 0, bytes({0x05, 0x00, 0x01, 0xff, 0x00})};
  EXPECT_EQ(responseFrame(write, exceptionPDU(write, 0x01)),
            bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x85, 0x01}));
}

// What the gateway answers itself, before the line, and in which order:
// -units first, then -read-only (a write is refused as a write, whatever
// its bytes), then a length its function does not allow.
TEST(GatewayRequest, AnsweredWithoutTheLine) {
  // The empty braces set all 256 entries to false, so unit 1, set next, is the one unit listed.
  std::array<bool, 256> onlyOne{};
  onlyOne[1] = true;
  std::array<bool, 256> all{};
  all.fill(true);
  const frame read = bytes({0x01, 0x00, 0x00, 0x00, 0x04});
  // Two bytes where a read of coils takes five: function, address and quantity.
  const frame shortRead = bytes({0x01, 0x01});
  const frame write = bytes({0x05, 0x00, 0x00, 0xff, 0x00});
  const frame shortWrite = bytes({0x05, 0x00});
  // Diagnostics with sub-function 0x0004 and two bytes of data, a length its function allows. The
  // refusal expected under read-only therefore comes from what it asks for and not from its size.
  const frame listenOnly = bytes({0x08, 0x00, 0x04, 0x00, 0x00});
  // A function whose length nothing tells, so a single byte passes the length check. It is not
  // among the known reads either, so read-only refuses it with 0x01.
  const frame user = bytes({0x41});
  struct row {
    std::string name;
    uint8_t unit;
    frame pdu;
    // A reference, so `onlyOne` and `all` must outlive the rows; both are locals declared before
    // them.
    const std::array<bool, 256>& units;
    bool readOnly;
    std::optional<uint8_t> code;
  };
  // Rows that break two rules at once pin the order. Unit 2 with a write under read-only gets 0x0b
  // and not 0x01, and the short write under read-only gets 0x01 and not 0x03. No code means that
  // the request may go on to the line.
  const std::vector<row> rows = {
      {"a read", 1, read, onlyOne, false, std::nullopt},
      {"a read, read-only", 1, read, onlyOne, true, std::nullopt},
      {"a write", 1, write, onlyOne, false, std::nullopt},
      {"a user function", 1, user, onlyOne, false, std::nullopt},
      {"a write, read-only", 1, write, onlyOne, true, 0x01},
      {"a user function, read-only", 1, user, onlyOne, true, 0x01},
      {"listen-only mode, read-only", 1, listenOnly, onlyOne, true, 0x01},
      {"a broadcast write, read-only", 0, write, all, true, 0x01},
      {"a short read", 1, shortRead, onlyOne, false, 0x03},
      {"a short read, read-only", 1, shortRead, onlyOne, true, 0x03},
      {"a short write", 1, shortWrite, onlyOne, false, 0x03},
      {"a short broadcast", 0, shortWrite, all, false, 0x03},
      {"a short write, read-only: a write still", 1, shortWrite, onlyOne, true, 0x01},
      {"an unlisted unit", 2, read, onlyOne, false, 0x0b},
      {"an unlisted unit, a write, read-only", 2, write, onlyOne, true, 0x0b},
      {"an unlisted unit, a short read", 2, shortRead, onlyOne, false, 0x0b},
      {"an unlisted broadcast", 0, write, onlyOne, false, 0x0b},
  };
  for (const row& r : rows) {
    const clientRequest request{7, r.unit, r.pdu};
    EXPECT_EQ(refusal(request, r.units, r.readOnly), r.code) << r.name;
  }
}

TEST(GatewaySettings, Defaults) {
  const result<settings> got = parseSettings({"-port", "/dev/ttyUSB0"}, nullptr);
  ASSERT_FALSE(got.err) << got.err.message();
  const settings& s = got.value;
  EXPECT_EQ(s.listen, (net::listenAddress{"127.0.0.1", 1502}));
  EXPECT_EQ(s.port, "/dev/ttyUSB0");
  EXPECT_FALSE(s.network);
  EXPECT_EQ(s.baud, 9600);
  EXPECT_EQ(s.rs485, serial::rs485Mode::off);
  EXPECT_FALSE(s.echo);
  EXPECT_EQ(s.timeout, std::chrono::seconds(1));
  // 3.5 characters of 11 bits are 38.5 bits; at 9600 baud that is 4.0104166... ms, rounded up to
  // the nanosecond.
  EXPECT_EQ(options::formatDuration(s.gap), "4.010417ms");
  EXPECT_EQ(s.maxClients, 16u);
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(60));
  EXPECT_FALSE(s.readOnly);
  EXPECT_FALSE(s.trace);
  // Without -units the whole range is reachable, unit 0, the broadcast, included.
  for (size_t u = 0; u < 256; ++u) EXPECT_TRUE(s.units[u]) << u;
}

// t3.5 of 11-bit characters, fixed above 19200 baud; behind a serial
// server, 9600's; -gap as given, 0s included.
TEST(GatewaySettings, TheGap) {
  struct row {
    std::vector<std::string> words;
    std::string gap;
  };
  // The same 38.5 bits take 32.083334 ms at 1200 baud and 2.005209 ms at 19200, both rounded up,
  // so the gap never falls short of t3.5. The rates 19200 and 19201 stand on either side of the
  // switch to the fixed 1.75 ms. A -gap given replaces either value.
  const std::vector<row> rows = {
      {{"-port", "/dev/x", "-baud", "1200"}, "32.083334ms"},
      {{"-port", "/dev/x", "-baud", "19200"}, "2.005209ms"},
      {{"-port", "/dev/x", "-baud", "19201"}, "1.75ms"},
      {{"-port", "/dev/x", "-baud", "115200"}, "1.75ms"},
      {{"-port", "rtu+tcp://127.0.0.1:4001"}, "4.010417ms"},
      {{"-port", "/dev/x", "-baud", "115200", "-gap", "1ms"}, "1ms"},
      {{"-port", "/dev/x", "-gap", "0s"}, "0s"},
  };
  for (const row& r : rows) {
    const result<settings> got = parseSettings(r.words, nullptr);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(options::formatDuration(got.value.gap), r.gap) << r.words[3];
  }
}

TEST(GatewaySettings, TheFlagsGiven) {
  const result<settings> got =
      parseSettings({"-port", "rtu+tcp://[::1]:4001", "-listen", "[::1]:0", "-echo", "-timeout",
                     "250ms", "-max-clients", "2", "-idle-timeout", "0s", "-read-only", "-units",
                     "0,3,10-12,255", "-trace"},
                    nullptr);
  ASSERT_FALSE(got.err) << got.err.message();
  const settings& s = got.value;
  // Must hold before the next lines dereference `network`, which is set for a network port and
  // empty for a device path.
  ASSERT_TRUE(s.network);
  // The brackets around an IPv6 host belong to the written address and are gone from the parsed
  // one, here and in `listen`.
  EXPECT_EQ(s.network->host, "::1");
  EXPECT_EQ(s.network->port, 4001);
  EXPECT_EQ(s.listen, (net::listenAddress{"::1", 0}));
  EXPECT_TRUE(s.echo);
  EXPECT_EQ(s.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s.maxClients, 2u);
  // Zero is accepted here, unlike for -timeout; only a negative idle timeout is refused.
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(0));
  EXPECT_TRUE(s.readOnly);
  EXPECT_TRUE(s.trace);
  EXPECT_EQ(s.unitsText, "0,3,10-12,255");
  // Gathering the set entries into a list makes a failure print the units themselves. A range
  // includes both its ends, so 10-12 gives 10, 11 and 12.
  std::vector<size_t> reachable;
  for (size_t u = 0; u < 256; ++u) {
    if (s.units[u]) reachable.push_back(u);
  }
  EXPECT_EQ(reachable, (std::vector<size_t>{0, 3, 10, 11, 12, 255}));

  // Parsed on its own because -rs485 is refused together with the network port used above.
  const result<settings> rs485 = parseSettings({"-port", "/dev/x", "-rs485", "rts-inverted"}, nullptr);
  ASSERT_FALSE(rs485.err) << rs485.err.message();
  EXPECT_EQ(rs485.value.rs485, serial::rs485Mode::rtsInverted);
}

// -units in the numbers of every integer flag; a unit listed twice, in
// whatever form, is taken once.
TEST(GatewaySettings, UnitsAreWrittenAsAnyNumberFlag) {
  // A leading 0 alone means octal, so 017 is 15 and 021 is 17, the same unit as 0x11. An
  // underscore between digits is skipped: 1_0 is 10. The expected units are in ascending order, as
  // the loop below walks the table by index.
  const struct {
    std::string list;
    std::vector<size_t> units;
  } rows[] = {
      {"0x11", {17}},
      {"017", {15}},
      {"0b11,0o7", {3, 7}},
      {"0x10-0x12", {16, 17, 18}},
      {"0,0xff", {0, 255}},
      {"1_0", {10}},
      {"17,0x11,021", {17}},
      {"1-3,2,0x3", {1, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.list);
    const result<settings> got = parseSettings({"-port", "/dev/x", "-units", row.list}, nullptr);
    ASSERT_FALSE(got.err) << got.err.message();
    std::vector<size_t> reachable;
    for (size_t u = 0; u < 256; ++u) {
      if (got.value.units[u]) reachable.push_back(u);
    }
    EXPECT_EQ(reachable, row.units);
    // The text is kept as it was written, repeats and number forms included, though the table has
    // merged them.
    EXPECT_EQ(got.value.unitsText, row.list);
  }
}

// Each row breaks a rule of parseSettings and expects its exact message, so a change of wording
// must be made here too.
TEST(GatewaySettings, RefusedBeforeAnythingOpens) {
  struct row {
    std::vector<std::string> words;
    std::string err;
  };
  // Some rows show more than a limit. 08 is refused because the leading 0 makes it octal, which
  // has no digit 8. The range 0x12-0x11 is reported in decimal, as 18-17. A second -baud without a
  // value is reported as a repeat, not as a missing value. On a network port -baud 9600 and -rs485
  // off are refused although they equal the defaults: what counts is that the flag was given.
  const std::vector<row> rows = {
      {{}, "-port is required"},
      {{"-port", "/dev/x", "extra"}, "unexpected arguments: [extra]"},
      {{"-port", "/dev/x", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port", "tcp://127.0.0.1:502"},
       "-port must be a serial device or rtu+tcp://HOST:PORT: the line behind the gateway "
       "carries RTU frames"},
      {{"-port", "rtu+tcp://127.0.0.1"}, "-port rtu+tcp://127.0.0.1: rtu+tcp:// needs a port: serial servers use many"},
      {{"-port", "/dev/x", "-listen", "1502"}, "-listen \"1502\": want HOST:PORT"},
      {{"-port", "/dev/x", "-listen", "127.0.0.1:65536"},
       "-listen \"127.0.0.1:65536\": port must be a number from 0 to 65535"},
      {{"-port", "/dev/x", "-baud", "1199"}, "-baud must be between 1200 and 115200"},
      {{"-port", "/dev/x", "-baud", "115201"}, "-baud must be between 1200 and 115200"},
      {{"-port", "/dev/x", "-timeout", "0s"}, "-timeout must be greater than zero and at most 10s"},
      {{"-port", "/dev/x", "-timeout", "11s"}, "-timeout must be greater than zero and at most 10s"},
      {{"-port", "/dev/x", "-gap", "-1ms"}, "-gap must be between 0s and 1s"},
      {{"-port", "/dev/x", "-gap", "2s"}, "-gap must be between 0s and 1s"},
      {{"-port", "/dev/x", "-max-clients", "0"}, "-max-clients must be between 1 and 1024"},
      {{"-port", "/dev/x", "-max-clients", "1025"}, "-max-clients must be between 1 and 1024"},
      {{"-port", "/dev/x", "-idle-timeout", "-1s"}, "-idle-timeout must not be negative"},
      {{"-port", "/dev/x", "-units", ""}, "-units must not be empty: such as 1-3 or 1,5,10-20"},
      {{"-port", "/dev/x", "-units", "256"},
       "-units: \"256\" is not a unit (0 to 255) or a range FIRST-LAST"},
      {{"-port", "/dev/x", "-units", "1,,2"},
       "-units: \"\" is not a unit (0 to 255) or a range FIRST-LAST"},
      {{"-port", "/dev/x", "-units", "1-x"},
       "-units: \"1-x\" is not a unit (0 to 255) or a range FIRST-LAST"},
      {{"-port", "/dev/x", "-units", "9-3"}, "-units: range 9-3 must be ascending"},
      {{"-port", "/dev/x", "-units", "0x100"},
       "-units: \"0x100\" is not a unit (0 to 255) or a range FIRST-LAST"},
      {{"-port", "/dev/x", "-units", "08"},
       "-units: \"08\" is not a unit (0 to 255) or a range FIRST-LAST"},
      {{"-port", "/dev/x", "-units", "0x12-0x11"}, "-units: range 18-17 must be ascending"},
      // A flag given twice, whichever and however written, names it.
      {{"-port", "/dev/a", "-port", "/dev/b"}, "flag provided twice: -port"},
      {{"-port", "/dev/x", "-units", "1", "--units=2"}, "flag provided twice: -units"},
      {{"-port", "/dev/x", "-trace", "-trace=false"}, "flag provided twice: -trace"},
      {{"-port", "/dev/x", "-baud", "9600", "-baud"}, "flag provided twice: -baud"},
      {{"-port", "/dev/x", "-rs485", "auto"}, "-rs485 must be off, kernel, rts or rts-inverted"},
      {{"-port", "rtu+tcp://127.0.0.1:4001", "-baud", "9600"},
       "-baud does not apply to a network port: the server's own setting decides the rate"},
      {{"-port", "rtu+tcp://127.0.0.1:4001", "-rs485", "off"},
       "-rs485 does not apply to a network port: the server turns its own transceiver"},
  };
  for (const row& r : rows) {
    const result<settings> got = parseSettings(r.words, nullptr);
    EXPECT_EQ(got.err.message(), r.err);
  }
}

TEST(GatewaySettings, HelpListsEveryFlag) {
  std::string listing;
  // The second argument receives the help text; the other tests ask for no help and pass nullptr.
  // Asking for help ends in the helpRequested error, even though -port, otherwise required, is
  // absent.
  const result<settings> got = parseSettings({"-help"}, &listing);
  EXPECT_TRUE(is(got.err, options::helpRequested()));
  for (const char* flag : {"-port", "-listen", "-baud", "-rs485", "-echo", "-timeout", "-gap",
                           "-max-clients", "-idle-timeout", "-read-only", "-units", "-trace"}) {
    // The two spaces are the indent before a flag's own entry. Searching with them keeps a mention
    // after a single space, inside another flag's description, from passing for the entry.
    EXPECT_NE(listing.find(std::string("  ") + flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace vandrik::gateway

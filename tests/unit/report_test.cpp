// The report lines, made from their events: the text a technician or a
// test rack reads, exactly, and written the moment it is made.
#include "vandrik/report/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <variant>

namespace vandrik::report {
namespace {

using namespace std::chrono_literals;

// Errors as probe meets them: both attempts in one message, spaces and
// semicolons in it; they stand in the line as they are.
const error bothTimedOut = newError(
    "normal attempt: timeout after reading 0/3 bytes; Diustou clear retry: timeout after "
    "reading 0/3 bytes");
const error queryTimedOut = newError("timeout after reading 0/7 bytes");
const error exceptionBoth = newError(
    "normal attempt: Modbus exception function=0x81 code=0x02; Diustou clear retry: Modbus "
    "exception function=0x81 code=0x02");

struct row {
  reportEvent event;
  std::string want;
};

const row rows[] = {
    {states{{true, false, true, false}}, "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n"},
    {states{{false, false, false, true}}, "relay_1=OFF relay_2=OFF relay_3=OFF relay_4=ON\n"},
    {verifiedSet{2, true}, "relay_2: on=true verified\n"},
    {verifiedSet{4, false}, "relay_4: on=false verified\n"},
    {temporarySet{1, false, true, 1s}, "relay_1: temporary on=false verified; restoring on=true in 1s\n"},
    {temporarySet{3, true, false, 1500ms},
     "relay_3: temporary on=true verified; restoring on=false in 1.5s\n"},
    {temporarySet{4, true, true, 60s}, "relay_4: temporary on=true verified; restoring on=true in 1m0s\n"},
    {restored{1, true}, "relay_1: restored on=true and verified\n"},
    {restored{3, false}, "relay_3: restored on=false and verified\n"},
    {sequenceOriginal{{true, true, false, false}},
     "original: relay_1=ON relay_2=ON relay_3=OFF relay_4=OFF\n"},
    {normalizing{}, "normalizing all relays to OFF\n"},
    {cycleStart{1, 2, true}, "cycle 1/2: ON 1 -> 2 -> 3 -> 4\n"},
    {cycleStart{10, 10, false}, "cycle 10/10: OFF 1 -> 2 -> 3 -> 4\n"},
    {stepSwitched{1, true}, "relay_1=ON\n"},
    {stepSwitched{4, false}, "relay_4=OFF\n"},
    {sequenceRestored{}, "original relay states restored and verified\n"},
    // probe on a serial line: with the rate; on a network port: without.
    {detected{"/dev/ttyUSB0", 9600, 1, false}, "detected: port=/dev/ttyUSB0 baud=9600 address=1\n"},
    {detected{"/tmp/relay", 38400, 7, true},
     "detected: vendor=diustou port=/tmp/relay baud=38400 address=7\n"},
    {detected{"tcp://127.0.0.1:1502", std::nullopt, 1, false},
     "detected: port=tcp://127.0.0.1:1502 address=1\n"},
    {detected{"rtu+tcp://[::1]:4001", std::nullopt, 255, true},
     "detected: vendor=diustou port=rtu+tcp://[::1]:4001 address=255\n"},
    // A port that could break the line is quoted; one with spaces is not.
    {detected{"/tmp/a\tb", 4800, 9, false}, "detected: port=\"/tmp/a\\tb\" baud=4800 address=9\n"},
    {detected{"/tmp/we ird;x", 115200, 2, false},
     "detected: port=/tmp/we ird;x baud=115200 address=2\n"},
    {noResponse{9600, bothTimedOut, queryTimedOut},
     "baud=9600 no_response status_error=normal attempt: timeout after reading 0/3 bytes; Diustou "
     "clear retry: timeout after reading 0/3 bytes discovery_error=timeout after reading 0/7 "
     "bytes\n"},
    {noResponse{57600, exceptionBoth, queryTimedOut},
     "baud=57600 no_response status_error=normal attempt: Modbus exception function=0x81 "
     "code=0x02; Diustou clear retry: Modbus exception function=0x81 code=0x02 "
     "discovery_error=timeout after reading 0/7 bytes\n"},
    {noResponse{std::nullopt, bothTimedOut, newError("connect 127.0.0.1:1502: connection refused")},
     "no_response status_error=normal attempt: timeout after reading 0/3 bytes; Diustou clear "
     "retry: timeout after reading 0/3 bytes discovery_error=connect 127.0.0.1:1502: connection "
     "refused\n"},
    {detectedStates{{false, true, false, true}}, "relay_1=OFF relay_2=ON relay_3=OFF relay_4=ON\n"},
    // scan: states, or the exception's code; the summary to a tenth of a
    // second, one address in the singular.
    {found{17, relay::relayStates{true, false, true, false}, 0},
     "found: address=17 relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF\n"},
    {found{9, std::nullopt, 0x02}, "found: address=9 exception=0x02\n"},
    {found{247, std::nullopt, 0xab}, "found: address=247 exception=0xab\n"},
    {scanned{247, 3, 5240ms}, "scanned 247 addresses in 5.2s: 3 found\n"},
    {scanned{1, 0, 30ms}, "scanned 1 address in 0.0s: 0 found\n"},
    {scanned{20, 1, 71960ms}, "scanned 20 addresses in 72.0s: 1 found\n"},
    // Replies refused on the way, told only when there were some.
    {scanned{21, 3, 740ms, 1}, "scanned 21 addresses in 0.7s: 3 found, 1 reply refused\n"},
    {scanned{247, 0, 9600ms, 12}, "scanned 247 addresses in 9.6s: 0 found, 12 replies refused\n"},
    {version{"dev"}, "dev\n"},
    // Never written as text: main writes the error line itself.
    {failure{newError("-port is required")}, "vandrik: -port is required\n"},
};

TEST(ReportLine, EveryKind) {
  std::set<size_t> kinds;
  for (const row& r : rows) {
    EXPECT_EQ(textLine(r.event), r.want) << "kind " << r.event.index();
    kinds.insert(r.event.index());
  }
  // A new kind of line comes with its rows.
  EXPECT_EQ(kinds.size(), std::variant_size_v<reportEvent>);
}

// The JSON form of each kind: the documented schema, exactly (a script
// relies on it), and a real parser reads it as one object.
const row jsonRows[] = {
    {states{{true, false, true, false}}, R"({"event":"states","relays":[true,false,true,false]})"},
    {verifiedSet{2, true}, R"({"event":"set","relay":2,"on":true,"verified":true})"},
    {verifiedSet{4, false}, R"({"event":"set","relay":4,"on":false,"verified":true})"},
    {temporarySet{1, false, true, 1s},
     R"({"event":"temporary","relay":1,"on":false,"verified":true,"restore_on":true,"restore_after_ms":1000})"},
    {temporarySet{3, true, false, 1500ms},
     R"({"event":"temporary","relay":3,"on":true,"verified":true,"restore_on":false,"restore_after_ms":1500})"},
    {temporarySet{4, true, true, 60s},
     R"({"event":"temporary","relay":4,"on":true,"verified":true,"restore_on":true,"restore_after_ms":60000})"},
    {restored{3, false}, R"({"event":"restored","relay":3,"on":false,"verified":true})"},
    {sequenceOriginal{{true, true, false, false}},
     R"({"event":"original","relays":[true,true,false,false]})"},
    {normalizing{}, R"({"event":"normalizing","on":false})"},
    {cycleStart{1, 2, true}, R"({"event":"cycle","cycle":1,"cycles":2,"on":true})"},
    {cycleStart{10, 10, false}, R"({"event":"cycle","cycle":10,"cycles":10,"on":false})"},
    {stepSwitched{4, false}, R"({"event":"switched","relay":4,"on":false})"},
    {sequenceRestored{}, R"({"event":"sequence_restored","verified":true})"},
    {detected{"/dev/ttyUSB0", 9600, 1, false},
     R"({"event":"detected","port":"/dev/ttyUSB0","baud":9600,"address":1,"vendor":null})"},
    {detected{"tcp://127.0.0.1:1502", std::nullopt, 255, true},
     R"({"event":"detected","port":"tcp://127.0.0.1:1502","baud":null,"address":255,"vendor":"diustou"})"},
    // A port of any bytes stays valid JSON and UTF-8.
    {detected{"/tmp/a\tb\xff\"", 4800, 9, false},
     R"({"event":"detected","port":"/tmp/a\tb\\xff\"","baud":4800,"address":9,"vendor":null})"},
    {noResponse{57600, exceptionBoth, queryTimedOut},
     R"({"event":"no_response","baud":57600,"status_error":"normal attempt: Modbus exception function=0x81 code=0x02; Diustou clear retry: Modbus exception function=0x81 code=0x02","discovery_error":"timeout after reading 0/7 bytes"})"},
    {noResponse{std::nullopt, bothTimedOut, queryTimedOut},
     R"({"event":"no_response","baud":null,"status_error":"normal attempt: timeout after reading 0/3 bytes; Diustou clear retry: timeout after reading 0/3 bytes","discovery_error":"timeout after reading 0/7 bytes"})"},
    {detectedStates{{false, true, false, true}}, R"({"event":"states","relays":[false,true,false,true]})"},
    {found{17, relay::relayStates{true, false, true, false}, 0},
     R"({"event":"found","address":17,"relays":[true,false,true,false]})"},
    {found{9, std::nullopt, 0x02},
     R"({"event":"found","address":9,"relays":null,"exception_code":2})"},
    {scanned{247, 3, 7'412'000'000ns}, R"({"event":"scanned","asked":247,"found":3,"took_ms":7412,"refused":0})"},
    {scanned{21, 3, 740ms, 12}, R"({"event":"scanned","asked":21,"found":3,"took_ms":740,"refused":12})"},
    {version{"dev"}, R"({"event":"version","version":"dev"})"},
    {failure{withKind(newError("-port is required"), errorKind::flags)},
     R"({"event":"error","message":"-port is required","kind":"flags"})"},
    // The code of an exception in a field of its own; a joined message's
    // line feed escaped.
    {failure{errorf("verify state: {}", wrap(withKind(newError("Modbus exception function=0x81 code=0x02"),
                                                       errorKind::exception, 2)))},
     R"({"event":"error","message":"verify state: Modbus exception function=0x81 code=0x02","kind":"exception","exception_code":2})"},
    {failure{join(newError("sequence interrupted"), newError("restore original states: x"))},
     R"({"event":"error","message":"sequence interrupted\nrestore original states: x","kind":"other"})"},
};

TEST(ReportJson, EveryKind) {
  std::set<size_t> kinds;
  for (const row& r : jsonRows) {
    const std::string line = jsonLine(r.event);
    EXPECT_EQ(line, r.want + "\n") << "kind " << r.event.index();
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_TRUE(parsed.is_object()) << line;
    EXPECT_TRUE(parsed.at("event").is_string()) << line;
    kinds.insert(r.event.index());
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<reportEvent>);
}

TEST(ReportJson, EveryKindHasAName) {
  std::set<std::string> names;
  for (int k = 0; k <= static_cast<int>(errorKind::output); ++k) {
    names.insert(std::string(kindName(static_cast<errorKind>(k))));
  }
  EXPECT_EQ(names, (std::set<std::string>{"other", "flags", "busy", "open", "timeout", "crc",
                                          "exception", "mismatch", "network", "write", "io",
                                          "interrupted", "not_found", "output"}));
}

// The stream's form picks the formatter.
TEST(ReportEmit, TheStreamsFormPicksTheLine) {
  for (const reportForm form : {reportForm::text, reportForm::json}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    reportStream stream{out, {}, form};
    const reportEvent event = verifiedSet{2, true};
    emit(stream, event);
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
    EXPECT_EQ(got, form == reportForm::json ? jsonLine(event) : textLine(event));
    std::fclose(out);
    close(fds[0]);
  }
}

// A fully buffered stream of the caller's own: emit's line must be in the
// pipe before emit returns, not held in the buffer.
TEST(ReportEmit, TheLineLeavesBeforeEmitReturns) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(setvbuf(out, nullptr, _IOFBF, 4096), 0);
  reportStream stream{out, {}};

  const reportEvent event = noResponse{19200, bothTimedOut, queryTimedOut};
  emit(stream, event);
  char buf[512];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string{};
  EXPECT_EQ(got, textLine(event));
  EXPECT_FALSE(stream.failed);

  std::fclose(out);
  close(fds[0]);
}

// A line lost to a full disk is kept as the run's failure.
TEST(ReportEmit, AFailedWriteIsKept) {
  std::FILE* out = std::fopen("/dev/full", "w");
  ASSERT_NE(out, nullptr);
  reportStream stream{out, {}};
  emit(stream, states{{true, true, true, true}});
  EXPECT_EQ(stream.failed.message(), "write standard output: no space left on device");
  std::fclose(out);
}

// Once the stream is cancelled (a stopped sequence), a line that has no
// room at once is dropped, neither waited for nor kept as a failure; one
// that has room is written as ever, and a write that fails still says so.
// The pipe's write end is non-blocking, so that a line written without
// looking would fail (EAGAIN) rather than hang the test.
TEST(ReportEmit, OnceCancelledALineWithNoRoomIsDroppedNotWaitedFor) {
  struct row {
    bool cancelled;
    bool full;  // the pipe has no room
    bool devFull;
    std::string written;
    std::string failed;
  };
  const reportEvent event = states{{true, false, true, false}};
  const row rows[] = {
      {false, false, false, textLine(event), ""},
      {true, false, false, textLine(event), ""},
      {true, true, false, "", ""},
      {true, false, true, "", "write standard output: no space left on device"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(testing::Message() << "cancelled " << c.cancelled << " full " << c.full
                                    << " /dev/full " << c.devFull);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    size_t filled = 0;
    if (c.full) {
      const std::string chunk(512, 'x');
      for (ssize_t n; (n = write(fds[1], chunk.data(), chunk.size())) > 0;) {
        filled += static_cast<size_t>(n);
      }
    }
    std::FILE* out = c.devFull ? std::fopen("/dev/full", "w") : fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    reportStream stream{out, {}, reportForm::text, c.cancelled};
    emit(stream, event);
    EXPECT_EQ(stream.failed.message(), c.failed);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.substr(std::min(filled, got.size())), c.written);
    std::fclose(out);
    if (c.devFull) close(fds[1]);
    close(fds[0]);
  }
}

}  // namespace
}  // namespace vandrik::report

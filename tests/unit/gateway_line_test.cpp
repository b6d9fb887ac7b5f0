// One request forwarded over the gateway's line, against a module the
// test plays itself on the far end of a pseudo-terminal: the reply read by
// its function's length, or up to the line's silence where no length is
// known; each fault of the line's checks a 0x0B, a line gone a 0x0A.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/pty.h"
#include "vandrik-gateway/line.h"
#include "vandrik/modbus/frame.h"

namespace vandrik::gateway {
namespace {

using modbus::frame;
using namespace std::chrono_literals;

using support::bytes;

// Reads `count` bytes from the master within two seconds; what came.
frame readMaster(int fd, size_t count) {
  frame got;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t b[300];
    const ssize_t n = read(fd, b, std::min(sizeof b, count - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), b, b + n);
  }
  return got;
}

// What the module does once the request has come: the pieces of its
// reply, each after a pause; or it goes away.
struct module {
  std::vector<frame> pieces;
  std::chrono::microseconds pause{0};
  bool hangUp = false;
};

struct run {
  forwarded result;
  frame sent;  // what reached the module
};

run forwardTo(const module& m, const clientRequest& request, int64_t baud = 115200) {
  support::pty line;
  EXPECT_FALSE(line.slavePath.empty());
  settings s;
  s.port = line.slavePath;
  s.baud = baud;
  s.timeout = 300ms;
  result<modbus::link> opened = openLine(s, nullptr);
  EXPECT_FALSE(opened.err) << opened.err.message();
  run out;
  const size_t requestSize = 1 + request.pdu.size() + 2;
  std::thread far([&] {
    out.sent = readMaster(line.master, requestSize);
    if (m.hangUp) {
      line.closeMaster();
      return;
    }
    for (const frame& piece : m.pieces) {
      std::this_thread::sleep_for(m.pause);
      (void)!write(line.master, piece.data(), piece.size());
    }
  });
  out.result = forward(opened.value, s, nullptr, request, "127.0.0.1:1");
  far.join();
  closeLine(opened.value, s, nullptr);
  return out;
}

TEST(GatewayLine, TheReplyIsReadAsFarAsTheLineNeeds) {
  const clientRequest readRegisters{1, 17, bytes({0x03, 0x00, 0x00, 0x00, 0x01})};
  const clientRequest unknown{2, 17, bytes({0x41, 0x01, 0x02})};
  struct row {
    std::string name;
    clientRequest request;
    module far;
    outcome want;
    frame pdu;
    std::string err;
  };
  const std::vector<row> rows = {
      {"a read, its length by its byte count",
       readRegisters, {{modbus::appendCRC(bytes({17, 0x03, 0x02, 0x12, 0x34}))}},
       outcome::answered, bytes({0x03, 0x02, 0x12, 0x34}), ""},
      {"a read in pieces",
       readRegisters, {{bytes({17}), bytes({0x03, 0x02}), bytes({0x12, 0x34}), bytes({0x74, 0xf0})}, 200us},
       outcome::answered, bytes({0x03, 0x02, 0x12, 0x34}), ""},
      {"the module's exception",
       readRegisters, {{modbus::appendCRC(bytes({17, 0x83, 0x02}))}},
       outcome::answered, bytes({0x83, 0x02}), ""},
      {"a function of no known length, read to the silence",
       unknown, {{modbus::appendCRC(bytes({17, 0x41, 0x07, 0x08, 0x09, 0x0a}))}},
       outcome::answered, bytes({0x41, 0x07, 0x08, 0x09, 0x0a}), ""},
      {"another unit",
       readRegisters, {{modbus::appendCRC(bytes({18, 0x03, 0x02, 0x12, 0x34}))}},
       outcome::failed, {}, "response address 18, want 17"},
      {"another function",
       readRegisters, {{modbus::appendCRC(bytes({17, 0x04, 0x02, 0x12, 0x34}))}},
       outcome::failed, {}, "unexpected Modbus function 0x04"},
      {"a bad CRC",
       readRegisters, {{bytes({17, 0x03, 0x02, 0x12, 0x34, 0x00, 0x00})}},
       outcome::failed, {}, "invalid response CRC: 1103021234" "0000"},
      {"silence", readRegisters, {}, outcome::failed, {}, "timeout after reading 0/3 bytes"},
      {"a reply cut short",
       readRegisters, {{bytes({17, 0x03, 0x02, 0x12})}},
       outcome::failed, {}, "timeout in the middle of the reply"},
      {"the line gone", readRegisters, {{}, 0us, true}, outcome::lost, {}, "hang-up"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const run got = forwardTo(r.far, r.request);
    EXPECT_EQ(got.sent, modbus::encodeFrame(modbus::framing::rtu, {r.request.unit, r.request.pdu}));
    EXPECT_EQ(got.result.result, r.want);
    EXPECT_EQ(got.result.pdu, r.pdu);
    EXPECT_EQ(got.result.err.message(), r.err);
  }
}

// A reply of a known length ends there: what follows is not taken for it.
TEST(GatewayLine, BytesAfterAKnownLengthAreNotTheReply) {
  const clientRequest writeCoil{1, 3, bytes({0x05, 0x00, 0x01, 0xff, 0x00})};
  frame reply = modbus::appendCRC(bytes({3, 0x05, 0x00, 0x01, 0xff, 0x00}));
  reply.push_back(0x55);
  const run got = forwardTo({{reply}}, writeCoil);
  EXPECT_EQ(got.result.result, outcome::answered);
  EXPECT_EQ(got.result.pdu, bytes({0x05, 0x00, 0x01, 0xff, 0x00}));
}

// A broadcast is written whole and never waited for: the silence that
// follows is no timeout.
TEST(GatewayLine, ABroadcastIsNotRead) {
  const clientRequest broadcast{1, 0, bytes({0x05, 0x00, 0x01, 0xff, 0x00})};
  const run got = forwardTo({}, broadcast);
  EXPECT_EQ(got.sent, modbus::encodeFrame(modbus::framing::rtu, {0, broadcast.pdu}));
  EXPECT_EQ(got.result.result, outcome::broadcast);
}

}  // namespace
}  // namespace vandrik::gateway

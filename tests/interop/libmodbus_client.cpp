// libmodbus-client: a Modbus TCP client written with libmodbus, for proving
// vandrik-gateway against a client nobody here wrote. It connects once and
// runs its operations in order on that one connection, one line of output
// each:
//
//   libmodbus-client -connect 127.0.0.1:1502 -unit 3 read-coils:0:4 write-coil:1:1
//   coils 1 0 1 0
//   written 1=1
//
// Operations, one word each:
//   read-coils:ADDR:COUNT      modbus_read_bits       "coils 1 0 1 0"
//   write-coil:ADDR:0|1        modbus_write_bit       "written ADDR=V"
//   read-registers:ADDR:COUNT  modbus_read_registers  "registers 0x0001 ..."
//   raw:HEX                    modbus_send_raw_request (unit and PDU, the
//                              header is libmodbus's), then
//                              modbus_receive_confirmation: "reply HEX"
//                              (unit and PDU of what came back)
//   unit:N                     modbus_set_slave for the operations after it
//   toggle:COIL:ROUNDS         ROUNDS writes of COIL, ON first, then OFF,
//                              ON...; after each, a read of the four coils
//                              must show COIL as written:
//                              "toggled COIL ROUNDS times" or, for a read
//                              that did not, "toggle COIL round R: wrote V,
//                              read coils 1 0 1 0"
// A failed call prints "error <modbus_strerror>" (an exception reads
// "Illegal function"), and the run goes on with the next operation.
//
// Exit status: 0 when every operation did what it asked, 1 when one
// failed, 2 for a bad command line.
#include <modbus.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/modbus/frame.h"
#include "vandrik/options/flags.h"
#include "vandrik/print.h"

namespace vandrik::interop {

namespace {

constexpr int coilCount = 4;

struct clientSettings {
  std::string connect;
  uint64_t unit = 1;
  options::duration timeout{};
  std::vector<std::string> operations;
};

struct contextFree {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using context = std::unique_ptr<modbus_t, contextFree>;

std::vector<std::string> fields(const std::string& word) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = word.find(':', start)) != std::string::npos; start = end + 1) {
    out.push_back(word.substr(start, end - start));
  }
  out.push_back(word.substr(start));
  return out;
}

bool number(const std::string& text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool hexBytes(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != text.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

// Whether `word` is an operation this program knows, with its numbers.
bool wellFormed(const std::string& word) {
  const std::vector<std::string> f = fields(word);
  int a = 0, b = 0;
  if (f[0] == "raw") {
    std::vector<uint8_t> bytes;
    return f.size() == 2 && hexBytes(f[1], bytes);
  }
  if (f[0] == "unit") return f.size() == 2 && number(f[1], a) && a >= 0 && a <= 255;
  if (f[0] == "read-coils" || f[0] == "write-coil" || f[0] == "read-registers") {
    return f.size() == 3 && number(f[1], a) && number(f[2], b) && a >= 0 && b >= 0;
  }
  // Its read-back shows the four coils only.
  if (f[0] == "toggle") {
    return f.size() == 3 && number(f[1], a) && number(f[2], b) && a >= 0 && a < coilCount && b >= 0;
  }
  return false;
}

error parseCommandLine(const std::vector<std::string>& words, clientSettings& c) {
  options::flagSet set{};
  options::addText(set, &c.connect, "connect", "", "the Modbus TCP server, HOST:PORT");
  options::addUnsigned(set, &c.unit, "unit", 1, "the unit identifier, 0 to 255");
  options::addDuration(set, &c.timeout, "timeout", std::chrono::seconds(5),
                       "libmodbus's response timeout");
  if (error err = options::parse(set, words)) return err;
  if (c.connect.rfind(':') == std::string::npos) return newError("-connect wants HOST:PORT");
  if (c.unit > 255) return newError("-unit must be between 0 and 255");
  if (set.args.empty()) return newError("no operation");
  for (const std::string& word : set.args) {
    if (!wellFormed(word)) return errorf("unknown operation {}", word);
  }
  c.operations = set.args;
  return {};
}

std::string failed() { return fmt::format("error {}\n", modbus_strerror(errno)); }

std::string coilsText(const uint8_t* bits) {
  std::string out = "coils";
  for (int i = 0; i < coilCount; ++i) out += bits[i] ? " 1" : " 0";
  return out;
}

// Runs one operation; its line in `out`; false if it failed.
bool run(modbus_t* ctx, const std::string& word, std::string& out) {
  const std::vector<std::string> f = fields(word);
  int a = 0, b = 0;
  if (f.size() == 3) {
    number(f[1], a);
    number(f[2], b);
  }
  if (f[0] == "unit") {
    number(f[1], a);
    if (modbus_set_slave(ctx, a) != 0) return out = failed(), false;
    out = "";
    return true;
  }
  if (f[0] == "read-coils") {
    std::vector<uint8_t> bits(static_cast<size_t>(b) + 1);
    if (modbus_read_bits(ctx, a, b, bits.data()) != b) return out = failed(), false;
    out = "coils";
    for (int i = 0; i < b; ++i) out += bits[static_cast<size_t>(i)] ? " 1" : " 0";
    out += "\n";
    return true;
  }
  if (f[0] == "write-coil") {
    if (modbus_write_bit(ctx, a, b != 0) != 1) return out = failed(), false;
    out = fmt::format("written {}={}\n", a, b != 0 ? 1 : 0);
    return true;
  }
  if (f[0] == "read-registers") {
    std::vector<uint16_t> regs(static_cast<size_t>(b) + 1);
    if (modbus_read_registers(ctx, a, b, regs.data()) != b) return out = failed(), false;
    out = "registers";
    for (int i = 0; i < b; ++i) out += fmt::format(" {:#06x}", regs[static_cast<size_t>(i)]);
    out += "\n";
    return true;
  }
  if (f[0] == "raw") {
    std::vector<uint8_t> request;
    hexBytes(f[1], request);
    if (modbus_send_raw_request(ctx, request.data(), static_cast<int>(request.size())) < 0) {
      return out = failed(), false;
    }
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(ctx, reply);
    if (n < 0) return out = failed(), false;
    // Past the transaction, protocol and length: the unit, then the PDU.
    const int header = modbus_get_header_length(ctx) - 1;
    if (n <= header) return out = fmt::format("error a reply of {} bytes\n", n), false;
    out = fmt::format("reply {}\n", modbus::hex(std::span<const uint8_t>(
                                        reply + header, static_cast<size_t>(n - header))));
    return true;
  }
  // toggle:COIL:ROUNDS
  out.clear();
  for (int round = 0; round < b; ++round) {
    const bool on = round % 2 == 0;
    if (modbus_write_bit(ctx, a, on ? 1 : 0) != 1) return out += failed(), false;
    uint8_t bits[coilCount] = {};
    if (modbus_read_bits(ctx, 0, coilCount, bits) != coilCount) return out += failed(), false;
    if ((bits[a] != 0) != on) {
      out += fmt::format("toggle {} round {}: wrote {}, read {}\n", a, round + 1, on ? 1 : 0,
                         coilsText(bits));
      return false;
    }
  }
  out += fmt::format("toggled {} {} times\n", a, b);
  return true;
}

int runAll(const clientSettings& c) {
  const size_t colon = c.connect.rfind(':');
  int port = 0;
  if (!number(c.connect.substr(colon + 1), port)) {
    printTo(stderr, "libmodbus-client: bad port in {}\n", c.connect);
    return 2;
  }
  const std::string host = c.connect.substr(0, colon);
  context ctx(modbus_new_tcp(host.c_str(), port));
  if (!ctx) {
    printTo(stderr, "libmodbus-client: modbus_new_tcp: {}\n", modbus_strerror(errno));
    return 1;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.timeout).count();
  modbus_set_response_timeout(ctx.get(), static_cast<uint32_t>(us / 1000000),
                              static_cast<uint32_t>(us % 1000000));
  modbus_set_slave(ctx.get(), static_cast<int>(c.unit));
  if (modbus_connect(ctx.get()) != 0) {
    printTo(stderr, "libmodbus-client: connect {}: {}\n", c.connect, modbus_strerror(errno));
    return 1;
  }
  bool all = true;
  for (const std::string& word : c.operations) {
    std::string line;
    all = run(ctx.get(), word, line) && all;
    printTo(stdout, "{}", line);
  }
  return all ? 0 : 1;
}

}  // namespace

}  // namespace vandrik::interop

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  vandrik::interop::clientSettings c;
  if (const vandrik::error err = vandrik::interop::parseCommandLine(words, c)) {
    vandrik::printTo(stderr, "libmodbus-client: {}\n", err);
    return 2;
  }
  return vandrik::interop::runAll(c);
}

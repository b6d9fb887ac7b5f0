// Tests of vandrik-sim as a multi-drop bus (-address with several
// addresses): the address list on the command line, a fault rule naming one
// module, what each module takes, switches and answers, and the program on
// a pty and behind both framings of a listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/line.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/sim.h"
#include "vandrik-sim/parse.h"
#include "vandrik-sim/react.h"
#include "vandrik-sim/settings.h"
#include "vandrik-sim/wire.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/os/fd.h"

namespace {

using namespace std::chrono_literals;
using namespace vandrik::sim;
using vandrik::modbus::frame;
using vandrik::modbus::hex;
using vandrik::os::uniqueFd;
using vandrik::support::openLine;
using vandrik::support::receive;
using vandrik::support::fromHex;
using vandrik::support::readCoilsAt;
using vandrik::support::simulator;
using vandrik::support::withCRC;
using vandrik::support::writeCoilAt;
using lines = std::vector<std::string>;

// The reply of the module at `unit` to a read of its four relays.
std::string coilsAt(int unit, int coils) { return withCRC(fmt::format("{:02x}0101{:02x}", unit, coils)); }

// ---------------------------------------------------------------------------
// The command line

TEST(SimBusCommandLine, AddressListsAndRanges) {
  const struct {
    std::string text;
    std::vector<uint8_t> units;  // empty: one module, at `unit`
    uint8_t unit;
  } good[] = {
      {"17", {}, 17},
      {"3,17,200", {3, 17, 200}, 3},
      {"200,3,17", {3, 17, 200}, 3},  // a bus in address order, whatever the order given
      {"10-13", {10, 11, 12, 13}, 10},
      {"1,3-4,0xff", {1, 3, 4, 255}, 1},
      {"254-255", {254, 255}, 254},
      {"5-5", {}, 5},  // a range of one is the one module, as -address 5
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    commandLine cl;
    const vandrik::error err = parseCommandLine({"-link", "l", "-address", c.text}, cl);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(cl.s.units, c.units);
    EXPECT_EQ(cl.s.unit, c.unit);
  }

  const auto invalid = [](const std::string& text, const std::string& why) {
    return "invalid value \"" + text + "\" for flag -address: " + why;
  };
  const struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      // One number is refused as it always was.
      {{"-address", "0"}, "-address must be between 1 and 255"},
      {{"-address", "256"}, "-address must be between 1 and 255"},
      {{"-address", "x"}, invalid("x", "parse error")},
      {{"-address", "-3"}, invalid("-3", "parse error")},
      {{"-address="}, invalid("", "parse error")},
      {{"-address", "99999999999999999999"}, invalid("99999999999999999999", "value out of range")},
      // A list says which item is wrong.
      {{"-address", "3,0"}, invalid("3,0", "\"0\": address must be 1 to 255")},
      {{"-address", "3,256"}, invalid("3,256", "\"256\": address must be 1 to 255")},
      {{"-address", "3,x"}, invalid("3,x", "\"x\": address: parse error")},
      {{"-address", "3,"}, invalid("3,", "empty item")},
      {{"-address", ",3"}, invalid(",3", "empty item")},
      {{"-address", "3,,4"}, invalid("3,,4", "empty item")},
      {{"-address", "3, 4"}, invalid("3, 4", "\" 4\": address: parse error")},
      {{"-address", "20-10"}, invalid("20-10", "\"20-10\": a range runs upwards")},
      {{"-address", "0-3"}, invalid("0-3", "\"0-3\": address must be 1 to 255")},
      {{"-address", "250-256"}, invalid("250-256", "\"250-256\": address must be 1 to 255")},
      {{"-address", "3-"}, invalid("3-", "\"3-\": address: parse error")},
      {{"-address", "3-4-5"}, invalid("3-4-5", "\"3-4-5\": address: parse error")},
      {{"-address", "3,17,3"}, invalid("3,17,3", "\"3\": address 3 is on the list twice")},
      {{"-address", "1-5,4"}, invalid("1-5,4", "\"4\": address 4 is on the list twice")},
      // The address query would have every module answer at once.
      {{"-address", "3,17", "-diustou"}, "-diustou needs a single -address"},
      {{"-address", "3-4", "-diustou", "-diustou-address", "3"}, "-diustou needs a single -address"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> args = {"-link", "l"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    commandLine cl;
    EXPECT_EQ(parseCommandLine(args, cl).message(), c.error) << ::testing::PrintToString(args);
  }
}

TEST(SimBusCommandLine, FaultRulesNameAUnit) {
  using enum faultKind;
  const struct {
    std::string text;
    std::vector<faultRule> rules;
  } good[] = {
      {"silent/17", {{silent, 1, 0, 17}}},
      {"silent/17@2", {{silent, 2, 0, 17}}},
      {"bad-echo/0xc8@5:2,silent", {{badEcho, 5, 2, 200}, {silent, 1, 0, 0}}},
      {"stuck/3,drift/255@1:1", {{stuck, 1, 0, 3}, {drift, 1, 1, 255}}},
  };
  for (const auto& c : good) {
    std::vector<faultRule> rules;
    const vandrik::error err = parseFaultRules(c.text, rules);
    EXPECT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(rules, c.rules) << c.text;
  }
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"silent/", "\"silent/\": unit: parse error"},
      {"silent/x", "\"silent/x\": unit: parse error"},
      {"silent/0", "\"silent/0\": unit must be 1 to 255"},
      {"silent/256@1", "\"silent/256@1\": unit must be 1 to 255"},
      {"silent/3/4", "\"silent/3/4\": unit: parse error"},
      {"/3", "unknown fault \"\""},
      {"silent@2/17", "\"silent@2/17\": request number: parse error"},
  };
  for (const auto& c : bad) {
    std::vector<faultRule> rules;
    EXPECT_EQ(parseFaultRules(c.text, rules).message(), c.error) << c.text;
  }

  // The unit must be one the module serves; connections have no unit.
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: must parse
  } checks[] = {
      {{"-link", "l", "-address", "3,17", "-fault", "silent/17"}, ""},
      {{"-link", "l", "-address", "3,17", "-fault", "silent/18"},
       "-fault silent/18: no module at address 18"},
      {{"-link", "l", "-fault", "silent/1"}, ""},
      {{"-link", "l", "-fault", "silent/2"}, "-fault silent/2: no module at address 2"},
      {{"-link", "l", "-diustou", "-diustou-address", "9", "-fault", "silent/9"}, ""},
      {{"-listen", "127.0.0.1:0", "-address", "3,17", "-fault", "reset/3"}, ""},
      {{"-listen", "127.0.0.1:0", "-address", "3,17", "-fault", "refuse/3"},
       "-fault refuse/3: refuse acts on connections, not on a unit"},
      {{"-listen", "127.0.0.1:0", "-fault", "one-client/1"},
       "-fault one-client/1: one-client acts on connections, not on a unit"},
  };
  for (const auto& c : checks) {
    commandLine cl;
    EXPECT_EQ(parseCommandLine(c.args, cl).message(), c.error) << ::testing::PrintToString(c.args);
  }
}

// ---------------------------------------------------------------------------
// What each module of a bus does, as pure functions

TEST(SimBus, EachModuleTakesWhatIsSentToItUnderItsOwnRules) {
  struct step {
    std::string request;  // hex
    std::string reply;    // hex, empty: none
    std::string note;     // the transcript line
    int unit;             // the module that took it; 0: none
  };
  struct row {
    const char* what;
    std::vector<std::string> flags;
    std::vector<step> steps;
    std::string coils;  // coilsText at the end
  };
  const std::string broadcastRelay4 = writeCoilAt(0, 4, true);
  const std::string exception17 = withCRC("118502");
  frame spoilt = fromHex(readCoilsAt(17));
  spoilt.back() ^= 0xFF;
  const row rows[] = {
      {"reads and writes reach their module only",
       {"-coils", "0x1"},
       {{readCoilsAt(1), "", "rx-ignored " + readCoilsAt(1) + " address", 0},
        {writeCoilAt(17, 2, true), writeCoilAt(17, 2, true), "rx 1 " + writeCoilAt(17, 2, true), 17},
        {readCoilsAt(3), coilsAt(3, 0x01), "rx 2 " + readCoilsAt(3), 3},
        {readCoilsAt(17), coilsAt(17, 0x03), "rx 3 " + readCoilsAt(17), 17},
        {readCoilsAt(200), coilsAt(200, 0x01), "rx 4 " + readCoilsAt(200), 200},
        {hex(spoilt), "", "rx-ignored " + hex(spoilt) + " crc", 0}},
       "3=01 17=03 200=01"},
      {"a broadcast is carried out by every module and answered by none",
       {},
       {{broadcastRelay4, "", "rx 1 " + broadcastRelay4, 0}},
       "3=08 17=08 200=08"},
      {"a rule naming a unit acts on that module alone",
       {"-fault", "exception/17"},
       {{readCoilsAt(3), coilsAt(3, 0x00), "rx 1 " + readCoilsAt(3), 3},
        {writeCoilAt(17, 1, true), exception17, "rx 2 " + writeCoilAt(17, 1, true) + " fault=exception", 17},
        {writeCoilAt(200, 1, true), writeCoilAt(200, 1, true), "rx 3 " + writeCoilAt(200, 1, true), 200}},
       "3=00 17=00 200=01"},
      {"on a broadcast each module meets its own rules; the line tags each rule that acted once",
       {"-fault", "silent/3,stuck/200,drift", "-stuck-relays", "4"},
       {{broadcastRelay4, "", "rx 1 " + broadcastRelay4 + " fault=silent,stuck,drift", 0}},
       "3=00 17=09 200=01"},
      {"one count of requests for the bus: a rule without a unit acts on request 2, whoever takes it",
       {"-fault", "silent@2:1"},
       {{readCoilsAt(200), coilsAt(200, 0x00), "rx 1 " + readCoilsAt(200), 200},
        {readCoilsAt(3), "", "rx 2 " + readCoilsAt(3) + " fault=silent", 3},
        {readCoilsAt(3), coilsAt(3, 0x00), "rx 3 " + readCoilsAt(3), 3}},
       "3=00 17=00 200=00"},
      {"the window of a rule naming a unit counts the bus's requests too",
       {"-fault", "silent/17@2:1"},
       {{readCoilsAt(17), coilsAt(17, 0x00), "rx 1 " + readCoilsAt(17), 17},
        {readCoilsAt(3), coilsAt(3, 0x00), "rx 2 " + readCoilsAt(3), 3},
        {readCoilsAt(17), coilsAt(17, 0x00), "rx 3 " + readCoilsAt(17), 17}},
       "3=00 17=00 200=00"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> args = {"-link", "l", "-address", "3,17,200"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    commandLine cl;
    const vandrik::error err = parseCommandLine(args, cl);
    ASSERT_FALSE(err) << err.message();
    moduleState state = startState(cl.s);
    for (const step& st : r.steps) {
      const reaction got = react(cl.s, state, {rxKind::frame, fromHex(st.request)}, cl.s.baud);
      EXPECT_EQ(hex(got.reply), st.reply) << st.request;
      EXPECT_EQ(got.note, st.note) << st.request;
      EXPECT_EQ(got.unit.value_or(0), st.unit) << st.request;
    }
    EXPECT_EQ(coilsText(cl.s, state), r.coils);
  }
}

TEST(SimBus, AtTheWrongRateTheModuleSentToAnswersGarbage) {
  commandLine cl;
  ASSERT_FALSE(parseCommandLine({"-link", "l", "-address", "3,17", "-coils", "0x2", "-baud",
                                 "19200", "-wrong-rate-reply"},
                                cl));
  moduleState state = startState(cl.s);
  const reaction at17 = react(cl.s, state, {rxKind::frame, fromHex(readCoilsAt(17))}, 9600);
  EXPECT_EQ(hex(at17.reply), hex(misread(fromHex(coilsAt(17, 0x02)), 19200, 9600)));
  EXPECT_EQ(at17.unit.value_or(0), 17);
  const reaction at4 = react(cl.s, state, {rxKind::frame, fromHex(readCoilsAt(4))}, 9600);
  EXPECT_EQ(hex(at4.reply), "") << "no module at 4 to misread it";
  EXPECT_EQ(coilsText(cl.s, state), "3=02 17=02");
}

TEST(SimBus, OneModuleKeepsItsFinalForm) {
  for (const char* address : {"9", "9-9"}) {
    commandLine cl;
    ASSERT_FALSE(parseCommandLine({"-link", "l", "-address", address, "-coils", "0x5"}, cl));
    moduleState state = startState(cl.s);
    EXPECT_EQ(coilsText(cl.s, state), "05") << address;
  }
}

// ---------------------------------------------------------------------------
// The program: one bus on a pty, on a listener with RTU frames, and on one
// with Modbus TCP

enum class linkKind { pty, rtu, mbap };

// The tool's end of the simulator's line, and how requests travel on it.
struct line {
  linkKind kind;
  uniqueFd fd;
  int transaction = 0;  // Modbus TCP: the id of the last request
};

// Connects to "127.0.0.1:PORT", as the listening simulator says.
uniqueFd connectLoopback(const std::string& where) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd) setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect " << where << ": " << std::strerror(errno);
    fd.reset();
  }
  return fd;
}

// A request or reply in RTU form as it travels on the line: under Modbus
// TCP the header with `transaction`, the unit and the PDU, no CRC.
std::string onTheWire(const line& l, const std::string& rtu) {
  if (l.kind != linkKind::mbap) return rtu;
  const std::string body = rtu.substr(0, rtu.size() - 4);
  return fmt::format("{:04x}0000{:04x}", l.transaction, body.size() / 2) + body;
}

void send(line& l, const std::string& rtu) {
  ++l.transaction;
  const frame bytes = fromHex(onTheWire(l, rtu));
  ASSERT_EQ(write(l.fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Three modules on one line, relays 1 and 3 ON; relay 4 of unit 200 is
// stuck. The script reads at addresses around the bus's, writes to one
// module, to the stuck one and to all (a broadcast), and reads each back:
// replies come in order, so an address off the bus that answered would
// show before the next module's reply.
TEST(SimBusProgram, ModulesAnswerAtTheirAddressesOnEveryLink) {
  struct step {
    std::string request;  // RTU form
    std::string reply;    // RTU form; empty: none
    std::string recorded;  // the transcript line of the request
  };
  const std::string broadcast = writeCoilAt(0, 4, true);
  std::vector<step> script;
  for (int off : {1, 2, 4, 16, 18, 199, 201, 255}) {
    script.push_back({readCoilsAt(off), "", "rx-ignored " + readCoilsAt(off) + " address"});
  }
  const std::vector<step> rest = {
      {readCoilsAt(3), coilsAt(3, 0x05), "rx 1 " + readCoilsAt(3)},
      {readCoilsAt(17), coilsAt(17, 0x05), "rx 2 " + readCoilsAt(17)},
      {readCoilsAt(200), coilsAt(200, 0x05), "rx 3 " + readCoilsAt(200)},
      {writeCoilAt(17, 2, true), writeCoilAt(17, 2, true), "rx 4 " + writeCoilAt(17, 2, true)},
      {writeCoilAt(200, 4, true), writeCoilAt(200, 4, true),
       "rx 5 " + writeCoilAt(200, 4, true) + " fault=stuck"},
      {broadcast, "", "rx 6 " + broadcast + " fault=stuck"},
      {readCoilsAt(3), coilsAt(3, 0x0d), "rx 7 " + readCoilsAt(3)},
      {readCoilsAt(17), coilsAt(17, 0x0f), "rx 8 " + readCoilsAt(17)},
      {readCoilsAt(200), coilsAt(200, 0x05), "rx 9 " + readCoilsAt(200)},
  };
  script.insert(script.end(), rest.begin(), rest.end());

  const struct {
    const char* what;
    linkKind kind;
  } links[] = {{"pty", linkKind::pty}, {"rtu listener", linkKind::rtu}, {"mbap listener", linkKind::mbap}};
  for (const auto& link : links) {
    SCOPED_TRACE(link.what);
    const std::vector<std::string> bus = {"-address", "200,3,17",     "-coils", "0x05",
                                          "-fault",   "stuck/200",    "-stuck-relays", "4"};
    std::vector<std::string> flags = bus;
    if (link.kind != linkKind::pty) {
      flags.insert(flags.end(), {"-framing", link.kind == linkKind::mbap ? "mbap" : "rtu"});
    }
    simulator sim = link.kind == linkKind::pty ? vandrik::support::startSimulator(flags)
                                               : vandrik::support::startListeningSimulator(flags);
    line l{link.kind, link.kind == linkKind::pty ? openLine(sim.link, B9600) : connectLoopback(sim.link)};
    ASSERT_TRUE(l.fd);

    lines want;
    for (const step& st : script) {
      send(l, st.request);
      want.push_back(st.recorded);
      if (st.reply.empty()) continue;
      const std::string reply = onTheWire(l, st.reply);
      // A missing reply ends the row: each would wait out its bound.
      ASSERT_EQ(receive(l.fd, reply.size() / 2), reply) << st.request;
      // The line says which module answered.
      want.push_back("tx " + reply + " unit=" + std::to_string(fromHex(st.reply)[0]));
    }
    EXPECT_EQ(receive(l.fd, 1, 200ms), "") << "nothing more";
    // The final states of each module, on one line.
    EXPECT_EQ(sim.stop(), "3=0d 17=0f 200=05");
    want.push_back("coils 3=0d 17=0f 200=05");

    lines got;
    for (const std::string& recorded : sim.transcript()) {
      if (!recorded.starts_with("accept ") && !recorded.starts_with("close ")) got.push_back(recorded);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(SimBusProgram, CommandLineErrorsForABadList) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"-address", "3,,17"}, "invalid value \"3,,17\" for flag -address: empty item"},
      {{"-address", "17-3"}, "invalid value \"17-3\" for flag -address: \"17-3\": a range runs upwards"},
      {{"-address", "3,17", "-fault", "silent/4"}, "-fault silent/4: no module at address 4"},
      {{"-address", "3,17", "-diustou"}, "-diustou needs a single -address"},
  };
  // A link under a regular file cannot be published: a simulator that
  // took the command line would end at once instead of running.
  const vandrik::support::scratchFile file;
  ASSERT_FALSE(file.path.empty());
  for (const auto& r : rows) {
    std::vector<std::string> args = {"-link", file.path + "/ttyV0"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const vandrik::support::processResult got =
        vandrik::support::runProgram(vandrik::support::simulatorBinary(), args, 10s);
    EXPECT_EQ(got.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(got.err, "vandrik-sim: " + r.error + "\nrun vandrik-sim -help for the flags\n");
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace

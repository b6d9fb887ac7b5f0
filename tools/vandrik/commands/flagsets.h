// The flags the commands share: the connection flags of every command that
// talks to a relay module, the flags of a command that moves one relay,
// and the checks that run on them before the serial device is touched.
//
// What it is for. Each command builds its own flag set (options/flags.h),
// registers the connection flags -port, -baud, -address and -timeout into
// a modbus::lineSettings with addCommonFlags, adds flags of its own, parses,
// and then checks: parseCommon does all of that for a command with only
// the connection flags; parseWrite for a command that moves one relay.
//
// What state it owns. None. The command owns its flag set and the records
// the flags are bound to for the length of its run; the set only points
// at their fields. Declare the record before the set in the same scope,
// and do not move or copy it between registration and the end of
// parsing. Afterwards it is a plain value, passed on by copy.
//
// What the caller must do. Return every error from here unchanged: they are
// the user's messages. Check after a successful parse and before any
// serial access.
//
//   commands::writeRequest request;
//   options::flagSet set;
//   commands::addWriteFlags(set, request, "requested output state");
//   commands::addConfirmFlag(set, request);
//   if (auto err = commands::parseWrite(set, args, request)) return err;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/exchange/transaction.h"
#include "vandrik/options/flags.h"
#include "vandrik/options/lineflags.h"
#include "vandrik/options/values.h"

namespace vandrik::commands {

// Bounds that checkConnection enforces, all inclusive (-baud's and
// -timeout's are the gateway's too: options/lineflags.h).
inline constexpr uint64_t minAddress = 1;
inline constexpr uint64_t maxAddress = 255;
// Long enough for a rack's scripts queueing behind each other's runs on one
// line; a line held longer than this is stuck, not busy.
inline constexpr options::duration maxWait = std::chrono::minutes(10);

// Checks port, address, baud, timeout and wait, in that order; the first
// failure is the result. A port with a scheme must be a well-formed
// network address ("-port WORD: <why>").
error checkConnection(const modbus::lineSettings& line);

// Writes the defaults into `into` (port "/dev/ttyUSB0", baud 9600,
// address 1, timeout 1s, wait 0s) and registers -port, -baud, -address,
// -timeout and -wait, in that order, bound to its fields. `into` must
// outlive parsing.
void addCommonFlags(options::flagSet& set, modbus::lineSettings& into);

// Registers -wait (default 0s: a held line fails at once), for a command
// that registers its connection flags itself, just after -timeout.
void addWaitFlag(options::flagSet& set, modbus::lineSettings& into);
// "-wait must be between 0s and 10m" unless it is.
error checkWait(const modbus::lineSettings& line);

// -rs485 and -echo as given: how the line is wired. Bound only for the
// parse; checkWiring turns them into the line's wiring.
struct wiringFlags {
  std::string rs485;
  bool echo = false;
};

// Registers -rs485 (default "off") and -echo; every command that talks to
// a module registers them just before -trace.
void addWiringFlags(options::flagSet& set, wiringFlags& into);

// The wiring the flags ask for, or "-rs485 must be off, kernel, rts or
// rts-inverted". Checked after a command's other flags.
result<modbus::lineWiring> checkWiring(const wiringFlags& given);

// checkWiring, its result put into the line; then, for a network
// port, what does not apply there: -baud or -rs485 given, -echo on tcp://
// (the server's own settings decide rate and direction, and Modbus TCP
// carries no echo). The network endpoint is then set on the line, for
// the run to resolve.
error wireInto(const options::flagSet& set, const wiringFlags& given, modbus::lineSettings& line);
// The network half of wireInto, for a command that checks its wiring itself.
error checkNetworkFlags(const options::flagSet& set, modbus::lineSettings& line);

// Registers -trace bound to a plain switch. It takes no part in any check.
// Every command that talks to a module registers it just before -json.
void addTraceFlag(options::flagSet& set, bool& into);

// Registers -json (the report as JSON Lines), which every command that
// talks to a module registers last.
void addJsonFlag(options::flagSet& set, bool& into);

// Whether the words ask for JSON Lines, told before and whatever the
// parse: the last -json, --json, -json=B or --json=B among them (B a
// boolean the flags take) decides, so that a run whose words fail to
// parse still answers in the form asked.
bool asksForJson(const std::vector<std::string>& words);

// What a command with only the connection flags and -trace is told.
struct connectionSettings {
  modbus::lineSettings line;
  bool trace = false;
  bool json = false;
};

// The whole parse of such a command: parse, reject positional words,
// check. Errors come back unchanged; the record is then meaningless.
result<connectionSettings> parseCommon(const std::vector<std::string>& words);

// The checks before a relay write, in order: positional words, the
// connection, relay in 1..relayCount, confirmation given.
error checkWrite(const options::flagSet& set, const modbus::lineSettings& line, uint64_t relay,
                 bool confirm);

// What a command that moves one relay is told: the connection, the relay,
// the state and the user's confirmation. Bound to a flag set like the
// connection.
struct writeRequest {
  modbus::lineSettings line;
  uint64_t relay = 0;   // 1..relayCount once validated
  bool on = false;      // the state to switch the relay to
  bool confirm = false;
  bool trace = false;
  bool json = false;
};

// Registers the connection flags, then -relay and -on with onHelp. A
// command's own flags follow, then addConfirmFlag.
void addWriteFlags(options::flagSet& set, writeRequest& into, std::string onHelp);
void addConfirmFlag(options::flagSet& set, writeRequest& into);

// Parses the words and runs checkWrite on the request.
error parseWrite(options::flagSet& set, const std::vector<std::string>& words,
                 const writeRequest& request);

}  // namespace vandrik::commands

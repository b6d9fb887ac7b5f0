// Command-line options: the common connection settings of every command
// that talks to a relay module, and the checks that run on them before the
// serial device is touched.
//
// What it is for. Each command builds its own flagSet (flags.h), registers
// the common flags -port, -baud, -address and -timeout into an `options`
// record with addCommonFlags, adds flags of its own, parses, and then
// checks: parseCommon does all of that for a command with only the common
// flags; validateWrite is the check of a command that moves one relay.
//
// What state it owns. None. The command owns its flagSet and its `options`
// record for the length of its run; the flag set only points at the
// record's fields. Declare the record before the set in the same scope,
// and do not move or copy the record between addCommonFlags and the
// end of parsing. Afterwards it is a plain value, passed on by copy.
//
// What the caller must do. Return every error from here unchanged: they are
// the user's messages. Call validate (or validateWrite) after a successful
// parse and before any serial access.
//
//   options::options opts;
//   options::flagSet set{"set"};
//   options::addCommonFlags(set, opts, 9600);
//   options::addUnsigned(set, &relay, "relay", 0, "relay channel (1-4)");
//   if (auto err = options::parse(set, args)) return err;
//   if (auto err = options::validateWrite(set, opts, relay, confirm)) return err;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/modbus/transaction.h"
#include "vandrik/options/flags.h"
#include "vandrik/options/values.h"

namespace vandrik::options {

// Bounds that validate enforces, all inclusive.
inline constexpr uint64_t minAddress = 1;
inline constexpr uint64_t maxAddress = 255;
inline constexpr int64_t minBaud = 1200;
inline constexpr int64_t maxBaud = 115200;
inline constexpr duration maxTimeout = std::chrono::seconds(10);

// Checks port, address, baud and timeout, in that order; the first
// failure is the result.
error checkConnection(const modbus::connection& line);

// Writes the defaults into `into` (port "/dev/ttyUSB0", baud defaultBaud,
// address 1, timeout 1s) and registers -port, -baud, -address and -timeout,
// in that order, bound to its fields. `into` must outlive parsing.
void addCommonFlags(flagSet& set, modbus::connection& into, int64_t defaultBaud);

// The whole parse of a command with only the common flags: parse, reject
// positional words, validate. Errors come back unchanged; the record is
// then meaningless.
result<modbus::connection> parseCommon(std::string_view name, const std::vector<std::string>& words,
                            int64_t defaultBaud);

// "unexpected arguments: [a b c]" when the set kept positional words after
// parsing; no error otherwise.
error unexpectedArguments(const flagSet& set);

// The checks before a relay write, in order: positional words, validate,
// relay in 1..4, confirmation given.
error validateWrite(const flagSet& set, const modbus::connection& line, uint64_t relay, bool confirm);

// What a command that moves one relay is told: the connection, the relay,
// the state and the user's confirmation. Bound to a flag set like options.
struct writeRequest {
  modbus::connection line;
  uint64_t relay = 0;   // 1..4 once validated
  bool on = false;      // the state to switch the relay to
  bool confirm = false;
};

// Registers the common flags (baud default 9600), then -relay and -on with
// onHelp. A command's own flags follow, then addConfirmFlag.
void addWriteFlags(flagSet& set, writeRequest& into, std::string onHelp);
void addConfirmFlag(flagSet& set, writeRequest& into);

// Parses the words and runs validateWrite on the request.
error parseWrite(flagSet& set, const std::vector<std::string>& words, const writeRequest& request);

}  // namespace vandrik::options

// The flag set: one per command, with the flags it registers and the
// positional words left after parsing.
//
// A flag is bound to a field that the caller owns: registration stores a
// pointer to the field and writes the default into it, and `parse` writes
// each given value straight there. The fields must therefore outlive every
// `parse` call on the set; declare them next to the set, in the same scope.
//
// Syntax: -name or --name; -name=value; a non-boolean flag without "="
// takes the next word whatever it is; a boolean flag without "=" is true
// and takes no word. Flags end at "--" (dropped), at "-" or at the first
// word not starting with a dash; those words become `args`. The first
// failure ends the parse and is returned as a plain error. h and help,
// unless registered, ask for help: the parse fails with helpRequested(),
// which a caller tells apart with is(). A word the user gave that a
// message shows (an unknown flag, a stray word) stands as given when it is
// printable, else quoted (printableWord, quote.h): a control byte from the
// command line never reaches the terminal.
//
// `given` names the flags the last parse stored a value in (Go's
// flag.Visit), for checks that depend on whether a flag was written at all
// rather than on its value.
//
// A flag given more than once takes each value in turn and the last one
// counts, unless the set has `refuseRepeats`: then its second mention,
// however written (-port, --port=), fails the parse with "flag provided
// twice: -NAME" before its value is looked at.
//
// The parser prints nothing and never ends the process. A program that
// answers -help prints helpText (help.h), the listing of its flag set with
// each flag's help text and default; vandrik-sim does, vandrik has none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/options/values.h"

namespace vandrik::options {

// The kinds of value, in the order of flagTarget's alternatives.
enum class flagKind { text, signedInt, unsignedInt, boolean, duration };

// The bound field; which alternative it holds is the flag's kind.
using flagTarget = std::variant<std::string*, int64_t*, uint64_t*, bool*, duration*>;

struct flag {
  std::string name;  // without the dash
  std::string help;  // what helpText shows; `WORD` names the value
  flagTarget target;
};

inline flagKind kindOf(const flag& f) { return static_cast<flagKind>(f.target.index()); }

struct flagSet {
  std::vector<flag> flags;       // in registration order; names are unique
  std::vector<std::string> args; // positional words after a successful parse
  // Flags the last parse stored a value in, once each, in the order first
  // stored; after a failure, those stored before it.
  std::vector<std::string> given{};
  // A flag given twice fails the parse rather than replacing its value.
  bool refuseRepeats = false;
};

// Registration: writes defaultValue into *field and binds the flag to it.
// Each name may be registered once per set.
void addText(flagSet& set, std::string* field, std::string name, std::string defaultValue,
             std::string help);
void addSigned(flagSet& set, int64_t* field, std::string name, int64_t defaultValue,
               std::string help);
void addUnsigned(flagSet& set, uint64_t* field, std::string name, uint64_t defaultValue,
                 std::string help);
void addBool(flagSet& set, bool* field, std::string name, bool defaultValue, std::string help);
void addDuration(flagSet& set, duration* field, std::string name, duration defaultValue,
                 std::string help);

// The registered flag of that name, or nullptr.
const flag* findFlag(const flagSet& set, std::string_view name);

// Parses the words into the bound fields and sets `args`. Returns the first
// failure unchanged; fields set before it keep their values, and `args` is
// then empty.
error parse(flagSet& set, const std::vector<std::string>& words);

// The failure of a parse that met -h or -help, "flag: help requested":
// always this one value, so that is(err, helpRequested()) tells it apart.
error helpRequested();

// "unexpected arguments: [a b c]" when the set kept positional words after
// parsing, each shown by printableWord; no error otherwise.
error unexpectedArguments(const flagSet& set);

}  // namespace vandrik::options

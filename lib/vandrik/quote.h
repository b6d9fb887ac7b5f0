// quote: a word between double quotes with backslash escapes, the way flag
// values and unknown command words appear inside messages.
//
// Printable characters (Unicode letters, marks, numbers, punctuation,
// symbols and the ASCII space) stay as they are; `"` and `\` get a
// backslash; BEL BS FF LF CR HT VT use their short escapes; other control
// characters, DEL and bytes that are not valid UTF-8 become \xhh; any other
// non-printable character becomes \uhhhh or \Uhhhhhhhh.
#pragma once

#include <string>
#include <string_view>

namespace vandrik {

std::string quote(std::string_view word);

// A word as it appears inside a line (an error, the trace, a report line):
// as it stands when every character is printable (`"` and `\` included),
// else quoted as above, so that no word from the command line can break
// the line or reach a terminal as a control sequence.
std::string printableWord(std::string_view word);

// A device path, shown as printableWord shows any word.
std::string printablePath(std::string_view path);

}  // namespace vandrik

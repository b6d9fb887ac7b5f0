// The standard descriptors of a program that talks to a line: a closed one
// must not become the line.
#pragma once

namespace vandrik::os {

// A standard descriptor the caller closed (`2>&-`) would be the number the
// next open gets: the serial device would become standard error, and every
// trace or error line would go to the module. /dev/null takes each such
// place first (an open takes the lowest free number). False if it cannot.
//
// Standard output's place is taken read-only: the number is held, yet
// every write to it still fails as it would have on the closed descriptor
// ("bad file descriptor"), so a report that nobody can get is a failed
// write, as on a full disk, not a silent success.
bool fillClosedStandardDescriptors();

}  // namespace vandrik::os

// The standard descriptors of a program that talks to a line: a closed one
// must not become the line.
#pragma once

namespace vandrik::os {

// A standard descriptor the caller closed (`2>&-`) would be the number the
// next open gets: the serial device would become standard error, and every
// trace or error line would go to the module. /dev/null takes each such
// place first (an open takes the lowest free number). False if it cannot.
bool fillClosedStandardDescriptors();

}  // namespace vandrik::os

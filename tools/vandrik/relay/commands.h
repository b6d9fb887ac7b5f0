// The five relay commands. Each takes the words after its command word and
// the report stream, parses and validates its flags before touching the
// serial device, writes its report lines as results arrive and returns its
// failure as an error value.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vandrik/error.h"

namespace vandrik::relay {

using words = std::vector<std::string>;

error runStatus(const words& args, std::FILE* report);
error runSet(const words& args, std::FILE* report);
error runTemporary(const words& args, std::FILE* report);
error runProbe(const words& args, std::FILE* report);
error runSequence(const words& args, std::FILE* report);

}  // namespace vandrik::relay

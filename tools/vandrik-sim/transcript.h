// The transcript: one text line per frame received or sent, for tests and
// for users who want to see the traffic.
//
//   rx <hex>                   a request taken (valid CRC, for this unit,
//                              a broadcast or the Diustou query)
//   rx-clear                   the parser-clear sequence
//   rx-ignored <hex> <reason>  bytes not acted on: crc, address, baud, partial
//   tx <hex>                   a reply, written as the reply starts going out
//                              (so it is there once the reply has arrived)
//   coils <xx>                 final coil states, written once at exit
//
// Hex is lowercase without separators. Each line goes out in one write(), so
// a reader never sees half a line except, at worst, the last one.
#pragma once

#include <string>
#include <string_view>

#include "fd.h"
#include "vandrik/error.h"

namespace vandrik::sim {

struct transcript {
  uniqueFd file;  // none: lines are dropped
};

error openTranscript(const std::string& path, transcript& out);
void writeLine(const transcript& t, std::string_view line);

}  // namespace vandrik::sim

// The transcript: one text line per frame received or sent, for tests and
// for users who want to see the traffic.
//
//   rx <N> <hex>               request N taken (valid CRC, for this unit,
//                              a broadcast or the Diustou query); numbers
//                              count from 1 and only requests get one
//   rx <N> <hex> fault=<names> the same, when fault rules acted on it: their
//                              names, comma-separated, in rule order
//   rx-clear <hex>             the parser-clear sequence (at the module's
//                              speed; a -clear-reply follows as a tx line)
//   rx-ignored <hex> <reason>  bytes not acted on: crc, address, baud, partial
//   echo <hex>                 with -echo, after each rx line above: what
//                              went back for that input, its bytes as
//                              received or, when the collision fault acted,
//                              garbled. Input goes back as it is read, before
//                              any reply: the lines of what was read at once
//                              come before its replies' tx lines, and are
//                              written before its echo goes out (the first
//                              bytes of a frame may go back before the frame
//                              is complete and recorded)
//   tx <hex>                   a reply, written as the reply starts going out
//                              (so it is there once the reply has arrived)
//   tx <hex> unit=<N>          the same on a bus (-address with several):
//                              N, in decimal, is the module that answered
//   coils <xx>                 final coil states, written once at exit
//   coils <N>=<xx> ...         on a bus: each module's, ascending by address
//
// Hex is lowercase without separators. Each line goes out in one write(), so
// a reader never sees half a line except, at worst, the last one.
#pragma once

#include <string>
#include <string_view>

#include "vandrik/error.h"
#include "vandrik/os/fd.h"

namespace vandrik::sim {

struct transcript {
  os::uniqueFd file;  // none: lines are dropped
};

error openTranscript(const std::string& path, transcript& out);
void writeLine(const transcript& t, std::string_view line);

}  // namespace vandrik::sim

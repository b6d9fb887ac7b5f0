// Function codes: what a program that relays Modbus requests it does not
// itself make must know of each public function code, and no more. Pure
// functions over one table (functions.cpp), no I/O.
//
// Three facts, each of a function code (and, for diagnostics, 8, of its
// sub-function; for the encapsulated interface, 43, of its MEI type):
//
// - the length of its request's PDU: fixed, at least a head, or a head
//   whose byte count tells how much follows (and agrees with the quantity
//   beside it);
// - the length of its reply's PDU, from the reply's first two bytes;
// - whether it only reads, so that a relay that must change nothing may
//   pass it. This is an allow-list: a function or sub-function that the
//   table does not name as a read changes something, as far as anyone
//   knows.
//
// A function the table does not know (a user function, 65 to 72 and 100
// to 110, or any other) has no length to judge and is never a read.
//
//   if (!wellFormedRequest(pdu)) ...     // answered 0x03, not sent
//   if (readOnly && !onlyReads(pdu)) ... // answered 0x01, not sent
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vandrik::modbus {

// Whether a request's PDU (function code first) has the length its
// function gives: exactly its fixed length (5 for the reads and writes of
// one item, 1 to 4, 5, 6; 1 for 7, 11, 12, 17; 7 for 22; 3 for 24; 5 for
// a diagnostic, 8, with a sub-function the table knows, 0x0001 to 0x0004,
// 0x000A to 0x0012, 0x0014, 0x0015; 4 for read device identification,
// 43/14), at least its head (the sub-function of 8, with return query
// data or any other; the MEI type of 43), or its head and as many bytes
// as its byte count says, the count agreeing with what it counts (15: the
// coils' quantity in bytes; 16 and 23: twice the registers' quantity; 20:
// sub-requests of 7 bytes; 21: each sub-request's own record length).
// True for a function the table does not know: nothing tells its length.
bool wellFormedRequest(std::span<const uint8_t> pdu);

// Whether a request only reads: the functions 1, 2, 3, 4, 7, 11, 12, 17,
// 20 and 24; 8 with the sub-functions 0x0000 (return query data), 0x0002
// (the diagnostic register) and 0x000B to 0x0012 (the counters); 43 with
// MEI type 14 (read device identification). False for every other
// request, an empty PDU and one too short to show its sub-function.
bool onlyReads(std::span<const uint8_t> pdu);

// The length of a reply's PDU (function code included) from its first two
// bytes: 2 + the byte count for the reads (1 to 4, 23) and the records and
// logs (12, 17, 20, 21); 5 for the writes of one or several (5, 6, 15, 16)
// and the event counter (11); 7 for a mask write (22); 2 for the exception
// status (7) and any exception. None for the others (diagnostics 8, the
// FIFO queue 24, the encapsulated 43, user functions): their reply ends
// where the line falls silent.
std::optional<size_t> publicReplyPDULength(uint8_t function, uint8_t next);

}  // namespace vandrik::modbus

#include "functions.h"

#include <array>

#include "vandrik/modbus/frame.h"

namespace vandrik::modbus {

namespace {

// How long a request's PDU is.
enum class requestLength {
  exactly,  // `length` bytes
  atLeast,  // `length` bytes or more: the rest is the unit's to judge
  counted,  // `length` bytes, the last a byte count, then that many
};

// What a counted request's byte count must agree with.
enum class countRule {
  any,        // any count
  coils,      // the quantity (16 bits at `quantityAt`) of bits, in bytes
  registers,  // twice the quantity at `quantityAt`
  fileReads,  // one or more sub-requests of 7 bytes
  fileWrites, // one or more sub-requests, each 7 bytes and its record
};

// How a reply's length shows in its first two bytes.
enum class replyLength {
  silence,  // it does not: the line's silence ends it
  fixed,    // `replyBytes`
  counted,  // 2 + the byte count after the function code
};

// Where a function tells which of its requests a request is.
enum class subField {
  none,
  word,  // 16 bits after the function code: diagnostics' sub-function
  byte,  // 8 bits after it: the encapsulated interface's MEI type
};

constexpr int anySub = -1;

// One row: a function code, or one of its sub-functions (`subFirst` to
// `subLast`). A function's own row (anySub) holds its reply and sub-field,
// and stands for every sub-function that has no row of its own.
struct functionRow {
  uint8_t function;
  int subFirst = anySub;
  int subLast = anySub;
  requestLength request = requestLength::exactly;
  size_t length = 0;
  countRule count = countRule::any;
  size_t quantityAt = 0;
  bool reads = false;
  replyLength reply = replyLength::silence;
  size_t replyBytes = 0;
  subField sub = subField::none;
};

using enum requestLength;
using enum countRule;

constexpr functionRow readRow(uint8_t function, replyLength reply, size_t replyBytes = 0,
                              size_t length = 5) {
  return {.function = function, .length = length, .reads = true, .reply = reply,
          .replyBytes = replyBytes};
}

constexpr functionRow diagnostic(int first, int last, requestLength request, bool reads) {
  return {.function = 8, .subFirst = first, .subLast = last, .request = request,
          .length = request == exactly ? 5u : 3u, .reads = reads};
}

// The public function codes. Requests: a 16-bit address and quantity (or
// value) after the function code, 5 bytes; the writes of several items
// then a byte count and the data. Replies as publicReplyPDULength says.
constexpr std::array table{
    readRow(1, replyLength::counted),  // read coils
    readRow(2, replyLength::counted),  // read discrete inputs
    readRow(3, replyLength::counted),  // read holding registers
    readRow(4, replyLength::counted),  // read input registers
    functionRow{.function = 5, .length = 5, .reply = replyLength::fixed, .replyBytes = 5},
    functionRow{.function = 6, .length = 5, .reply = replyLength::fixed, .replyBytes = 5},
    readRow(7, replyLength::fixed, 2, 1),  // read exception status
    // Diagnostics: the sub-function, then its data, 2 bytes (any for
    // return query data); only those that read a register or a counter
    // pass as reads. Restart communications, force listen-only mode (a
    // unit then stays silent until it is power-cycled) and the clears
    // change the unit.
    functionRow{.function = 8, .request = atLeast, .length = 3, .sub = subField::word},
    diagnostic(0x0000, 0x0000, atLeast, true),   // return query data
    diagnostic(0x0001, 0x0001, exactly, false),  // restart communications
    diagnostic(0x0002, 0x0002, exactly, true),   // return diagnostic register
    diagnostic(0x0003, 0x0004, exactly, false),  // ASCII delimiter, listen-only mode
    diagnostic(0x000A, 0x000A, exactly, false),  // clear counters and the register
    diagnostic(0x000B, 0x0012, exactly, true),   // the counters
    diagnostic(0x0014, 0x0015, exactly, false),  // clear the overrun counter, Modbus Plus
    readRow(11, replyLength::fixed, 5, 1),  // get comm event counter
    readRow(12, replyLength::counted, 0, 1),  // get comm event log
    functionRow{.function = 15, .request = counted, .length = 6, .count = coils, .quantityAt = 3,
                .reply = replyLength::fixed, .replyBytes = 5},
    functionRow{.function = 16, .request = counted, .length = 6, .count = registers,
                .quantityAt = 3, .reply = replyLength::fixed, .replyBytes = 5},
    readRow(17, replyLength::counted, 0, 1),  // report server ID
    functionRow{.function = 20, .request = counted, .length = 2, .count = fileReads, .reads = true,
                .reply = replyLength::counted},
    functionRow{.function = 21, .request = counted, .length = 2, .count = fileWrites,
                .reply = replyLength::counted},
    functionRow{.function = 22, .length = 7, .reply = replyLength::fixed, .replyBytes = 7},
    // Read/write multiple registers: the read's address and quantity, the
    // write's, its byte count and data. It writes.
    functionRow{.function = 23, .request = counted, .length = 10, .count = registers,
                .quantityAt = 7, .reply = replyLength::counted},
    readRow(24, replyLength::silence, 0, 3),  // read FIFO queue
    // The encapsulated interface: the MEI type, then its data; only read
    // device identification (14: its code and the object's id) reads.
    functionRow{.function = 43, .request = atLeast, .length = 2, .sub = subField::byte},
    functionRow{.function = 43, .subFirst = 14, .subLast = 14, .length = 4, .reads = true},
};

const functionRow* functionOf(uint8_t function) {
  for (const functionRow& r : table) {
    if (r.function == function && r.subFirst == anySub) return &r;
  }
  return nullptr;
}

// The row that decides for this request: its sub-function's, where it has
// one and the PDU shows it, else its function's; none for an unknown code.
const functionRow* rowOf(std::span<const uint8_t> pdu) {
  if (pdu.empty()) return nullptr;
  const functionRow* own = functionOf(pdu[0]);
  if (own == nullptr) return nullptr;
  int sub = anySub;
  switch (own->sub) {
    case subField::none: return own;
    case subField::word:
      if (pdu.size() < 3) return own;
      sub = pdu[1] << 8 | pdu[2];
      break;
    case subField::byte:
      if (pdu.size() < 2) return own;
      sub = pdu[1];
      break;
  }
  for (const functionRow& r : table) {
    if (r.function == own->function && r.subFirst != anySub && r.subFirst <= sub &&
        sub <= r.subLast) {
      return &r;
    }
  }
  return own;
}

// The sub-requests of a write file record (each: the reference type, the
// file, the record, the record length in registers, then the record)
// fill its `data` exactly.
bool fileWritesFill(std::span<const uint8_t> data) {
  constexpr size_t head = 7;
  if (data.empty()) return false;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < head) return false;
    const size_t record = size_t{data[at + 5]} << 8 | data[at + 6];
    at += head + 2 * record;
  }
  return at == data.size();
}

bool countAgrees(const functionRow& r, std::span<const uint8_t> pdu) {
  const size_t count = pdu[r.length - 1];
  const size_t quantity =
      r.quantityAt == 0 ? 0 : (size_t{pdu[r.quantityAt]} << 8 | pdu[r.quantityAt + 1]);
  switch (r.count) {
    case countRule::any: return true;
    case countRule::coils: return count == (quantity + 7) / 8;
    case countRule::registers: return count == 2 * quantity;
    case countRule::fileReads: return count > 0 && count % 7 == 0;
    case countRule::fileWrites: return fileWritesFill(pdu.subspan(r.length));
  }
  return false;
}

}  // namespace

bool wellFormedRequest(std::span<const uint8_t> pdu) {
  const functionRow* r = rowOf(pdu);
  if (r == nullptr) return true;
  switch (r->request) {
    case requestLength::exactly: return pdu.size() == r->length;
    case requestLength::atLeast: return pdu.size() >= r->length;
    case requestLength::counted:
      return pdu.size() >= r->length && pdu.size() == r->length + pdu[r->length - 1] &&
             countAgrees(*r, pdu);
  }
  return false;
}

bool onlyReads(std::span<const uint8_t> pdu) {
  const functionRow* r = rowOf(pdu);
  return r != nullptr && r->reads;
}

std::optional<size_t> publicReplyPDULength(uint8_t function, uint8_t next) {
  if (function & exceptionBit) return 2;
  const functionRow* r = functionOf(function);
  if (r == nullptr) return std::nullopt;
  switch (r->reply) {
    case replyLength::silence: return std::nullopt;
    case replyLength::fixed: return r->replyBytes;
    case replyLength::counted: return size_t{next} + 2;
  }
  return std::nullopt;
}

}  // namespace vandrik::modbus

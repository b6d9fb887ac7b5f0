// %q quoting of any bytes.
//
// Properties: the result is between double quotes, valid UTF-8, and made
// only of printable characters (ASCII 0x20..0x7E, or letters, marks,
// numbers, punctuation and symbols); reading its escapes back gives the
// input byte for byte; printable ASCII comes out as itself, with a
// backslash before `"` and `\` only.
#include <utf8proc.h>

#include "printable.h"
#include "require.h"
#include "vandrik/quote.h"

namespace {

using vandrik::fuzz::printableBeyondASCII;
using vandrik::fuzz::require;

// DEL (0x7F) fails both tests, so it counts as not printing, like the control bytes below 0x20.
bool printableRune(utf8proc_int32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  return r >= 0x80 && printableBeyondASCII(r);
}

void appendUTF8(std::string& out, uint32_t r) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buffer);
  require(n > 0, "an escape names no character");
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// Eight digits at most reach this, so v cannot overflow: "1f" gives 1 * 16 + 15 = 31.
uint32_t hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (const char c : digits) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    require(d >= 0, "an escape with a digit that is not lowercase hex");
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The inverse of quote, written from the escapes it documents.
std::string unquote(std::string_view q) {
  // The size test keeps a lone quote from serving as both ends, and size() - 2 from wrapping.
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not between double quotes");
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q.front();
    q.remove_prefix(1);
    require(c != '"', "a double quote without a backslash inside");
    if (c != '\\') {
      out += c;
      continue;
    }
    require(!q.empty(), "a backslash at the end");
    const char e = q.front();
    q.remove_prefix(1);
    size_t digits = 0;
    switch (e) {
      // Here continue goes on with the while loop; only x, u and U break out of the switch to have
      // their digits read.
      case '"': case '\\': out += e; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: require(false, "an unknown escape"); return out;
    }
    require(q.size() >= digits, "a short escape");
    const uint32_t v = hexValue(q.substr(0, digits));
    q.remove_prefix(digits);
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUTF8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view word = vandrik::fuzz::bytesOf(data, size);
  const std::string q = vandrik::quote(word);

  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(q.data());
  for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(q.size()); left > 0;) {
    utf8proc_int32_t r = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    require(n > 0, "quoted text is not valid UTF-8");
    require(printableRune(r), "quoted text holds a character that does not print");
    p += n, left -= n;
  }
  // This alone would also accept plain letters written as escapes; the comparison with `plain`
  // below rules that out.
  require(unquote(q) == word, "the escapes do not read back to the input");

  bool printableASCII = true;
  std::string plain = "\"";
  for (const char c : word) {
    // A byte from 0x80 up fails whether char is signed (it is negative) or unsigned (it is over
    // 0x7E).
    printableASCII = printableASCII && c >= 0x20 && c < 0x7F;
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  // An empty word passes the loop untouched and must give just the two quotes.
  if (printableASCII) require(q == plain + "\"", "printable ASCII changed by quoting");
  return 0;
}

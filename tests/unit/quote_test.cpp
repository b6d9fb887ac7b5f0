#include "vandrik/quote.h"

#include <gtest/gtest.h>

namespace vandrik {
namespace {

struct quoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const quoteCase cases[] = {
      {"", R"("")"},
      {"status", R"("status")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Letters outside ASCII stay as they are.
      {"Grüße", "\"Grüße\""},
      {"реле", "\"реле\""},
      {"継電器", "\"継電器\""},
      {"µs μs", "\"µs μs\""},
      // Combining mark (Mn) and a symbol outside the BMP (So) are printable.
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xf0\x9f\x94\x8c", "\"\xf0\x9f\x94\x8c\""},
      // Invalid UTF-8: each offending byte alone.
      {"\x80", R"("\x80")"},
      {"a\xbfz", R"("a\xbfz")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Non-printable code points.
      {"\xc2\x80", R"("\u0080")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is a symbol
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(PrintablePath, AsItStandsUnlessACharacterWouldBreakTheLine) {
  const struct {
    std::string in, want;
  } cases[] = {
      // Printable: byte for byte, quotes and backslashes too.
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"},
      {"/tmp/my relay", "/tmp/my relay"},
      {R"(/tmp/a"b\c)", R"(/tmp/a"b\c)"},
      {"/tmp/r\xc3\xa9lais", "/tmp/r\xc3\xa9lais"},
      {"", ""},
      // Anything else: the whole path quoted.
      {"/tmp/x\ny", R"("/tmp/x\ny")"},
      {"/tmp/\x1b[31mred", R"("/tmp/\x1b[31mred")"},
      {"/tmp/a\rb", R"("/tmp/a\rb")"},
      {"/tmp/\xff", R"("/tmp/\xff")"},
      {"/tmp/a\"b\tc", R"("/tmp/a\"b\tc")"},
      {"/tmp/\xe2\x80\xa8", R"("/tmp/\u2028")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printablePath(c.in), c.want) << "input bytes: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vandrik

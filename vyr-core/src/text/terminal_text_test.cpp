/*
 * Runs the escaper over a table of inputs, kept bytes and expected outputs, covering plain text,
 * C0, DEL, C1 and malformed bytes.
 */
#include "text/terminal_text.h"

#include <gtest/gtest.h>

namespace vyr_core {
namespace {

TEST(TerminalText, ControlsBecomeVisibleEscapes) {
  // Owning strings let the NUL case carry its explicit length of 7; built from a bare literal, the
  // input would stop at the NUL.
  struct Case {
    std::string in, keep, out;
  };
  const Case cases[] = {
      {"Pixel 8", "", "Pixel 8"},
      {"caf\xC3\xA9 \xE2\x86\x92 ok", "", "caf\xC3\xA9 \xE2\x86\x92 ok"},
      {"\x1b]0;owned\x07name", "", "\\x1b]0;owned\\x07name"},
      {"a\tb\nc\rd\x7f", "", "a\\x09b\\x0ac\\x0dd\\x7f"},
      {std::string("nul\0end", 7), "", "nul\\x00end"},
      {"csi\xC2\x9B"
       "2J nel\xC2\x85",
       "", "csi\\u009b2J nel\\u0085"},
      {"\xC2\xA0nbsp", "", "\xC2\xA0nbsp"},  // U+00A0 is no control
      {"cut\xC2", "", "cut\xC2"},            // invalid bytes pass unchanged
      {"line\r\x1b", "\r", "line\r\\x1b"},   // kept controls stay
  };
  for (const Case& c : cases) EXPECT_EQ(escape_terminal_controls(c.in, c.keep), c.out) << c.out;
}

}  // namespace
}  // namespace vyr_core

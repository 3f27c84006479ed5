/*
 * Tests Quote's escapes and the UTF-8 repair of ValidUtf8 with tables of literal bytes. The repair
 * table also serves IsValidUtf8, whose expected answer is derived from each row.
 */
#include "quorix/internal/errs/text.h"

#include <gtest/gtest.h>

namespace quorix {
namespace {

TEST(ErrsQuote, EscapesWhatCouldBreakAMessage) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"wux.index/3", "\"wux.index/3\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t\x01", "\"line\\nnext\\t\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong "/"
      {"更新", "\"更新\""},
      {"\xe2\x80\xae", "\"\\u202e\""},  // right-to-left override
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},                        // no-break space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ErrsUtf8, InvalidBytesAreReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement is per byte, not per broken sequence: a three-byte surrogate gives three U+FFFD,
  // and a four-byte value above U+10FFFF gives four.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},
      {"\xC0\xAF", fffd + fffd},             // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.out);
    // A row counts as valid input exactly when its expected output equals its input, so new rows
    // need no separate flag.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.in)));
  }
}

}  // namespace
}  // namespace quorix

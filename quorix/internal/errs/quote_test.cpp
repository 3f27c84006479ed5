/*
 * Checks Quote against a table of raw inputs and the exact quoted text each must give.
 */
#include "quorix/internal/errs/quote.h"

#include <gtest/gtest.h>

namespace quorix {
namespace {

TEST(ErrsQuote, EscapesWhatCouldBreakAMessage) {
  struct Case {
    std::string in, want;
  };
  // Bytes that are not UTF-8 are escaped one by one, while invisible characters beyond ASCII are
  // escaped whole, with four or eight hex digits.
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

}  // namespace
}  // namespace quorix

#include "console/strict_json/document.h"

#include <gtest/gtest.h>

#include <string>

namespace zub::strict_json {
namespace {

using namespace std::string_literals;

TEST(StrictDocument, ExactlyOneValue) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {" {\"a\":[1,2]}\n\t", ""},
      // The plain parser would end the text at the NUL and take the value.
      {"{\"a\":1}\0garbage"s,
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 "
       "column 7"},
      {"{\"a\":1}\n \0"s,
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 2 "
       "column 1"},
      {"{\"a\":\"b\0c\"}"s,
       "syntax error while parsing value - invalid string: control character U+0000 (NUL)"},
      {"{\"a\":1} x", "syntax error while parsing value - invalid literal"},
      {"", "syntax error while parsing value - unexpected end of input"},
  };
  for (const auto& c : cases) {
    ParseError error;
    auto doc = Document::parse(c.text, {}, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(doc.ok()) << c.text << ": " << doc.error();
      continue;
    }
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
    EXPECT_EQ(error.message, doc.error());
    EXPECT_FALSE(error.parser_text.empty());
  }
}

TEST(StrictDocument, RepeatedKeysAreNotedOrRefusedInRecords) {
  const std::string text = R"([{"id":"a","x":{"k":1,"k":2},"id":"b"}])";
  auto noted = Document::parse(text);
  ASSERT_TRUE(noted.ok()) << noted.error();
  EXPECT_TRUE(noted->repeated("/0/id"));
  EXPECT_TRUE(noted->repeated("/0/x/k"));
  EXPECT_FALSE(noted->repeated("/0/x"));
  EXPECT_EQ(noted->value()[0]["id"], "b");

  // Records refuse their own repeated keys, not those of values inside them.
  EXPECT_EQ(Document::parse(text, {.record_depth = 1}).error(),
            "duplicate field `id` at line 1 column 33");
  EXPECT_TRUE(Document::parse(R"([{"x":{"k":1,"k":2}}])", {.record_depth = 1}).ok());

  const std::string odd_keys = R"({"a/b":1,"a/b":2,"c~":1,"c~":2})";
  auto escaped = Document::parse(odd_keys);
  ASSERT_TRUE(escaped.ok());
  EXPECT_TRUE(escaped->repeated("/a~1b"));
  EXPECT_TRUE(escaped->repeated("/c~0"));
}

TEST(StrictDocument, PositionsOfRecordValues) {
  auto doc = Document::parse("[\n  {\"id\": \"a\"}\n]", {.record_depth = 1});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->position_of("/0/id"), " at line 2 column 12");
  EXPECT_EQ(doc->position_of("/0"), " at line 2 column 13");
  EXPECT_EQ(doc->position_of("/unknown"), " at line 3 column 1");
}

}  // namespace
}  // namespace zub::strict_json

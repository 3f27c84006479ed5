/*
 * Checks the strict reader through Document's public methods: what it accepts, the exact text and
 * position of what it refuses, which objects count as having repeated keys, and where values are
 * said to end. The columns expected here are byte counts that follow from the test texts, so a
 * changed text needs its columns worked out again.
 */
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
    // Only the start is compared, because the parser may add detail of its own and the reader
    // appends the position.
    EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
    EXPECT_EQ(error.message, doc.error());
    EXPECT_FALSE(error.parser_text.empty());
  }
}

TEST(StrictDocument, RepeatedKeysAreNotedOrRefusedInRecords) {
  const std::string text = R"([{"id":"a","x":{"k":1,"k":2},"id":"b","a/b~":1,"a/b~":2}])";
  auto noted = Document::parse(text);
  ASSERT_TRUE(noted.ok()) << noted.error();
  EXPECT_TRUE(noted->has_repeated_keys());
  const nlohmann::json& record = noted->value()[0];
  EXPECT_TRUE(noted->repeated(record, "id"));
  EXPECT_TRUE(noted->repeated(record, "a/b~"));
  EXPECT_TRUE(noted->repeated(record["x"], "k"));
  EXPECT_FALSE(noted->repeated(record, "x"));
  EXPECT_FALSE(noted->repeated(record, "k"));
  // The top-level value is an array, which has no keys to repeat.
  EXPECT_FALSE(noted->repeated(noted->value(), "id"));
  EXPECT_EQ(record["id"], "b");
  // The same key in two different objects is no repeat.
  EXPECT_FALSE(Document::parse(R"({"a":{"b":1},"b":2})")->has_repeated_keys());

  // Records refuse their own repeated keys, not those of values inside them.
  EXPECT_EQ(Document::parse(text, {.record_depth = 1}).error(),
            "duplicate field `id` at line 1 column 33");
  // Here `k` repeats in an object that lies inside the record, one level below the depth that
  // refuses.
  EXPECT_TRUE(Document::parse(R"([{"x":{"k":1,"k":2}}])", {.record_depth = 1}).ok());
}

// `levels` objects, each the value of key "a" in the one around it, with
// `inner` in the innermost.
std::string nested_objects(std::size_t levels, const std::string& inner) {
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
  // The innermost object closes itself, so levels - 1 braces remain to be added: three levels with
  // nothing inside give {"a":{"a":{}}}.
  text += "{" + inner + "}";
  text.append(levels - 1, '}');
  return text;
}

TEST(StrictDocument, RepeatedKeysDeepDownAreNotedOnTheirOwnObject) {
  auto deep = Document::parse(nested_objects(kMaxNesting, R"("k":1,"k":2)"));
  ASSERT_TRUE(deep.ok()) << deep.error();
  const nlohmann::json* object = &deep->value();
  // Takes 511 steps down, from the outermost object to the innermost, where alone `k` is given
  // twice.
  for (std::size_t i = 1; i < kMaxNesting; ++i) {
    EXPECT_FALSE(deep->repeated(*object, "a"));
    object = &(*object)["a"];
  }
  EXPECT_TRUE(deep->repeated(*object, "k"));
  EXPECT_EQ((*object)["k"], 2);
}

TEST(StrictDocument, NestingIsBounded) {
  const auto arrays = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(Document::parse(arrays(kMaxNesting)).ok());
  EXPECT_TRUE(Document::parse(nested_objects(kMaxNesting, "")).ok());
  // Each column is the opening bracket that crosses the bound. For nested objects, 512 levels of
  // five bytes each come before it: 512 * 5 + 1 = 2561. For the command text, 22 bytes come before
  // the arrays and its object is level 1, so the 512th array bracket is refused: 22 + 512 = 534.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {arrays(kMaxNesting + 1), "nesting deeper than 512 levels at line 1 column 513"},
      {nested_objects(kMaxNesting + 1, ""), "nesting deeper than 512 levels at line 1 column 2561"},
      {"[\n" + arrays(kMaxNesting) + "]", "nesting deeper than 512 levels at line 2 column 512"},
      // Far past the bound: refused where it is crossed, without building,
      // copying or tearing down anything deeper.
      {R"({"command":"x","args":)" + arrays(200'000) + "}",
       "nesting deeper than 512 levels at line 1 column 534"},
      {nested_objects(200'000, R"("k":1)"), "nesting deeper than 512 levels at line 1 column 2561"},
  };
  for (const auto& c : cases) {
    ParseError error;
    auto doc = Document::parse(c.text, {}, &error);
    ASSERT_FALSE(doc.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(doc.error(), c.error);
    // The reader finds this problem itself, so there is no parser text and the message stands in
    // for it.
    EXPECT_EQ(error.parser_text, c.error);
  }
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

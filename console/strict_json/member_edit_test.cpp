/*
 * Checks that with_member() changes one member and leaves the other bytes of the text alone. Each
 * case sets `k` to the string "new" and compares the whole result, so a lost blank, a respelled
 * number or a reordered key would show.
 */
#include "console/strict_json/member_edit.h"

#include <gtest/gtest.h>

#include <string>

#include "console/strict_json/document.h"

namespace zub::strict_json {
namespace {

TEST(WithMember, ChangesOnlyTheMembersValueOrAddsItAfterTheLast) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"first of two, compact", R"({"k":"old","note":"mine"})", R"({"k":"new","note":"mine"})"},
      {"last, with blanks around it", "{ \"a\" : 1.50 ,\n\t\"k\"  :\n \"old\" }\n",
       "{ \"a\" : 1.50 ,\n\t\"k\"  :\n \"new\" }\n"},
      {"a value of another kind", R"({"k":{"x":[1,"}"]},"b":null})", R"({"k":"new","b":null})"},
      {"the key spelled with an escape", R"({"\u006b":"old"})", R"({"\u006b":"new"})"},
      {"given twice: the last, as the reader keeps it", R"({"k":"a","k":"b"})",
       R"({"k":"a","k":"new"})"},
      {"keys that only look alike", R"({"k ":1,"K":2,"kk":"k","x":{"k":"old"}})",
       R"({"k ":1,"K":2,"kk":"k","x":{"k":"old"},"k":"new"})"},
      {"added after a pretty last member",
       "{\n  \"n\": 12345678901234567890123,\n  \"s\": \"a\\\"}\\\\\",\n  \"o\": [\n    {}\n  "
       "]\n}\n",
       "{\n  \"n\": 12345678901234567890123,\n  \"s\": \"a\\\"}\\\\\",\n  \"o\": [\n    {}\n  ],\n"
       "  \"k\": \"new\"\n}\n"},
      {"added to an empty object", "{ }", R"({ "k": "new"})"},
      {"after a byte order mark", "\xEF\xBB\xBF{\"a\":true}",
       "\xEF\xBB\xBF{\"a\":true,\"k\":\"new\"}"},
  };
  for (const auto& c : cases) {
    // with_member() expects a text the strict reader accepts, so each input is checked for that
    // first, and the result must pass the same reader again.
    ASSERT_TRUE(Document::parse(c.text).ok()) << c.name;
    auto edited = with_member(c.text, "k", R"("new")");
    ASSERT_TRUE(edited.ok()) << c.name << ": " << edited.error();
    EXPECT_EQ(*edited, c.want) << c.name;
    EXPECT_TRUE(Document::parse(*edited).ok()) << c.name;
  }
}

TEST(WithMember, RefusesWhatIsNoObject) {
  // In turn: two values that are no object, an empty text, a missing value, a missing colon and a
  // missing comma. Each stops the scan at a different step or token, with the same error.
  for (const char* text : {"[]", "\"k\"", "", "{\"k\":", "{\"k\" 1}", "{\"k\":1 \"j\":2}"}) {
    EXPECT_EQ(with_member(text, "k", "1").error(), "not a JSON object") << text;
  }
}

}  // namespace
}  // namespace zub::strict_json

/*
 * Feeds hand-written wire bytes to StrictParse and checks which ones decode. The same bytes go
 * through the table walk and the descriptor walk, which must agree. A last test checks that an
 * undeclared field is written out again after parsing.
 */
#include "quorix/strict_proto/strict_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "quorix/strict_proto/strict_decode_test.pb.h"
#include "quorix/strict_proto/wire_table.h"

namespace quorix::strict_proto {
namespace testing {
std::span<const WireTableEntry> TestWireTables();
}  // namespace testing
namespace {

using testing::Outer;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  bool decodes;
};

TEST(StrictParseTest, WireShapes) {
  // Each tag byte is the field number times 8 plus the wire type: 0x0a is field 1
  // length-delimited, 0x15 is field 2 as fixed32 (16 + 5), and 0x78 is field 15 as varint.
  const Case cases[] = {
      {"empty message", "", true},
      {"string field", Bytes({0x0a, 0x02, 'h', 'i'}), true},
      {"string not utf8", Bytes({0x0a, 0x02, 0xc3, 0x28}), false},
      {"string as varint", Bytes({0x08, 0x01}), false},
      {"repeated unpacked", Bytes({0x10, 0x01, 0x10, 0x02}), true},
      {"repeated packed", Bytes({0x12, 0x02, 0x01, 0x02}), true},
      {"repeated as fixed32", Bytes({0x15, 0x01, 0x00, 0x00, 0x00}), false},
      {"nested ok", Bytes({0x1a, 0x02, 0x10, 0x05}), true},
      {"nested wrong wire type", Bytes({0x1a, 0x02, 0x0d, 0x05}), false},
      {"nested utf8 fault", Bytes({0x1a, 0x03, 0x0a, 0x01, 0xff}), false},
      {"map entry wrong type", Bytes({0x22, 0x02, 0x08, 0x01}), false},
      {"undeclared varint kept", Bytes({0x78, 0x07}), true},
      {"undeclared length kept", Bytes({0x7a, 0x01, 0xff}), true},
      {"truncated length", Bytes({0x0a, 0x05, 'a'}), false},
      {"field number zero", Bytes({0x00, 0x01}), false},
      {"invalid wire type 7", Bytes({0x0f}), false},
  };
  const WireTable* table = FindWireTable(testing::TestWireTables(), typeid(Outer));
  ASSERT_NE(table, nullptr);
  for (const auto& c : cases) {
    Outer message;
    EXPECT_EQ(StrictParse(c.bytes, message), c.decodes) << c.name;
    // The two walks are compared with each other, not with c.decodes, because invalid UTF-8 passes
    // both and is refused only by the parser.
    EXPECT_EQ(WireTypesMatch(c.bytes, *table), WireTypesMatch(c.bytes, *Outer::descriptor()))
        << c.name;
  }
}

TEST(StrictParseTest, UndeclaredFieldsSurviveReencoding) {
  Outer message;
  ASSERT_TRUE(StrictParse(Bytes({0x0a, 0x01, 'x', 0x78, 0x07}), message));
  EXPECT_EQ(message.text(), "x");
  // The undeclared field 15 comes last in the input, matching the output, where unknown fields
  // follow the known ones.
  EXPECT_EQ(message.SerializeAsString(), Bytes({0x0a, 0x01, 'x', 0x78, 0x07}));
}

}  // namespace
}  // namespace quorix::strict_proto

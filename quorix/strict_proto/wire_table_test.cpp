// The generated wire tables against the descriptors compiled into the
// program: the generator must have written exactly what the descriptor walk
// reads, for every type it tabled.
#include "quorix/strict_proto/wire_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wire_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/strict_proto/schema_wire_tables.h"
#include "quorix/strict_proto/strict_decode.h"

namespace quorix::strict_proto {
namespace testing {
std::span<const WireTableEntry> TestWireTables();
}  // namespace testing
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormat;

std::vector<std::span<const WireTableEntry>> AllTableSets() {
  return {SchemaWireTables(), testing::TestWireTables()};
}

// Compares `table` with `descriptor`, then the tables it links with the
// descriptors of those fields' types; `seen` stops at recursive types.
void ExpectAgrees(const WireTable& table, const Descriptor& descriptor,
                  std::set<const WireTable*>& seen) {
  if (!seen.insert(&table).second) return;
  SCOPED_TRACE(descriptor.full_name());
  EXPECT_EQ(table.full_name, descriptor.full_name());
  ASSERT_EQ(table.field_count, descriptor.field_count());
  for (int i = 0; i < table.field_count; ++i) {
    const WireField& entry = table.fields[i];
    if (i > 0) {
      EXPECT_LT(table.fields[i - 1].number, entry.number) << "fields out of order";
    }
    const FieldDescriptor* field = descriptor.FindFieldByNumber(entry.number);
    ASSERT_NE(field, nullptr) << "field " << entry.number << " is not declared";
    SCOPED_TRACE(field->name());
    EXPECT_EQ(static_cast<int>(entry.wire_type),
              static_cast<int>(WireFormat::WireTypeForFieldType(field->type())));
    EXPECT_EQ(entry.packable, field->is_packable());
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      ASSERT_NE(entry.message, nullptr);
      ExpectAgrees(*entry.message, *field->message_type(), seen);
    } else {
      EXPECT_EQ(entry.message, nullptr);
    }
  }
}

TEST(StrictWireTableTest, EveryTableAgreesWithTheDescriptor) {
  for (const auto entries : AllTableSets()) {
    ASSERT_FALSE(entries.empty());
    std::set<const WireTable*> seen;
    for (const auto& entry : entries) {
      const google::protobuf::Message& prototype = entry.prototype();
      EXPECT_TRUE(typeid(prototype) == *entry.type) << entry.table->full_name;
      ExpectAgrees(*entry.table, *prototype.GetDescriptor(), seen);
      EXPECT_EQ(FindWireTable(entries, *entry.type), entry.table);
    }
  }
}

void CollectClasses(const Descriptor& type, std::set<std::string>& out) {
  if (!type.options().map_entry()) out.insert(type.full_name());
  for (int i = 0; i < type.nested_type_count(); ++i) CollectClasses(*type.nested_type(i), out);
}

TEST(StrictWireTableTest, EveryMessageClassOfTheTabledFilesHasAnEntry) {
  for (const auto entries : AllTableSets()) {
    std::set<const google::protobuf::FileDescriptor*> files;
    std::set<std::string> listed;
    for (const auto& entry : entries) {
      const Descriptor* descriptor = entry.prototype().GetDescriptor();
      files.insert(descriptor->file());
      EXPECT_TRUE(listed.insert(descriptor->full_name()).second) << descriptor->full_name();
    }
    std::set<std::string> declared;
    for (const auto* file : files) {
      for (int i = 0; i < file->message_type_count(); ++i) {
        CollectClasses(*file->message_type(i), declared);
      }
    }
    EXPECT_EQ(listed, declared);
  }
}

TEST(StrictWireTableTest, UnknownClassHasNoTable) {
  EXPECT_EQ(FindWireTable(SchemaWireTables(), typeid(google::protobuf::FileDescriptorProto)),
            nullptr);
  EXPECT_NE(FindWireTable(SchemaWireTables(), typeid(updater::v1::UpdaterRequest)), nullptr);
}

// The point of the tables: decoding one of our messages leaves its schema
// unparsed. Checked in a fresh process, as any earlier descriptor use in this
// one would have parsed it already.
TEST(StrictWireTableDeathTest, StrictParseOfATabledTypeBuildsNoDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        updater::v1::UpdaterRequest request;
        request.mutable_hello()->set_ipc_max(3);
        request.mutable_runtime()->mutable_client_selectors()->insert({"os", "linux"});
        const std::string bytes = request.SerializeAsString();
        updater::v1::UpdaterRequest decoded;
        const bool parsed = StrictParse(bytes, decoded) && decoded.hello().ipc_max() == 3;
        const auto built = [] {
          return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                     "quorix/api/updater/v1/updater.proto") != nullptr;
        };
        const bool built_by_parse = built();
        // The look-up does see the schema once a descriptor is asked for.
        decoded.GetDescriptor();
        std::exit(parsed && !built_by_parse && built() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorix::strict_proto

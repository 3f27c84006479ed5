#include "quorix/strict_proto/tablegen/wire_table_source.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wire_format.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

namespace quorix::strict_proto::tablegen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::internal::WireFormat;

// Message types in a stable order: declarations of the files first (depth
// first, as written), then the types their fields reach, as first reached.
class TypeOrder {
 public:
  void AddDeclared(const Descriptor& type) {
    Add(type);
    for (int i = 0; i < type.nested_type_count(); ++i) AddDeclared(*type.nested_type(i));
  }
  void AddReached() {
    for (size_t next = 0; next < types_.size(); ++next) {
      const Descriptor& type = *types_[next];
      for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        if (field.type() == FieldDescriptor::TYPE_MESSAGE) Add(*field.message_type());
      }
    }
  }
  const std::vector<const Descriptor*>& types() const { return types_; }
  int IndexOf(const Descriptor& type) const { return index_.at(&type); }

 private:
  void Add(const Descriptor& type) {
    if (index_.emplace(&type, static_cast<int>(types_.size())).second) types_.push_back(&type);
  }
  std::vector<const Descriptor*> types_;
  std::map<const Descriptor*, int> index_;
};

// The class protoc's C++ generator writes for `type`: the package as
// namespaces, nested names joined by underscores.
std::string ClassName(const Descriptor& type) {
  const std::string& package = type.file()->package();
  std::string name = type.full_name().substr(package.empty() ? 0 : package.size() + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  std::string qualified = "::" + package;
  for (size_t at = 0; (at = qualified.find('.', at)) != std::string::npos;) {
    qualified.replace(at, 1, "::");
  }
  return qualified + "::" + name;
}

std::string HeaderOf(const FileDescriptor& file) {
  std::string path = file.name();
  const std::string suffix = ".proto";
  if (path.size() > suffix.size() && path.ends_with(suffix))
    path.resize(path.size() - suffix.size());
  return path + ".pb.h";
}

void WriteTable(std::ostream& out, const Descriptor& type, int index, const TypeOrder& order) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type.field_count(); ++i) fields.push_back(type.field(i));
  std::sort(fields.begin(), fields.end(),
            [](const auto* a, const auto* b) { return a->number() < b->number(); });
  out << "// " << type.full_name() << "\n";
  if (!fields.empty()) {
    out << "constexpr WireField kFields" << index << "[] = {\n";
    for (const FieldDescriptor* field : fields) {
      out << "    {" << field->number() << ", "
          << static_cast<int>(WireFormat::WireTypeForFieldType(field->type())) << ", "
          << (field->is_packable() ? "true" : "false") << ", ";
      if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        out << "&kTable" << order.IndexOf(*field->message_type());
      } else {
        out << "nullptr";
      }
      out << "},\n";
    }
    out << "};\n";
  }
  out << "const WireTable kTable" << index << " = {\"" << type.full_name() << "\", "
      << (fields.empty() ? "nullptr" : "kFields" + std::to_string(index)) << ", " << fields.size()
      << "};\n\n";
}

}  // namespace

std::string WireTableSource(std::span<const FileDescriptor* const> files,
                            std::string_view function) {
  TypeOrder order;
  for (const FileDescriptor* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) order.AddDeclared(*file->message_type(i));
  }
  const size_t declared = order.types().size();
  order.AddReached();

  const size_t split = function.rfind("::");
  const std::string_view space = split == std::string_view::npos ? "" : function.substr(0, split);
  const std::string_view name =
      split == std::string_view::npos ? function : function.substr(split + 2);

  std::ostringstream out;
  out << "// Wire tables written by quorix_strict_proto_wire_table_gen from";
  for (const FileDescriptor* file : files) out << " " << file->name();
  out << ".\n// Do not edit.\n";
  out << "#include <span>\n#include <typeinfo>\n\n";
  out << "#include \"quorix/strict_proto/wire_table.h\"\n";
  for (const FileDescriptor* file : files) out << "#include \"" << HeaderOf(*file) << "\"\n";
  out << "\n";
  if (!space.empty()) out << "namespace " << space << " {\n";
  out << "namespace {\n\n";
  out << "using ::quorix::strict_proto::WireField;\n";
  out << "using ::quorix::strict_proto::WireTable;\n";
  out << "using ::quorix::strict_proto::WireTableEntry;\n\n";
  for (size_t i = 0; i < order.types().size(); ++i)
    out << "extern const WireTable kTable" << i << ";\n";
  out << "\n";
  for (size_t i = 0; i < order.types().size(); ++i) {
    WriteTable(out, *order.types()[i], static_cast<int>(i), order);
  }
  out << "constexpr WireTableEntry kEntries[] = {\n";
  for (size_t i = 0; i < declared; ++i) {
    const Descriptor& type = *order.types()[i];
    if (type.options().map_entry()) continue;
    const std::string cls = ClassName(type);
    out << "    {&typeid(" << cls << "), &kTable" << i << ",\n"
        << "     []() -> const ::google::protobuf::Message& { return " << cls
        << "::default_instance(); }},\n";
  }
  out << "};\n\n";
  out << "}  // namespace\n\n";
  out << "std::span<const WireTableEntry> " << name << "() { return kEntries; }\n";
  if (!space.empty()) out << "\n}  // namespace " << space << "\n";
  return out.str();
}

}  // namespace quorix::strict_proto::tablegen

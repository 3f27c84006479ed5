// Build-time program: reads a descriptor set (protoc --include_imports
// --descriptor_set_out) and writes the wire-table source for some of its
// files.
//   quorix_strict_proto_wire_table_gen <set> <function> <out.cpp> <file.proto>...
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "quorix/strict_proto/tablegen/wire_table_source.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <descriptor set> <function> <out.cpp> <file.proto>...\n",
                 argv[0]);
    return 2;
  }
  google::protobuf::FileDescriptorSet set;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in || !set.ParseFromIstream(&in)) {
    std::fprintf(stderr, "cannot read the descriptor set %s\n", argv[1]);
    return 1;
  }
  // The set lists every file after the files it imports.
  google::protobuf::DescriptorPool pool;
  for (const auto& file : set.file()) {
    if (pool.BuildFile(file) == nullptr) {
      std::fprintf(stderr, "cannot build %s from the descriptor set\n", file.name().c_str());
      return 1;
    }
  }
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (int i = 4; i < argc; ++i) {
    const auto* file = pool.FindFileByName(argv[i]);
    if (file == nullptr) {
      std::fprintf(stderr, "%s is not in the descriptor set\n", argv[i]);
      return 1;
    }
    files.push_back(file);
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << quorix::strict_proto::tablegen::WireTableSource(files, argv[2]);
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}

// Writes the C++ source of wire tables (../wire_table.h) from schema
// descriptors, at build time.
//
// Every message type declared in `files` (nested ones included) and every
// message type their fields reach (map entries, imported types) gets a table:
// per declared field its number, the wire type its declaration implies, whether
// a packed encoding is also accepted (repeated scalars), and for message-typed
// fields the table of that type. These are exactly the facts the descriptor
// walk in ../strict_decode.cpp reads, taken with the same protobuf functions.
//
// The source defines `function`, a qualified name such as
// "quorix::strict_proto::SchemaWireTables", returning
// std::span<const WireTableEntry> with one entry per generated C++ class of a
// type declared in `files` (map entries have no class of their own; reached
// types from other files are linked, not listed). It includes each file's
// generated header, "<path>.pb.h".
#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string>
#include <string_view>

namespace quorix::strict_proto::tablegen {

std::string WireTableSource(std::span<const google::protobuf::FileDescriptor* const> files,
                            std::string_view function);

}  // namespace quorix::strict_proto::tablegen

// The wire tables of the update schemas (quorix.updater.v1 and wux.v2, with
// the message types they use), generated at build time from the .proto files.
// StrictParse decodes these types without building their descriptors.
#pragma once

#include <span>

#include "quorix/strict_proto/wire_table.h"

namespace quorix::strict_proto {

std::span<const WireTableEntry> SchemaWireTables();

}  // namespace quorix::strict_proto

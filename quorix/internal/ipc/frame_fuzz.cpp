// libFuzzer target: arbitrary bytes as the sidecar's standard input (frame
// reader plus request decoder) and as the body of every message type we
// decode. Whatever decodes must re-encode to bytes that decode the same, and
// the generated wire tables must give the descriptors' verdict on any bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "quorix/api/updater/v1/payload.pb.h"
#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/text.h"
#include "quorix/internal/ipc/frame.h"
#include "quorix/strict_proto/schema_wire_tables.h"
#include "quorix/strict_proto/strict_decode.h"
#include "testing/fuzzing/deterministic_bytes.h"

namespace {

namespace pb = quorix::updater::v1;

void RoundTrip(const google::protobuf::Message& decoded) {
  const std::string once = zub::fuzzing::DeterministicBytes(decoded);
  std::unique_ptr<google::protobuf::Message> again(decoded.New());
  if (!quorix::strict_proto::StrictParse(once, *again)) std::abort();
  if (zub::fuzzing::DeterministicBytes(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (quorix::strict_proto::SilenceProtobufLogs(), true);
  (void)silenced;
  const std::string input(reinterpret_cast<const char*>(data), size);

  quorix::ipc::StringReader reader(input);
  pb::UpdaterRequest request;
  const quorix::Error err = quorix::ipc::ReadFrame(reader, request);
  if (!err) {
    RoundTrip(request);
    if (reader.consumed() < 4 || reader.consumed() > size) std::abort();
  } else if (err.text().empty()) {
    std::abort();
  }

  static const google::protobuf::Message* const kTypes[] = {
      &pb::UpdaterRequest::default_instance(),     &pb::UpdaterEvent::default_instance(),
      &pb::PersistedState::default_instance(),     &pb::UpdatePlan::default_instance(),
      &pb::ApplySessionRecord::default_instance(), &pb::ApplyJournal::default_instance(),
      &pb::FileTable::default_instance(),          &pb::Baseline::default_instance(),
  };
  for (const auto* type : kTypes) {
    std::unique_ptr<google::protobuf::Message> m(type->New());
    if (quorix::strict_proto::StrictParse(input, *m)) RoundTrip(*m);
  }

  for (const auto& entry : quorix::strict_proto::SchemaWireTables()) {
    const auto& descriptor = *entry.prototype().GetDescriptor();
    if (quorix::strict_proto::WireTypesMatch(input, *entry.table) !=
        quorix::strict_proto::WireTypesMatch(input, descriptor)) {
      std::abort();
    }
  }

  if (!quorix::IsValidUtf8(quorix::ValidUtf8(input))) std::abort();
  if (quorix::IsValidUtf8(input) && quorix::ValidUtf8(input) != input) std::abort();
  return 0;
}

#include "quorix/strict_proto/strict_decode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

namespace quorix::strict_proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Nesting deeper than this is refused rather than risking the stack; it is
// also protobuf's own default recursion limit.
constexpr int kMaxDepth = 100;

bool Check(const uint8_t* data, int size, const Descriptor& descriptor, int depth) {
  if (depth > kMaxDepth) return false;
  CodedInputStream in(data, size);
  in.SetTotalBytesLimit(INT32_MAX);
  while (true) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage() || in.CurrentPosition() == size;
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const auto wire_type = WireFormatLite::GetTagWireType(tag);
    const FieldDescriptor* field = descriptor.FindFieldByNumber(number);
    if (field == nullptr) {
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      continue;
    }
    const auto expected = WireFormat::WireTypeForFieldType(field->type());
    const bool packed_ok =
        field->is_packable() && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire_type != expected && !packed_ok) return false;
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return false;
      const void* body = nullptr;
      int available = 0;
      if (!in.GetDirectBufferPointer(&body, &available) && length != 0) return false;
      if (static_cast<uint32_t>(available) < length) return false;
      if (!Check(static_cast<const uint8_t*>(body), static_cast<int>(length),
                 *field->message_type(), depth + 1)) {
        return false;
      }
      if (!in.Skip(static_cast<int>(length))) return false;
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

void DropLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

bool WireTypesMatch(std::string_view bytes, const Descriptor& descriptor) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  return Check(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
               descriptor, 0);
}

bool StrictParse(std::string_view bytes, google::protobuf::Message& message) {
  message.Clear();
  if (!WireTypesMatch(bytes, *message.GetDescriptor())) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

void SilenceProtobufLogs() { google::protobuf::SetLogHandler(&DropLog); }

}  // namespace quorix::strict_proto

/*
 * Converts requests to protobuf wire bytes and wire bytes to events by walking message descriptors
 * through reflection, so a new field of a supported type needs no code here. Encoding makes two
 * matching walks: Size measures, Write appends, and every length prefix comes from the measuring
 * side. Decoding moves one cursor through the whole body, nested messages included, and gives each
 * message only a limit to stop at. The first failure records its cause and returns false, and each
 * enclosing message adds the name of its field on the way out.
 */
#include "quorix/client/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorix/internal/errs/text.h"

namespace quorix::client {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The low three bits of a field's key. The values also index the names in WireTypeName, so both
// must keep the same order.
enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* WireTypeName(uint32_t wire_type) {
  static const char* const kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                       "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return wire_type < 6 ? kNames[wire_type] : "?";
}

// ---- encoding ----

size_t VarintSize(uint64_t v) {
  // One byte for each started group of seven bits, and one byte for zero: 127 takes one, 128 and
  // 300 take two. Must agree with the number of bytes PutVarint appends.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the lowest seven bits first and sets the high bit on each byte but the last. 300 becomes
// 0xac 0x02: its low bits are 0x2c, marked with 0x80, and 300 >> 7 leaves 2.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 10 with wire type 2 gives 10 * 8 + 2 = 82, the byte 0x52. From field 16 on the key takes
// more than one byte, which is why its size is measured too.
uint64_t Key(const FieldDescriptor* f, uint32_t wire_type) {
  return (static_cast<uint64_t>(f->number()) << 3) | wire_type;
}

// Looks at the C++ type alone, which is the same for int32, sint32 and fixed32. The codec
// therefore depends on a schema without zigzag or fixed-width integers.
bool IsVarintType(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_BOOL:
    case FieldDescriptor::CPPTYPE_ENUM:
      return true;
    default:
      return false;
  }
}

// A varint field's value as it goes on the wire: signed 32-bit values are
// widened with their sign.
uint64_t WireValue(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  // A negative index asks for a singular field, any other for that element of a repeated one.
  // Encoder follows the same convention.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FieldDescriptor::CPPTYPE_ENUM:
      // Read as a plain number, so a value the enumeration does not name is written unchanged. The
      // step through int64_t makes -1 all ones in 64 bits, hence ten bytes.
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
    case FieldDescriptor::CPPTYPE_INT64:
      return static_cast<uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0;
    default:
      return 0;
  }
}

// A descriptor lists its fields in the order the schema declares them, which need not be
// ascending, so they are sorted to give a stable byte order.
std::vector<const FieldDescriptor*> FieldsByNumber(const Descriptor* d) {
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  return fields;
}

// Whether a singular field is written: present messages and oneof members
// always, scalars only when not zero, false or empty.
bool IsWritten(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // Presence decides here, not content: an empty status member still has to tell the receiver
  // which request was made. The synthetic oneof of an optional scalar is not a real one, so such a
  // field falls through to the zero rule below.
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || f->real_containing_oneof() != nullptr) {
    return r->HasField(m, f);
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    // Reflection may build the string in scratch and return a reference to it, so scratch has to
    // live as long as the result is used.
    std::string scratch;
    return !r->GetStringReference(m, f, &scratch).empty();
  }
  return WireValue(m, f, -1) != 0;
}

// Holds no state. Size and Write must choose the same fields and forms, because Write takes its
// length prefixes from Size; a change to one without the other yields prefixes that do not fit the
// bytes behind them.
class Encoder {
 public:
  size_t Size(const Message& m) const {
    size_t total = 0;
    const Reflection* r = m.GetReflection();
    for (const FieldDescriptor* f : FieldsByNumber(m.GetDescriptor())) {
      if (f->is_repeated()) {
        const int n = r->FieldSize(m, f);
        // An empty list writes nothing at all, not even a key with a zero length.
        if (n == 0) continue;
        if (IsVarintType(f)) {
          const size_t body = PackedBodySize(m, f, n);
          // Codes 1 and 300 have a body of 1 + 2 = 3 bytes; with a one-byte key and a one-byte
          // length the field takes 5.
          total += VarintSize(Key(f, kLengthDelimited)) + VarintSize(body) + body;
        } else {
          // Elements are not put to IsWritten, since leaving out an empty one would shift the rest
          // of the list. Map entries come this way as small messages; their own key and value do
          // pass through IsWritten inside Size.
          for (int i = 0; i < n; ++i) total += ElementSize(m, f, i);
        }
      } else if (IsWritten(m, f)) {
        total += ElementSize(m, f, -1);
      }
    }
    return total;
  }

  void Write(std::string& out, const Message& m) const {
    const Reflection* r = m.GetReflection();
    for (const FieldDescriptor* f : FieldsByNumber(m.GetDescriptor())) {
      if (f->is_repeated()) {
        const int n = r->FieldSize(m, f);
        if (n == 0) continue;
        if (IsVarintType(f)) {
          PutVarint(out, Key(f, kLengthDelimited));
          // The length has to precede the values, so they are walked once to measure and once more
          // to write.
          PutVarint(out, PackedBodySize(m, f, n));
          for (int i = 0; i < n; ++i) PutVarint(out, WireValue(m, f, i));
        } else {
          for (int i = 0; i < n; ++i) WriteElement(out, m, f, i);
        }
      } else if (IsWritten(m, f)) {
        WriteElement(out, m, f, -1);
      }
    }
  }

 private:
  // The view may point into the message or into scratch, so the caller owns scratch and keeps it
  // alive while it uses the view.
  static std::string_view Bytes(const Message& m, const FieldDescriptor* f, int index,
                                std::string& scratch) {
    const Reflection* r = m.GetReflection();
    return index >= 0 ? r->GetRepeatedStringReference(m, f, index, &scratch)
                      : r->GetStringReference(m, f, &scratch);
  }

  // The bytes of a packed repeated varint field's values, without key and length.
  static size_t PackedBodySize(const Message& m, const FieldDescriptor* f, int n) {
    size_t body = 0;
    for (int i = 0; i < n; ++i) body += VarintSize(WireValue(m, f, i));
    return body;
  }

  size_t ElementSize(const Message& m, const FieldDescriptor* f, int index) const {
    const Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const size_t len = Bytes(m, f, index, scratch).size();
        return VarintSize(Key(f, kLengthDelimited)) + VarintSize(len) + len;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const Message& sub = index >= 0 ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
        // Recurses through Size, so the length covers the whole subtree.
        const size_t len = Size(sub);
        return VarintSize(Key(f, kLengthDelimited)) + VarintSize(len) + len;
      }
      default:
        return VarintSize(Key(f, kVarint)) + VarintSize(WireValue(m, f, index));
    }
  }

  void WriteElement(std::string& out, const Message& m, const FieldDescriptor* f, int index) const {
    const Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        std::string_view bytes = Bytes(m, f, index, scratch);
        PutVarint(out, Key(f, kLengthDelimited));
        PutVarint(out, bytes.size());
        out.append(bytes);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const Message& sub = index >= 0 ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
        PutVarint(out, Key(f, kLengthDelimited));
        // Lengths are not cached. A message n levels down is measured n + 1 times in one
        // EncodeRequest: once for the reserve and once for each length prefix at or above it.
        PutVarint(out, Size(sub));
        Write(out, sub);
        break;
      }
      default:
        PutVarint(out, Key(f, kVarint));
        PutVarint(out, WireValue(m, f, index));
    }
  }
};

// ---- decoding ----

constexpr int kRecursionBudget = 100;

// Reads one body, once: the cursor only moves forward. The body is borrowed, not copied, and must
// outlive the decoder. After false is returned, the target message may be partly filled and only
// ErrorText is of use.
class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : p_(reinterpret_cast<const uint8_t*>(body.data())), end_(p_ + body.size()) {}

  bool DecodeTop(Message* m) { return DecodeFields(m, end_, kRecursionBudget); }

  std::string ErrorText() const {
    std::string text = "failed to decode Protobuf message: ";
    // The innermost message fails and records its step first, so the stored order is already the
    // one the text needs.
    for (const std::string& step : steps_) text += step + ": ";
    return text + cause_;
  }

 private:
  // Callers pass the false straight up without trying anything else, so the first cause is the one
  // reported.
  bool Fail(std::string cause) {
    cause_ = std::move(cause);
    return false;
  }
  // Counts to the end of the whole body, not of the message being read. A field that crosses its
  // message's limit is caught afterwards, in DecodeFields or in the packed loop.
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  bool ReadVarint(uint64_t* out) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return Fail("invalid varint");
      const uint8_t b = *p_++;
      // Nine bytes supply 63 bits, so the tenth may add only the top bit; a larger value, or a
      // continuation mark, would not fit in 64 bits. Padded forms such as 0x80 0x00 for zero are
      // accepted.
      if (i == 9 && b > 1) return Fail("invalid varint");
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *out = value;
        return true;
      }
    }
    return Fail("invalid varint");
  }

  // Splits a key into field number and wire type: 0x2b is 43, giving number 5 and type 3, a group
  // start.
  bool ReadKey(uint32_t* tag, uint32_t* wire_type) {
    uint64_t key;
    if (!ReadVarint(&key)) return false;
    // Without this bound the casts below would drop the high bits, and a key of 2^32 + 8 would
    // pass for field 1.
    if (key > 0xffffffffull) return Fail("invalid key value: " + std::to_string(key));
    *wire_type = static_cast<uint32_t>(key & 7);
    if (*wire_type > kThirtyTwoBit) {
      return Fail("invalid wire type value: " + std::to_string(*wire_type));
    }
    *tag = static_cast<uint32_t>(key) >> 3;
    if (*tag == 0) return Fail("invalid tag value: 0");
    return true;
  }

  bool ReadLength(uint64_t* len) {
    if (!ReadVarint(len)) return false;
    // Callers form p_ + len and copy len bytes relying on this check.
    if (*len > Remaining()) return Fail("buffer underflow");
    return true;
  }

  // Moves past the value of a field whose key has been read. Each call uses one level of budget,
  // plain values inside groups included, which bounds the recursion that nested group starts can
  // cause.
  bool Skip(uint32_t wire_type, uint32_t tag, int budget) {
    if (budget == 0) return Fail("recursion limit reached");
    uint64_t len = 0;
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored;
        if (!ReadVarint(&ignored)) return false;
        break;
      }
      case kSixtyFourBit:
        len = 8;
        break;
      case kThirtyTwoBit:
        len = 4;
        break;
      case kLengthDelimited:
        if (!ReadVarint(&len)) return false;
        break;
      case kStartGroup:
        // Reads whole fields until the end key, which must carry the number of the start key: 0x2b
        // is closed by 0x2c, not by 0x34, which ends group 6.
        for (;;) {
          uint32_t inner_tag, inner_type;
          if (!ReadKey(&inner_tag, &inner_type)) return false;
          if (inner_type == kEndGroup) {
            if (inner_tag != tag) return Fail("unexpected end group tag");
            break;
          }
          if (!Skip(inner_type, inner_tag, budget - 1)) return false;
        }
        break;
      // ReadKey lets no type above 5 through, so what arrives here is an end key with no group
      // open.
      default:
        return Fail("unexpected end group tag");
    }
    // Varints and groups have already moved the cursor and leave len at zero; for the others the
    // bytes are checked before they are stepped over.
    if (len > Remaining()) return Fail("buffer underflow");
    p_ += len;
    return true;
  }

  bool ExpectWireType(uint32_t found, uint32_t expected) {
    if (found == expected) return true;
    return Fail(std::string("invalid wire type: ") + WireTypeName(found) + " (expected " +
                WireTypeName(expected) + ")");
  }

  // Fields of `m` up to `limit`; a nested message whose fields run past its
  // own length fails with "delimited length exceeded".
  bool DecodeFields(Message* m, const uint8_t* limit, int budget) {
    const Descriptor* d = m->GetDescriptor();
    while (p_ < limit) {
      uint32_t tag, wire_type;
      if (!ReadKey(&tag, &wire_type)) return false;
      const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(tag));
      if (f == nullptr) {
        // A failure in an undeclared field adds no step of its own, as there is no name to give;
        // the enclosing fields still add theirs.
        if (!Skip(wire_type, tag, budget)) return false;
        continue;
      }
      if (!MergeField(m, f, wire_type, budget)) {
        const auto* oneof = f->real_containing_oneof();
        // A oneof member is reported under its oneof's name, so a bad check member reads
        // UpdaterEvent.kind.
        steps_.push_back(d->name() + "." + (oneof != nullptr ? oneof->name() : f->name()));
        return false;
      }
    }
    // Two bytes are claimed by an outer message whose inner field claims two more: the inner one
    // decodes, and the cursor then stands two past the outer limit.
    if (p_ != limit) return Fail("delimited length exceeded");
    return true;
  }

  // Stores one decoded value, appending to a repeated field and overwriting a singular one.
  // Narrowing keeps the low 32 bits: 2^32 + 5 is stored as 5, and the ten-byte form of -1 comes
  // back as -1.
  void SetVarint(Message* m, const FieldDescriptor* f, uint64_t v) {
    const Reflection* r = m->GetReflection();
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto x = static_cast<int32_t>(static_cast<uint32_t>(v));
        rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto x = static_cast<int32_t>(static_cast<uint32_t>(v));
        rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto x = static_cast<uint32_t>(v);
        rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(m, f, static_cast<int64_t>(v))
            : r->SetInt64(m, f, static_cast<int64_t>(v));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(m, f, v != 0) : r->SetBool(m, f, v != 0);
        break;
      default:
        break;
    }
  }

  // Starts with the cursor just behind the key and, on success, leaves it just behind the value.
  // The caller adds the field's name on failure.
  bool MergeField(Message* m, const FieldDescriptor* f, uint32_t wire_type, int budget) {
    const Reflection* r = m->GetReflection();
    if (IsVarintType(f)) {
      if (f->is_repeated() && wire_type == kLengthDelimited) {
        uint64_t len;
        if (!ReadLength(&len)) return false;
        // Several packed runs of one field, or runs mixed with single values, add up, because each
        // value is appended as it is read.
        const uint8_t* limit = p_ + len;
        while (p_ < limit) {
          uint64_t v;
          if (!ReadVarint(&v)) return false;
          SetVarint(m, f, v);
        }
        // The last varint may have run over the end of the run, since ReadVarint stops only at the
        // end of the body.
        if (p_ != limit) return Fail("delimited length exceeded");
        return true;
      }
      if (!ExpectWireType(wire_type, kVarint)) return false;
      uint64_t v;
      if (!ReadVarint(&v)) return false;
      SetVarint(m, f, v);
      return true;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (!ExpectWireType(wire_type, kLengthDelimited)) return false;
      uint64_t len;
      if (!ReadLength(&len)) return false;
      std::string value(reinterpret_cast<const char*>(p_), len);
      p_ += len;
      // Bytes fields share the C++ string type but may hold anything, so the declared type decides
      // whether UTF-8 is required.
      if (f->type() == FieldDescriptor::TYPE_STRING && !quorix::IsValidUtf8(value)) {
        return Fail("invalid string value: data is not UTF-8 encoded");
      }
      f->is_repeated() ? r->AddString(m, f, std::move(value))
                       : r->SetString(m, f, std::move(value));
      return true;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!ExpectWireType(wire_type, kLengthDelimited)) return false;
      if (budget == 0) return Fail("recursion limit reached");
      uint64_t len;
      if (!ReadLength(&len)) return false;
      // MutableMessage returns a submessage that already exists, which is what makes a repeated
      // occurrence merge; for a different oneof member it first clears the old one.
      Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return DecodeFields(sub, p_ + len, budget - 1);
    }
    // The protocol has no fixed-width or floating-point fields.
    return Skip(wire_type, static_cast<uint32_t>(f->number()), budget);
  }

  // The next unread byte; it never passes end_, as each advance is checked against the bytes left.
  const uint8_t* p_;
  const uint8_t* end_;
  std::string cause_;
  // Names of the failing fields, innermost first, filled only while a failure travels outward.
  std::vector<std::string> steps_;
};

}  // namespace

std::string EncodeRequest(const pb::UpdaterRequest& request) {
  Encoder encoder;
  std::string out;
  // Size gives the exact final length, so Write appends without growing the buffer.
  out.reserve(encoder.Size(request));
  encoder.Write(out, request);
  return out;
}

Result<pb::UpdaterEvent> DecodeEvent(std::string_view body) {
  pb::UpdaterEvent event;
  Decoder decoder(body);
  // The partly filled event is dropped here, so callers never see one.
  if (!decoder.DecodeTop(&event)) return Error::New(decoder.ErrorText(), "invalid_data");
  return event;
}

}  // namespace quorix::client

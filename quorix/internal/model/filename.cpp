#include <array>
#include <string_view>

#include "quorix/internal/errs/text.h"
#include "quorix/internal/model/model.h"

namespace quorix::model {
namespace {

// Device names that Windows reserves whatever the extension.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

Error Invalid(std::string text) { return Error::New(std::move(text), kValidationErrorKind); }

bool IsReserved(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  // The reserved names are ASCII, and no other character upper-cases into
  // their letters, so ASCII upper-casing decides exactly.
  for (auto& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (auto reserved : kReservedNames) {
    if (stem == reserved) return true;
  }
  return false;
}

}  // namespace

Error CheckFilename(const std::string& name) {
  if (name.empty()) return Invalid("filename must be a non-empty string");
  if (name.size() >= 256) return Invalid("filename exceeds 255 characters: " + Quote(name));
  if (name.find_first_of("/\\") != std::string::npos) {
    return Invalid("filename must not contain a path separator: " + Quote(name));
  }
  if (name == "." || name == "..") return Invalid("filename must not be " + Quote(name));
  if (name.find("..") != std::string::npos) {
    return Invalid("filename must not contain '..': " + Quote(name));
  }
  // Control characters are ASCII and never part of a multi-byte UTF-8
  // sequence, so a byte test is the same as a test of decoded characters.
  for (unsigned char c : name) {
    if (c < 32 || c == 127) {
      return Invalid("filename must not contain control characters: " + Quote(name));
    }
  }
  if (IsReserved(name))
    return Invalid("filename is a reserved device name on Windows: " + Quote(name));
  return {};
}

Selectors SelectorsToMap(const google::protobuf::RepeatedPtrField<wux::v2::Selector>& list) {
  Selectors out;
  for (const auto& s : list) {
    if (s.key().empty()) continue;
    out[s.key()] = s.value();
  }
  return out;
}

}  // namespace quorix::model

// Small rules shared by the release-retrieval components: which file names a
// payload may carry, file digests, and views of release documents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/errs/errs.h"

namespace quorix::model {

// Kind tag of a refused file name (see Error::Is).
inline constexpr const char* kValidationErrorKind = "model.validation";

// Nothing when `name` is acceptable as one path segment on every platform a
// payload may be installed on; else the reason (a validation error).
Error CheckFilename(const std::string& name);

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t size = 0;    // bytes read
};

// An error of a file-system operation: "<op> <path>: <reason>".
Error PathError(const std::string& op, const std::string& path, int err);

// SHA-256 of a file's whole content.
Result<FileDigest> Sha256File(const std::string& path);

using Selectors = std::map<std::string, std::string>;

// A selector list as a map: records with an empty key are passed over and
// the later of two records with one key wins.
Selectors SelectorsToMap(const google::protobuf::RepeatedPtrField<wux::v2::Selector>& list);

inline bool HasMinSupported(const wux::v2::Index& index) { return index.has_min_supported(); }

}  // namespace quorix::model

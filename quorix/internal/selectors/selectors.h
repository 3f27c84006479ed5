// Which artifact of a manifest fits this client. Every selector of an
// artifact must hold for the client; among the fitting artifacts one that
// carries the client's "apply" value (the payload the sidecar applies
// itself) is preferred, then the smaller id.
#pragma once

#include <optional>

#include "quorix/api/wux/v2/objects.pb.h"
#include "quorix/internal/model/model.h"

namespace quorix::selectors {

// True when, for every key of the list's selector map, the client's value
// (empty when the client lacks the key) equals the selector's value.
bool MatchesClient(const google::protobuf::RepeatedPtrField<wux::v2::Selector>& list,
                   const model::Selectors& client);

std::optional<wux::v2::Artifact> SelectArtifact(const wux::v2::Manifest& manifest,
                                                const model::Selectors& client);

}  // namespace quorix::selectors

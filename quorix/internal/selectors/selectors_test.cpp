/*
 * Checks SelectArtifact against a table of manifests and clients, each row naming the id it
 * expects. MakeManifest turns plain ids and selector pairs into a protobuf manifest, using
 * AddSelectors for each artifact, and the single test runs every row through the same call. The
 * rows cover preference, id order, mismatches and odd selectors such as empty or repeated keys.
 */
#include "quorix/internal/selectors/selectors.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quorix::selectors {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs is a vector, not a map, so a repeated key reaches the manifest twice and in the order
// written; the duplicate selector row depends on that.
void AddSelectors(google::protobuf::RepeatedPtrField<wux::v2::Selector>* out, const Pairs& pairs) {
  for (const auto& [k, v] : pairs) {
    auto* s = out->Add();
    s->set_key(k);
    s->set_value(v);
  }
}

wux::v2::Manifest MakeManifest(const std::vector<std::pair<std::string, Pairs>>& artifacts) {
  wux::v2::Manifest m;
  for (const auto& [id, sels] : artifacts) {
    auto* a = m.add_artifacts();
    a->set_id(id);
    AddSelectors(a->mutable_selectors(), sels);
  }
  return m;
}

// Differs from kPlainClient only by the apply value, so a different choice for the same manifest
// comes from that key alone.
const model::Selectors kPayloadClient{
    {"os", "macos"}, {"arch", "amd64"}, {"apply", "quorix-payload"}};
const model::Selectors kPlainClient{{"os", "macos"}, {"arch", "amd64"}};
const Pairs kMac{{"os", "macos"}, {"arch", "amd64"}};
const Pairs kMacPayload{{"os", "macos"}, {"arch", "amd64"}, {"apply", "quorix-payload"}};

TEST(SelectorsSelectArtifact, Table) {
  struct Case {
    const char* name;
    wux::v2::Manifest manifest;
    model::Selectors client;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {"apply preferred over a smaller id",
       MakeManifest({{"a-installer", kMac}, {"b-payload", kMacPayload}}), kPayloadClient,
       "b-payload"},
      {"smaller id without apply", MakeManifest({{"two", kMac}, {"one", kMac}}), kPayloadClient,
       "one"},
      {"other processor never chosen", MakeManifest({{"a", {{"os", "macos"}, {"arch", "arm64"}}}}),
       kPayloadClient, ""},
      {"no selectors fits when nothing preferred exists",
       MakeManifest({{"z-any", {}}, {"a-arm", {{"arch", "arm64"}}}}), kPayloadClient, "z-any"},
      {"apply artifact for a client without apply is a mismatch",
       MakeManifest({{"p", kMacPayload}, {"q", kMac}}), kPlainClient, "q"},
      {"empty selector value holds for a client without the key",
       MakeManifest({{"a", {{"flavor", ""}}}}), kPlainClient, "a"},
      {"later duplicate selector counts",
       MakeManifest({{"a", {{"os", "windows"}, {"os", "macos"}}}}), kPlainClient, "a"},
      {"empty-key selector disregarded", MakeManifest({{"a", {{"", "x"}}}}), kPlainClient, "a"},
      {"nothing matches", MakeManifest({{"w", {{"os", "windows"}}}}), kPlainClient, ""},
      {"empty manifest", MakeManifest({}), kPlainClient, ""},
  };
  for (const auto& c : cases) {
    auto got = SelectArtifact(c.manifest, c.client);
    // No artifact and an artifact with an empty id would compare equal here, so the rows give each
    // artifact a non-empty id.
    EXPECT_EQ(got ? got->id() : std::string(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorix::selectors

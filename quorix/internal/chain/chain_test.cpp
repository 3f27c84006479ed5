/*
 * Checks the upgrade walk and the mandatory rule on small indexes built in memory. The path table
 * compares the codes of the resolved versions in order, so a wrong choice and a wrong stop both
 * show as a differing list; a separate test tells equal codes apart by their version text.
 */
#include "quorix/internal/chain/chain.h"

#include <gtest/gtest.h>

namespace quorix::chain {
namespace {

// The brace lists in the tables follow this field order: {200, 0, true} is code 200, min_from 0,
// yanked.
struct V {
  int64_t code;
  int64_t min_from;
  bool yanked = false;
  const char* version = "";
};

wux::v2::Index MakeIndex(std::initializer_list<V> versions) {
  wux::v2::Index index;
  for (const auto& v : versions) {
    auto* n = index.add_versions();
    n->set_code(v.code);
    n->set_min_from(v.min_from);
    n->set_yanked(v.yanked);
    n->set_version(v.version);
  }
  return index;
}

TEST(ChainUpgradePath, Table) {
  struct Case {
    const char* name;
    wux::v2::Index index;
    int64_t current;
    std::vector<int64_t> want;
  };
  // In the yanked case 200 is skipped and 300 needs at least 200, so from 100 the walk ends at
  // once with an empty path.
  const Case cases[] = {
      {"highest reachable first", MakeIndex({{200, 0}, {250, 0}, {300, 250}}), 100, {250, 300}},
      {"two hops", MakeIndex({{200, 0}, {300, 200}}), 100, {200, 300}},
      {"yanked bridge breaks the path", MakeIndex({{200, 0, true}, {300, 200}}), 100, {}},
      {"min_from equal to current is reachable", MakeIndex({{200, 100}}), 100, {200}},
      {"current code itself is not a target", MakeIndex({{100, 0}}), 100, {}},
      {"nothing newer", MakeIndex({{50, 0}, {90, 0}}), 100, {}},
      {"min_from above current", MakeIndex({{200, 150}}), 100, {}},
      {"any order in the index", MakeIndex({{300, 200}, {200, 0}}), 100, {200, 300}},
      {"empty index", MakeIndex({}), 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& v : ResolveUpgradePath(c.index, c.current)) got.push_back(v.code());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ChainUpgradePath, FirstOfEqualCodesWins) {
  const auto index = MakeIndex({{300, 0, false, "first"}, {300, 0, false, "second"}});
  auto next = SelectNextTarget(index, 100);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->version(), "first");
}

TEST(ChainMandatory, OnlyWithAStatedMinimum) {
  struct Case {
    bool has_min;
    int64_t min_supported;
    int64_t current;
    bool want;
  };
  // The first row holds a minimum of 500 without the flag, so it must not count; 499 and 500 pin
  // the strict comparison.
  const Case cases[] = {
      {false, 500, 100, false},
      {true, 0, 0, false},
      {true, 500, 499, true},
      {true, 500, 500, false},
  };
  for (const auto& c : cases) {
    wux::v2::Index index;
    index.set_has_min_supported(c.has_min);
    index.set_min_supported(c.min_supported);
    EXPECT_EQ(IsMandatory(index, c.current), c.want) << c.has_min << " " << c.min_supported;
  }
}

}  // namespace
}  // namespace quorix::chain

/*
 * Exercises the ranking of sources through plain URL lists and through a custom item type. The
 * first test lets the state learn step by step with its Record methods, the table sets the
 * statistics directly to isolate each tiebreaker, and the last ranks structs by a derived key.
 * Expected lists also show that tied sources stay in input order.
 */
#include "quorix/sdk/preference.h"

#include <gtest/gtest.h>

namespace quorix::sdk {
namespace {

using Urls = std::vector<std::string>;

TEST(SdkPreferenceTest, LearningReordersWithinACheck) {
  const Urls urls = {"https://a/", "https://b/", "https://c/"};
  UpdateState s;
  EXPECT_EQ(RankURLStrings(urls, &s), urls);
  EXPECT_EQ(RankURLStrings(urls, nullptr), urls);

  // One failure puts "a" behind "b" and "c", which tie at zero failures and keep their order.
  s.RecordSourceFailure("https://a/");
  EXPECT_EQ(RankURLStrings(urls, &s), (Urls{"https://b/", "https://c/", "https://a/"}));

  // Rate 0 counts as unmeasured, so "c" moves to the front only because it is the last success.
  s.RecordSourceSuccess("https://c/", 0);
  EXPECT_EQ(RankURLStrings(urls, &s), (Urls{"https://c/", "https://b/", "https://a/"}));
  EXPECT_EQ(urls, (Urls{"https://a/", "https://b/", "https://c/"}));  // input untouched
}

TEST(SdkPreferenceTest, Tiebreakers) {
  // A nullopt rate leaves the source unmeasured, so that failures alone can decide.
  auto stat = [](std::optional<int64_t> rate, int64_t consecutive) {
    SourceStat st;
    st.LastBytesPerSecond = rate;
    st.ConsecutiveFailures = consecutive;
    return st;
  };
  struct Case {
    const char* name;
    std::map<std::string, SourceStat> stats;
    std::string last_success;
    Urls want;
  } cases[] = {
      {"measured rate beats unmeasured", {{"b", stat(10, 0)}}, "", {"b", "a", "c"}},
      {"higher rate first", {{"a", stat(5, 0)}, {"c", stat(50, 0)}}, "", {"c", "a", "b"}},
      {"last success beats rate", {{"c", stat(50, 0)}}, "b", {"b", "c", "a"}},
      {"fewer consecutive failures",
       {{"a", stat(std::nullopt, 2)}, {"b", stat(std::nullopt, 1)}},
       "",
       {"c", "b", "a"}},
      {"rate beats failures", {{"a", stat(1, 9)}}, "", {"a", "b", "c"}},
      {"equal stats keep input order",
       {{"a", stat(3, 1)}, {"b", stat(3, 1)}, {"c", stat(3, 1)}},
       "",
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    UpdateState s;
    s.SourceStats = c.stats;
    // When this names "b", it comes before "c" even though "c" has the only measured rate, 50.
    s.LastSuccessfulSourceKey = c.last_success;
    EXPECT_EQ(RankURLStrings({"a", "b", "c"}, &s), c.want) << c.name;
  }
}

TEST(SdkPreferenceTest, RanksAnyItemByItsKey) {
  struct Service {
    std::string id;
    int n;
  };
  UpdateState s;
  // The success is stored under the prefixed key, so ranking finds it only because the key
  // function below builds the same prefix.
  s.RecordSourceSuccess(DirectoryServiceKey("eu"), 0);
  std::vector<Service> services = {{"us", 1}, {"eu", 2}};
  auto ranked = RankByLearning(
      services, [](const Service& sv) { return DirectoryServiceKey(sv.id); }, &s);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].n, 2);
  EXPECT_EQ(ranked[1].n, 1);
  EXPECT_EQ(DirectoryServiceKey("eu"), "service:eu");
  EXPECT_TRUE(RankURLStrings({}, &s).empty());
}

}  // namespace
}  // namespace quorix::sdk

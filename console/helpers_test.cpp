/*
 * Pins the results of the connect helpers, down to the exact message texts. The table tests run
 * one assertion per row and print the row's input on failure, so a broken case can be found
 * without a debugger. The home test changes the environment of the whole process, which EnvGuard
 * puts back afterwards.
 */
#include "console/helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace zub::console {
namespace {

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode(" \t\n a b \r"), "a b");
  // Two and three byte blanks at both ends: the trim has to step by code points, backwards too.
  EXPECT_EQ(trim_unicode("\u3000\u00a0host\u2029"), "host");
  EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
}

// A host that already names a user wins over the user given. A blank user counts as none, while a
// blank host still yields "alice@".
TEST(SshDestination, Table) {
  struct Case {
    const char* user;
    const char* host;
    const char* want;
  } cases[] = {
      {"alice", "box", "alice@box"},
      {" alice ", " box ", "alice@box"},
      {"alice", "bob@box", "bob@box"},
      {"   ", " box", "box"},
      {"", "box", "box"},
      {"alice", "", "alice@"},
      {"alice", "  ", "alice@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_destination(c.user, c.host), c.want) << c.user << "|" << c.host;
  }
}

// When the tail does not read as a port, the whole trimmed text is expected back as the host.
// 65535 and 65536 sit on either side of the limit, and one leading plus is accepted where a minus
// is not.
TEST(SshDialTarget, Table) {
  struct Case {
    const char* dest;
    const char* host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"box:2222", "box", 2222},
      {" user@box:2222 ", "user@box", 2222},
      {"box:", "box:", std::nullopt},
      {":22", ":22", std::nullopt},
      {"box:+22", "box", 22},
      {"box:+", "box:+", std::nullopt},
      {"box:-1", "box:-1", std::nullopt},
      {"box:65535", "box", 65535},
      {"box:65536", "box:65536", std::nullopt},
      {"box:22a", "box:22a", std::nullopt},
      {"box:99999999999999999999", "box:99999999999999999999", std::nullopt},
      {"fe80::1", "fe80:", 1},
      {"box:0", "box", 0},
      {"box", "box", std::nullopt},
      {"a:b:22", "a:b", 22},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_dial_target(c.dest), (DialTarget{c.host, c.port})) << c.dest;
  }
}

// Leading zeros and repeated "v" are accepted, a capital "V" is not. The two twenty-digit rows sit
// on either side of the largest 64-bit value. In "1.2.3 beta" no "-" or "+" cuts the tail, so the
// third part is "3 beta" and fails.
TEST(ParseReleaseVersion, Table) {
  struct Case {
    const char* text;
    std::optional<ReleaseVersion> want;
  } cases[] = {
      {"1.13.99", ReleaseVersion{1, 13, 99}},
      {"v1.13.99", ReleaseVersion{1, 13, 99}},
      {"vv1.2.3", ReleaseVersion{1, 2, 3}},
      {"  1.13.99 \n", ReleaseVersion{1, 13, 99}},
      {"1.2.3+build.7", ReleaseVersion{1, 2, 3}},
      {"1.2.3-rc1", ReleaseVersion{1, 2, 3}},
      {"01.002.0003", ReleaseVersion{1, 2, 3}},
      {"18446744073709551615.0.0", ReleaseVersion{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.13", std::nullopt},
      {"1.13.99.1", std::nullopt},
      {"1..3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"1.2.3 beta", std::nullopt},
      {"1.2.+3", std::nullopt},  // cut at "+" leaves "1.2."
      {"", std::nullopt},
      {"1.2.x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_release_version(c.text), c.want) << c.text;
  }
}

TEST(CompareVersions, ConsoleFirst) {
  EXPECT_EQ(*compare_versions(kConsoleVersion, "1.14.0"), std::strong_ordering::less);
  EXPECT_EQ(*compare_versions(kConsoleVersion, "v1.13.99-dev"), std::strong_ordering::equal);
  // Parts compare as numbers from the left: 13 beats 9 in the minor part, so the larger patch 100
  // is not looked at.
  EXPECT_EQ(*compare_versions(kConsoleVersion, "1.9.100"), std::strong_ordering::greater);
  EXPECT_EQ(*compare_versions("1.2.3-rc1", "1.2.3"), std::strong_ordering::equal);
  EXPECT_EQ(*compare_versions(" dev-build ", "dev-build\t"), std::strong_ordering::equal);
  auto failed = compare_versions(kConsoleVersion, " nightly ");
  // Has to stop the test here, since error() on a Result that holds a value throws.
  ASSERT_FALSE(failed.ok());
  // The message quotes the server's text untrimmed, hence two blanks before "nightly" and one
  // after it.
  EXPECT_EQ(failed.error(), "无法比较版本：Console 1.13.99 / zub-server  nightly ");
}

TEST(RejectNewerServer, Table) {
  // error() of a successful Status is an empty string, so matching the text also proves the
  // refusal.
  EXPECT_EQ(reject_newer_server("2.0.0").error(),
            "Zub Console 1.13.99 低于目标服务 2.0.0，拒绝连接。请先更新 Console");
  EXPECT_TRUE(reject_newer_server("1.13.99").ok());
  EXPECT_TRUE(reject_newer_server("0.9.0").ok());
  EXPECT_EQ(reject_newer_server("abc").error(), "无法比较版本：Console 1.13.99 / zub-server abc");
}

// The kind is compared exactly, so "Remote" and " remote" fall outside the rule. The host is
// trimmed first but stays case-sensitive.
TEST(ValidateRemoteTransport, Table) {
  struct Case {
    const char* kind;
    const char* host;
    bool tls;
    bool ok;
  } cases[] = {
      {"remote", " localhost ", false, true},  {"remote", "127.0.0.1", false, true},
      {"remote", "::1", false, true},          {"remote", "LOCALHOST", false, false},
      {"remote", "example.org", false, false}, {"remote", "127.0.0.2", false, false},
      {"remote", "example.org", true, true},   {"Remote", "example.org", false, true},
      {" remote", "example.org", false, true}, {"ssh", "example.org", false, true},
  };
  for (const auto& c : cases) {
    zub::Status s = validate_remote_transport(c.kind, c.host, c.tls);
    EXPECT_EQ(s.ok(), c.ok) << c.kind << "|" << c.host << "|" << c.tls;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "远程直连必须启用 TLS；也可以改用 SSH 隧道");
    }
  }
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the guard, as a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied, because a later setenv may invalidate what getenv returned. A variable that was not
    // set leaves saved_ empty.
    if (const char* v = getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      // Removed rather than set to "", since zub_home treats an empty ZUB_HOME as set.
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ZubHome, EnvironmentThenHome) {
  EnvGuard zub("ZUB_HOME");
  EnvGuard home("HOME");
  setenv("ZUB_HOME", "", 1);
  EXPECT_EQ(zub_home(), std::filesystem::path(""));
  setenv("ZUB_HOME", " /x/y ", 1);
  EXPECT_EQ(zub_home(), std::filesystem::path(" /x/y "));
  // HOME is consulted only when ZUB_HOME is absent, so it has to go before the last check.
  unsetenv("ZUB_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(zub_home(), std::filesystem::path("/home/someone/.zub"));
}

}  // namespace
}  // namespace zub::console

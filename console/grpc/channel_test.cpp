// Endpoint rules, server names and connecting over plain TCP and TLS.
#include "console/grpc/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing/fake_zub_server/fake_zub_server.h"
#include "testing/fake_zub_server/test_ca.h"

namespace zub::grpc {
namespace {

using zub::testing::FakeServerOptions;
using zub::testing::FakeZubServer;

TEST(Endpoint, SchemeIsAddedUnlessNamedExactly) {
  struct Case {
    std::string endpoint;
    bool tls;
    std::string uri, target;
  } cases[] = {
      {"127.0.0.1:47653", false, "http://127.0.0.1:47653", "127.0.0.1:47653"},
      {"host:1", true, "https://host:1", "host:1"},
      {"http://host:2", true, "http://host:2", "host:2"},
      {"https://host", true, "https://host", "host:443"},
      {"http://host", false, "http://host", "host:80"},
      {"HTTPS://host:3", false, "http://HTTPS://host:3", "HTTPS:80"},  // not a scheme: prefixed
      {"[::1]:5", false, "http://[::1]:5", "[::1]:5"},
  };
  for (const auto& c : cases) {
    auto r = normalize_endpoint(c.endpoint, c.tls);
    if (c.target.empty()) {
      EXPECT_FALSE(r.ok()) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.endpoint;
    EXPECT_EQ(r->uri, c.uri);
    EXPECT_EQ(r->target, c.target);
  }
  // In order: no host, a blank in the host, a port that is not a number, a port above 65535, and
  // user information before the host.
  for (const char* bad : {"", "host name:1", "host:port", "host:99999", "a@b:1"}) {
    EXPECT_FALSE(normalize_endpoint(bad, false).ok()) << bad;
  }
}

TEST(Endpoint, ServerNameRule) {
  EXPECT_EQ(tls_server_name("  zub.test \t", "h:1"), "zub.test");
  // A name of blanks trims to nothing, so the host of the endpoint is used.
  EXPECT_EQ(tls_server_name("   ", "host:443"), "host");
  // Blanks beyond ASCII: an ideographic space, a no-break space.
  EXPECT_EQ(tls_server_name("\u3000zub.test\u00a0", "h:1"), "zub.test");
  EXPECT_EQ(tls_server_name("\u3000", "host:443"), "host");
  EXPECT_EQ(tls_server_name("", "https://http://10.0.0.5:1"), "10.0.0.5");
  EXPECT_EQ(tls_server_name("", "[::1]:5"), "[");
  EXPECT_EQ(tls_server_name("", "host"), "host");
  EXPECT_TRUE(is_usable_server_name("zub.test"));
  EXPECT_TRUE(is_usable_server_name("127.0.0.1"));
  EXPECT_TRUE(is_usable_server_name("::1"));
  EXPECT_FALSE(is_usable_server_name(""));
  EXPECT_FALSE(is_usable_server_name("["));
  EXPECT_FALSE(is_usable_server_name("a..b"));
  EXPECT_FALSE(is_usable_server_name("host/path"));
}

TEST(Connect, FailuresHaveFixedTexts) {
  EXPECT_EQ(connect_channel("https://127.0.0.1:1", "", "", false).error(),
            "HTTPS 端点必须启用 TLS");
  EXPECT_EQ(connect_channel("bad host:1", "", "", false).error(), "invalid URI");
  // Fails before any connection is tried: the name drawn from this endpoint is "[", which is not
  // usable.
  EXPECT_EQ(connect_channel("[::1]:5", "", "", true).error(), "transport error");
  // A port nobody listens on: bind one, then close it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct asks for port 0, so the system picks a free port, which getsockname then
  // reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  EXPECT_EQ(connect_channel(endpoint, "", "", false).error(), "transport error");
}

TEST(Connect, PlainSessionKeepsEndpointAndToken) {
  FakeZubServer server(FakeServerOptions{});
  auto session = connect_channel(server.endpoint(), "local-token", "", false);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->endpoint(), server.endpoint());
  ASSERT_TRUE((*session)->ping().ok());
  // The token given to connect_channel goes out with the first call, without a sign-in.
  EXPECT_EQ(server.calls()[0].header("x-zub-token"), "local-token");
}

// Serves TLS with certificates made for the test, whose CA reaches connect_channel through the
// environment. Both variables are needed: kTestRootsEnv names the CA file, and
// ZUB_TEST_AUTOMATION=1 lets it be read. A test may change them, as SetUp sets them again for the
// next one.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("zub-tls-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    certs_ = zub::testing::make_test_certificates(dir_);
    FakeServerOptions options;
    options.tls_cert_pem = certs_.server_cert_pem;
    options.tls_key_pem = certs_.server_key_pem;
    server_ = std::make_unique<FakeZubServer>(options);
    // The variables are looked up at each TLS connect, so a change between two connects in one
    // test takes effect.
    setenv(kTestRootsEnv, certs_.ca_file.c_str(), 1);
    setenv("ZUB_TEST_AUTOMATION", "1", 1);
  }
  void TearDown() override {
    // The environment outlives the fixture; left set, the variables would reach later tests in
    // this process.
    unsetenv(kTestRootsEnv);
    unsetenv("ZUB_TEST_AUTOMATION");
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Port() { return std::to_string(server_->port()); }

  std::filesystem::path dir_;
  zub::testing::TestCertificates certs_;
  std::unique_ptr<FakeZubServer> server_;
};

TEST_F(Tls, ConnectsWithAndWithoutServerName) {
  struct Case {
    std::string endpoint, server_name;
  } cases[] = {
      {"127.0.0.1:" + Port(), ""},                 // the address itself, an IP in the certificate
      {"localhost:" + Port(), ""},                 // the host part of the endpoint
      {"127.0.0.1:" + Port(), " zub.test "},       // a requested name, trimmed
      {"http://127.0.0.1:" + Port(), "zub.test"},  // TLS on even for an http:// endpoint
  };
  for (const auto& c : cases) {
    auto session = connect_channel(c.endpoint, "", c.server_name, true);
    ASSERT_TRUE(session.ok()) << c.endpoint << " " << c.server_name << ": " << session.error();
    // The ping shows that the channel carries calls, not just that the handshake went through.
    auto ping = (*session)->ping();
    EXPECT_TRUE(ping.ok()) << ping.error();
  }
}

TEST_F(Tls, WrongNameOrUntrustedServerIsATransportError) {
  // One thing is wrong at a time: here the CA is trusted but the name does not match; below, the
  // name is right and the CA is unknown.
  EXPECT_EQ(connect_channel("127.0.0.1:" + Port(), "", "other.test", true).error(),
            "transport error");
  unsetenv(kTestRootsEnv);
  EXPECT_EQ(connect_channel("127.0.0.1:" + Port(), "", "zub.test", true).error(),
            "transport error");
}

TEST_F(Tls, ExtraRootsNeedTheTestSwitch) {
  // kTestRootsEnv stays set throughout, so the switch alone makes the difference: the same address
  // and name connect when it is "1". The values "0", empty and unset all count as off.
  for (const char* automation : {"0", ""}) {
    setenv("ZUB_TEST_AUTOMATION", automation, 1);
    EXPECT_EQ(connect_channel("127.0.0.1:" + Port(), "", "zub.test", true).error(),
              "transport error")
        << automation;
  }
  unsetenv("ZUB_TEST_AUTOMATION");
  EXPECT_EQ(connect_channel("127.0.0.1:" + Port(), "", "zub.test", true).error(),
            "transport error");
}

TEST_F(Tls, PlainClientCannotTalkToTlsServer) {
  // The TCP connection succeeds, but the server expects a TLS handshake, so the plain channel does
  // not become ready.
  EXPECT_EQ(connect_channel("127.0.0.1:" + Port(), "", "", false).error(), "transport error");
}

TEST(Connect, StalledHandshakeIsBoundedByTheConnectLimit) {
  // Accepts TCP connections and never speaks.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections to a listening socket even without an accept, so the
  // client gets as far as its handshake and waits there.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The wait ends at kConnectTimeLimit, so this test takes about five seconds.
  EXPECT_EQ(connect_channel(endpoint, "", "zub.test", true).error(), "transport error");
  // Closed only after the connect has failed; closing it earlier would turn the stall into a
  // refused connection.
  close(fd);
}

}  // namespace
}  // namespace zub::grpc

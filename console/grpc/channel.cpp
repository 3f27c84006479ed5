/*
 * Turns endpoint text and TLS settings into a connected Session or a fixed error text.
 * connect_channel has normalize_endpoint check the text and derive host:port, then sets up the
 * channel arguments and credentials. With TLS, tls_server_name picks the name the certificate must
 * match, and is_usable_server_name vets it before anything is dialled. A gRPC channel connects
 * lazily, so wait_connected forces the connection, and the session is built only once that has
 * succeeded.
 */
#include "console/grpc/channel.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>

#include "console/file_ops.h"
#include "console/helpers.h"

namespace zub::grpc {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_reg_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_path_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Refuses blanks, control characters and non-ASCII bytes. The delimiters '/', '?' and '#' pass,
  // as the checked text begins with one of them.
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

// The file's content, or nothing when it cannot be read as a file.
std::string read_file(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  auto text = console::read_file_bytes(path);
  return text ? std::move(*text) : std::string();
}

// The platform's trust store as OpenSSL locates it (SSL_CERT_FILE or the
// distribution's bundle), plus the test-only extra roots.
std::string trusted_roots() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  std::string roots = read_file(file != nullptr ? file : X509_get_default_cert_file());
  std::string extra = console::test_automation() ? read_file(std::getenv(kTestRootsEnv)) : "";
  if (!extra.empty()) {
    // PEM markers stand on lines of their own, so the end of the first bundle must not run into
    // the start of the second.
    if (!roots.empty() && roots.back() != '\n') roots += '\n';
    roots += extra;
  }
  return roots;
}

bool wait_connected(::grpc::Channel& channel) {
  // One deadline covers the whole wait; it is fixed before the loop so that state changes do not
  // extend it.
  const auto deadline = std::chrono::system_clock::now() + kConnectTimeLimit;
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt is final. gRPC would go on retrying, but this way a refused port is
    // reported at once and not after five seconds.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
  return true;
}

}  // namespace

Result<EndpointUri> normalize_endpoint(const std::string& endpoint, bool tls) {
  std::string uri;
  if (starts_with(endpoint, "http://") || starts_with(endpoint, "https://")) {
    uri = endpoint;
  } else {
    uri = (tls ? "https://" : "http://") + endpoint;
  }
  const bool https = starts_with(uri, "https://");
  const std::string_view rest = std::string_view(uri).substr(https ? 8 : 7);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    for (char c : rest.substr(end)) {
      if (!is_path_char(c)) return Err("invalid URI");
    }
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return Err("invalid URI");
  std::string_view host;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket: "[::1]:5"
  // gives host "[::1]" and port "5".
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid URI");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err("invalid URI");
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return Err("invalid URI");
      }
    }
  } else {
    // The last colon splits off the port. Earlier ones stay in the host and fail the check below,
    // since ':' is not a name character.
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : host) {
      if (!is_reg_name_char(c)) return Err("invalid URI");
    }
  }
  if (host.empty()) return Err("invalid URI");
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Err("invalid URI");
  }
  // The length is tested first, so stoul sees at most five digits and cannot overflow; 99999 gets
  // that far and fails the range. An empty port passes and gets the default.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return Err("invalid URI");
  }
  std::string target(host);
  target += ':';
  target += port.empty() ? (https ? "443" : "80") : std::string(port);
  return EndpointUri{uri, target};
}

std::string tls_server_name(const std::string& requested, const std::string& endpoint) {
  // White space in the Unicode sense, as everywhere the console trims text.
  std::string name(console::trim_unicode(requested));
  if (!name.empty()) return name;
  std::string_view rest = endpoint;
  while (starts_with(rest, "https://")) rest.remove_prefix(8);
  while (starts_with(rest, "http://")) rest.remove_prefix(7);
  // Cuts at the first colon: "host:443" gives "host", but "[::1]:5" gives "[", which
  // is_usable_server_name turns down. Such an endpoint needs a requested name.
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_usable_server_name(std::string_view name) {
  const std::string text(name);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return true;
  }
  std::string_view dns = name;
  if (!dns.empty() && dns.back() == '.') dns.remove_suffix(1);
  if (dns.empty() || dns.size() > 253) return false;
  size_t start = 0;
  // The "<=" lets an empty label at the very end be seen: "a.." loses one dot above, and the label
  // after the remaining dot is empty, so the name is refused.
  while (start <= dns.size()) {
    size_t dot = dns.find('.', start);
    if (dot == std::string_view::npos) dot = dns.size();
    const std::string_view label = dns.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = dot + 1;
  }
  return true;
}

Result<std::unique_ptr<Session>> connect_channel(const std::string& endpoint,
                                                 const std::string& token,
                                                 const std::string& tls_server_name_request,
                                                 bool tls) {
  if (!tls && starts_with(endpoint, "https://")) return Err("HTTPS 端点必须启用 TLS");
  auto uri = normalize_endpoint(endpoint, tls);
  if (!uri) return std::move(uri).take_error();

  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Gives this channel its own connection, not one shared with other channels in the process to
  // the same target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  // The connection stays up for as long as the session lasts, busy or not.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  args.SetInt("grpc.enable_http_proxy", 0);
  // Identity only: nothing is compressed and no compression is offered.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (tls) {
    const std::string name = tls_server_name(tls_server_name_request, endpoint);
    if (!is_usable_server_name(name)) return Err("transport error");
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = trusted_roots();
    credentials = ::grpc::SslCredentials(options);
    // The certificate is checked against this name and not against the host in the target, which
    // may be a bare address.
    args.SetSslTargetNameOverride(name);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  auto channel = ::grpc::CreateCustomChannel(uri->target, credentials, args);
  if (!channel || !wait_connected(*channel)) return Err("transport error");

  TokenInterceptor interceptor = TokenInterceptor::console(token);
  ZubServiceClient client(channel, interceptor);
  // The session keeps the endpoint as the caller wrote it, not the normalised URI.
  return std::make_unique<Session>(interceptor, std::move(client), endpoint);
}

}  // namespace zub::grpc

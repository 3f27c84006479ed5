// Stamps every call of a session with the console's identity and the session
// token. Copies share one token, so a sign-in through any copy changes the
// token of every call that starts afterwards.
#pragma once

#include <grpcpp/client_context.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::grpc {

inline constexpr std::string_view kClientVersion = "1.13.99";
inline constexpr std::string_view kFacade = "web";
inline constexpr std::string_view kClientId = "zub-console";

class TokenInterceptor {
 public:
  // Facade "web", client id "zub-console", a new shared token.
  static TokenInterceptor console(std::string token);

  // Adds x-zub-token (when the token is not empty), x-zub-facade,
  // x-zub-client-id and x-zub-client-version to `context`. Fails with the
  // message of an INTERNAL status, before anything is sent, when a value is
  // not printable ASCII (gRPC would abort the process on such a value).
  Status call(::grpc::ClientContext& context) const;

  std::string token() const;
  void set_token(std::string token) const;

  const std::string& facade() const { return facade_; }
  const std::string& client_id() const { return client_id_; }

 private:
  struct SharedToken {
    std::mutex mutex;
    std::string value;
  };
  TokenInterceptor(std::shared_ptr<SharedToken> token, std::string facade, std::string client_id)
      : token_(std::move(token)), facade_(std::move(facade)), client_id_(std::move(client_id)) {}

  std::shared_ptr<SharedToken> token_;
  std::string facade_;
  std::string client_id_;

  friend class TokenInterceptorTestAccess;
};

// True when every byte is 0x20..0x7E: the only bytes gRPC accepts in a text
// metadata value.
bool is_metadata_value(std::string_view value);

}  // namespace zub::grpc

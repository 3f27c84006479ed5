/*
 * Stamps the console's identity and the session token into the metadata of a call's context. The
 * token lives behind one mutex in a block that copies share, so stamping, reading and replacing it
 * take turns.
 */
#include "console/grpc/token_interceptor.h"

namespace zub::grpc {

TokenInterceptor TokenInterceptor::console(std::string token) {
  auto shared = std::make_shared<SharedToken>();
  shared->value = std::move(token);
  return TokenInterceptor(std::move(shared), std::string(kFacade), std::string(kClientId));
}

bool is_metadata_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

Status TokenInterceptor::call(::grpc::ClientContext& context) const {
  // Held to the end, so the token that was checked is the one added even when set_token runs
  // meanwhile.
  std::lock_guard lock(token_->mutex);
  const auto refuse = [](const char* message) { return Err(message); };
  if (!token_->value.empty()) {
    if (!is_metadata_value(token_->value)) return refuse("invalid token metadata");
  }
  // The checks come before the first AddMetadata, so a refused call leaves the context as it was.
  if (!is_metadata_value(facade_)) return refuse("invalid facade metadata");
  if (!is_metadata_value(client_id_)) return refuse("invalid client-id metadata");
  if (!token_->value.empty()) context.AddMetadata("x-zub-token", token_->value);
  context.AddMetadata("x-zub-facade", facade_);
  context.AddMetadata("x-zub-client-id", client_id_);
  context.AddMetadata("x-zub-client-version", std::string(kClientVersion));
  return {};
}

std::string TokenInterceptor::token() const {
  std::lock_guard lock(token_->mutex);
  return token_->value;
}

void TokenInterceptor::set_token(std::string token) const {
  std::lock_guard lock(token_->mutex);
  token_->value = std::move(token);
}

}  // namespace zub::grpc

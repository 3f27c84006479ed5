/*
 * Binds the calls of one connection to the state that lives with it: the token, the keep-alive
 * stream and the tunnel. Plain calls go through to the free functions of operations.cpp, while
 * sign-in and shutdown use the client directly with a time limit. A successful sign-in stores the
 * new control token in the interceptor.
 */
#include "console/grpc/session.h"

#include "console/grpc/operations.h"

namespace zub::grpc {

namespace v1 = service::v1;

Session::Session(TokenInterceptor interceptor, ZubServiceClient client, std::string endpoint)
    : interceptor_(std::move(interceptor)),
      client_(std::move(client)),
      endpoint_(std::move(endpoint)) {}

// The keep-alive is aborted first, so its stream does not end through the loss of the tunnel.
Session::~Session() {
  stop_keep_alive();
  end_tunnel();
}

// The qualifier is needed: inside the class, a plain ping would find this member instead of the
// free function.
Result<PingInfo> Session::ping() const { return grpc::ping(client_); }

Result<InvokeResult> Session::invoke(const std::string& method, const std::string& project_root,
                                     const std::string& workspace_plane,
                                     const std::string& payload_json) const {
  const ZubServiceClient copy = client_;
  return grpc::invoke(copy, method, project_root, workspace_plane, payload_json, 0);
}

Result<AuthResult> Session::authenticate(const std::string& email, const std::string& password,
                                         const std::string& totp, bool remember_device,
                                         bool retain_password, CallStatus* failure) {
  v1::AuthenticateRequest request;
  request.set_password(password);
  request.set_totp(totp);
  request.set_remember_device(remember_device);
  request.set_email(email);
  request.set_retain_password(retain_password);
  auto answer = client_.authenticate(request, call_time_limit_, failure);
  if (!answer) return std::move(answer).take_error();
  // Both conditions are needed; an unlocked answer with an empty token leaves the present token in
  // place.
  if (answer->unlocked() && !answer->control_token().empty()) {
    interceptor_.set_token(answer->control_token());
  }
  // A refused sign-in is still a successful call: the caller must read unlocked, need_2fa and
  // error from the value.
  return auth_result(*answer);
}

Status Session::shutdown(const std::string& reason) {
  v1::ShutdownRequest request;
  request.set_reason(reason);
  auto answer = client_.shutdown(request, call_time_limit_);
  if (!answer) return std::move(answer).take_error();
  if (!answer->accepted()) return Err("服务端拒绝了停止请求");
  return {};
}

void Session::start_keep_alive() {
  if (keep_alive_) return;
  // The interval is handed over here, so set_keep_alive_interval() has to be called before.
  keep_alive_ = std::make_unique<KeepAlive>(client_, keep_alive_interval_);
}

void Session::stop_keep_alive() {
  if (keep_alive_) keep_alive_->abort();
}

}  // namespace zub::grpc

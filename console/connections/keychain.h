// Passwords of saved connections in the user's keyring (Secret Service
// through libsecret): one item per connection, attributes service
// "dev.zub.console" and account = the connection's id exactly. The console
// touches no other items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::connections {

inline constexpr std::string_view kKeychainService = "dev.zub.console";

// The keychain item of one connection, opened without being read.
class CredentialEntry {
 public:
  explicit CredentialEntry(std::string account) : account_(std::move(account)) {}

  const std::string& account() const { return account_; }

  // The secret byte for byte, or none when there is no such item (never for
  // an account the keyring cannot hold). The error is the keyring's own text.
  zub::Result<std::optional<std::string>> read() const;
  // Creates the item or replaces its secret, byte for byte. An account that
  // holds a NUL or is not UTF-8 is refused before anything is stored.
  // Fails with "保存密码到系统凭据库失败: {}".
  zub::Status set_password(const std::string& password) const;
  // Removes the item; a missing item (so any account the keyring cannot
  // hold) is success.
  // Fails with "从系统凭据库删除密码失败: {}".
  zub::Status remove() const;

 private:
  std::string account_;
};

// Opens the item of `id` (reaching the keyring service, reading nothing).
// Fails with "打开系统凭据库失败: {}".
zub::Result<CredentialEntry> credential_entry(const std::string& id);

// The page's load_saved_password: the secret, or "" when there is none.
// Writes one auth-log line saying whether a secret was found (never the
// secret). Fails with "打开系统凭据库失败: {}" or "读取系统凭据库失败: {}".
zub::Result<std::string> load_saved_password(const std::string& id);

}  // namespace zub::connections

/*
 * Stores, reads and deletes one password per connection id through libsecret's blocking calls.
 * credential_entry first checks that the secret service can be reached and then hands out an entry
 * that holds just the id, so each later operation talks to the keyring by itself. The operations
 * share one schema and the same service and account attributes, which together select the item.
 * load_saved_password puts opening and reading together and logs the outcome of the read without
 * the secret.
 */
#include "console/connections/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>

#include "console/auth_log.h"

namespace zub::connections {

namespace {

SecretSchema make_schema() {
  // Zeroing the struct also ends the attribute list: libsecret stops at the first entry whose name
  // is null.
  SecretSchema schema{};
  schema.name = "dev.zub.console.Password";
  // Items are matched by their attributes alone, so one stored under another schema name is found
  // too if service and account agree.
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = make_schema();
  return &kSchema;
}

// Takes the error's message and frees it.
std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return message;
}

const std::string& service() {
  static const std::string kService(kKeychainService);
  return kService;
}

// Keyring attributes are NUL-terminated UTF-8 texts: an account that holds a
// NUL would name the item of the id before it, and one that is not UTF-8
// cannot travel at all. No such item can exist either.
bool is_storable_account(const std::string& account) {
  // The variant with an explicit length returns false for an embedded NUL as well, so one call
  // covers both conditions. An empty account passes.
  return g_utf8_validate_len(account.data(), account.size(), nullptr);
}

constexpr std::string_view kUnstorableAccount =
    "the account holds a NUL character or is not UTF-8, which the keyring cannot store";

// Owns a secret value; values carry their length, so NULs travel too.
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

}  // namespace

zub::Result<CredentialEntry> credential_entry(const std::string& id) {
  GError* error = nullptr;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (handle == nullptr) return zub::Err("打开系统凭据库失败: " + take_message(error));
  // The handle served as a probe; its reference is given back at once.
  g_object_unref(handle);
  return CredentialEntry(id);
}

zub::Result<std::optional<std::string>> CredentialEntry::read() const {
  if (!is_storable_account(account_)) return std::optional<std::string>();
  GError* error = nullptr;
  SecretValuePtr secret(secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                           service().c_str(), "account",
                                                           account_.c_str(), nullptr));
  // A null secret means either a failure or no such item. Testing the error first keeps a keyring
  // failure from being reported as a missing password.
  if (error != nullptr) return zub::Err(take_message(error));
  if (secret == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret.get(), &length);
  // The bytes belong to the secret value, so they are copied with their length before it is
  // released on return.
  return std::optional<std::string>(std::string(bytes, length));
}

zub::Status CredentialEntry::set_password(const std::string& password) const {
  if (!is_storable_account(account_)) {
    return zub::Err("保存密码到系统凭据库失败: " + std::string(kUnstorableAccount));
  }
  GError* error = nullptr;
  const std::string label = std::string(kKeychainService) + " " + account_;
  const SecretValuePtr value(
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error, "service",
      service().c_str(), "account", account_.c_str(), nullptr);
  if (!stored || error != nullptr) {
    return zub::Err("保存密码到系统凭据库失败: " + take_message(error));
  }
  return {};
}

zub::Status CredentialEntry::remove() const {
  if (!is_storable_account(account_)) return {};
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "account",
                             account_.c_str(), nullptr);
  // The call's boolean result is left out on purpose of the check: it is also false when nothing
  // matched, which counts as success here.
  if (error != nullptr) return zub::Err("从系统凭据库删除密码失败: " + take_message(error));
  return {};
}

zub::Result<std::string> load_saved_password(const std::string& id) {
  auto entry = credential_entry(id);
  if (!entry) return std::move(entry).take_error();
  auto secret = entry->read();
  if (!secret) {
    std::string message = "读取系统凭据库失败: " + secret.error();
    console::auth_log("credential read id=" + console::auth_log_part(id) +
                      " failed: " + console::auth_log_part(message));
    return zub::Err(std::move(message));
  }
  if (!secret->has_value()) {
    console::auth_log("credential read id=" + console::auth_log_part(id) + " missing");
    return std::string();
  }
  // An item with an empty secret is logged as present=false and a missing item as "missing",
  // although the caller gets "" in both cases.
  console::auth_log("credential read id=" + console::auth_log_part(id) +
                    " present=" + ((*secret)->empty() ? "false" : "true"));
  return std::move(**secret);
}

}  // namespace zub::connections

#include "console/connections/keychain.h"

#include <libsecret/secret.h>

#include "console/auth_log.h"

namespace zub::connections {

namespace {

SecretSchema make_schema() {
  SecretSchema schema{};
  schema.name = "dev.zub.console.Password";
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

}  // namespace

zub::Result<CredentialEntry> credential_entry(const std::string& id) {
  GError* error = nullptr;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (handle == nullptr) return zub::Err("打开系统凭据库失败: " + take_message(error));
  g_object_unref(handle);
  return CredentialEntry(id);
}

zub::Result<std::optional<std::string>> CredentialEntry::read() const {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", service().c_str(),
                                  "account", account_.c_str(), nullptr);
  if (error != nullptr) return zub::Err(take_message(error));
  if (secret == nullptr) return std::optional<std::string>();
  std::string value(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(value));
}

zub::Status CredentialEntry::set_password(const std::string& password) const {
  GError* error = nullptr;
  const std::string label = std::string(kKeychainService) + " " + account_;
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &error,
      "service", service().c_str(), "account", account_.c_str(), nullptr);
  if (!stored || error != nullptr) {
    return zub::Err("保存密码到系统凭据库失败: " + take_message(error));
  }
  return {};
}

zub::Status CredentialEntry::remove() const {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "account",
                             account_.c_str(), nullptr);
  if (error != nullptr) return zub::Err("从系统凭据库删除密码失败: " + take_message(error));
  return {};
}

zub::Result<std::string> load_saved_password(const std::string& id) {
  auto entry = credential_entry(id);
  if (!entry) return std::move(entry).take_error();
  auto secret = entry->read();
  if (!secret) {
    std::string message = "读取系统凭据库失败: " + secret.error();
    console::auth_log("credential read id=" + id + " failed: " + message);
    return zub::Err(std::move(message));
  }
  if (!secret->has_value()) {
    console::auth_log("credential read id=" + id + " missing");
    return std::string();
  }
  console::auth_log("credential read id=" + id +
                    " present=" + ((*secret)->empty() ? "false" : "true"));
  return std::move(**secret);
}

}  // namespace zub::connections

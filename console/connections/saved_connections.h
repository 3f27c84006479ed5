// The user's saved connections and their file,
// <configuration directory>/zub-console/connections.json. Passwords are
// never part of a record: they live in the keychain under the record's id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

namespace zub::connections {

// The fixed loopback end of an "ssh" entry.
inline constexpr std::string_view kSshLocalHost = "127.0.0.1";
inline constexpr std::uint16_t kSshRemotePort = 47653;

struct SavedConnection {
  std::string id;
  std::string label;
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string ssh_host;
  std::string ssh_user;
  bool tls = false;
  std::string tls_server_name;
  std::string auth_email;
  bool password_saved = false;

  bool operator==(const SavedConnection&) const = default;
};

// A record from a parsed JSON value (an IPC argument): an object, or an
// array of seven to eleven field values.
zub::Result<SavedConnection> saved_connection_from_json(const nlohmann::json& value);

// All eleven keys in field order.
nlohmann::ordered_json to_json(const SavedConnection& connection);
nlohmann::ordered_json to_json(const std::vector<SavedConnection>& list);

// The file's text: one array, two spaces per level, no final newline; "[]"
// when empty.
std::string render_saved_connections(const std::vector<SavedConnection>& list);

// A whole file text read strictly (duplicate keys refused, errors with line
// and column). Not folded.
zub::Result<std::vector<SavedConnection>> parse_saved_connections(std::string_view text);

// An "ssh" entry (kind exactly "ssh") points at the local end of its port
// forward, with the user folded into the SSH destination. Other kinds are
// left as they are. Idempotent.
void fold_ssh(SavedConnection& connection);

// The path of connections.json; creates its folder (and parents) every time.
zub::Result<std::filesystem::path> data_file();

// The saved list, "ssh" entries folded; empty when there is no file. A file
// that cannot be read fails naming it, with the path as a JSON string:
//   读取设备连接文件 "<path>" 失败: <system's or reader's text>
//   解析设备连接文件 "<path>" 失败: <parser's text with line and column>
// (the page shows the path and the reason apart).
zub::Result<std::vector<SavedConnection>> read_saved_connections();

// Replaces the file whole (console::replace_file: a link to it stays, its
// mode is kept).
zub::Status write_saved_connections(const std::vector<SavedConnection>& list);

}  // namespace zub::connections

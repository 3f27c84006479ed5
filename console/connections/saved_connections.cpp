/*
 * Converts saved connections between structs and JSON, and loads and stores them as one file.
 * Reading goes from bytes through a UTF-8 check and the strict record reader to positional values,
 * which become structs and are then folded if they are "ssh" entries. Writing renders the list it
 * is given without folding it. Both directions get the path from data_file, which also makes sure
 * the folder exists.
 */
#include "console/connections/saved_connections.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "console/app_dirs.h"
#include "console/file_ops.h"
#include "console/helpers.h"
#include "console/strict_json/records.h"
#include "console/utf8.h"

namespace zub::connections {

using strict_json::FieldSpec;
using strict_json::FieldType;
using strict_json::RecordShape;
using strict_json::RecordValues;

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The order is a contract: from_values reads by index, and records in array form are matched by
// position. The seven required fields come first, so an array may leave out only trailing optional
// ones. A new field belongs at the end, with a matching line in from_values and to_json.
constexpr std::array<FieldSpec, 11> kFields = {{
    {"id", FieldType::kText, true},
    {"label", FieldType::kText, true},
    {"kind", FieldType::kText, true},
    {"host", FieldType::kText, true},
    {"port", FieldType::kPort, true},
    {"ssh_host", FieldType::kText, true},
    {"ssh_user", FieldType::kText, true},
    {"tls", FieldType::kFlag, false},
    {"tls_server_name", FieldType::kText, false},
    {"auth_email", FieldType::kText, false},
    {"password_saved", FieldType::kFlag, false},
}};

constexpr RecordShape kShape{"SavedConnection", kFields};

// An optional field that was not given arrives as null and becomes an empty string.
std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

SavedConnection from_values(const RecordValues& v) {
  SavedConnection c;
  c.id = text_or_empty(v[0]);
  c.label = text_or_empty(v[1]);
  c.kind = text_or_empty(v[2]);
  c.host = text_or_empty(v[3]);
  // The port is required and was checked to be at most 65535, so the value is present and the cast
  // cannot truncate it.
  c.port = static_cast<std::uint16_t>(v[4].get<std::uint64_t>());
  c.ssh_host = text_or_empty(v[5]);
  c.ssh_user = text_or_empty(v[6]);
  // The type test comes first because calling get<bool> on the null of an absent field would
  // throw.
  c.tls = v[7].is_boolean() && v[7].get<bool>();
  c.tls_server_name = text_or_empty(v[8]);
  c.auth_email = text_or_empty(v[9]);
  c.password_saved = v[10].is_boolean() && v[10].get<bool>();
  return c;
}

// A failure to read the file, naming it: the path as a JSON string, so the
// page can take it apart from the reason whatever the path holds.
std::string unreadable_file_text(std::string_view verb, const std::filesystem::path& path,
                                 std::string_view why) {
  // Non-ASCII characters are kept as they are, and bytes that are not valid UTF-8 are replaced,
  // since dump would otherwise throw on such a path.
  const std::string quoted =
      json(path.string()).dump(-1, ' ', false, json::error_handler_t::replace);
  return std::string(verb) + "设备连接文件 " + quoted + " 失败: " + std::string(why);
}

}  // namespace

zub::Result<SavedConnection> saved_connection_from_json(const json& value) {
  auto values = strict_json::read_record(value, kShape, "");
  if (!values) return std::move(values).take_error();
  return from_values(*values);
}

ordered_json to_json(const SavedConnection& c) {
  // The ordered type keeps insertion order, where plain json would sort the keys. The names must
  // match kFields for a written file to read back.
  ordered_json out = ordered_json::object();
  out["id"] = c.id;
  out["label"] = c.label;
  out["kind"] = c.kind;
  out["host"] = c.host;
  out["port"] = c.port;
  out["ssh_host"] = c.ssh_host;
  out["ssh_user"] = c.ssh_user;
  out["tls"] = c.tls;
  out["tls_server_name"] = c.tls_server_name;
  out["auth_email"] = c.auth_email;
  out["password_saved"] = c.password_saved;
  return out;
}

ordered_json to_json(const std::vector<SavedConnection>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

std::string render_saved_connections(const std::vector<SavedConnection>& list) {
  return to_json(list).dump(2);
}

zub::Result<std::vector<SavedConnection>> parse_saved_connections(std::string_view text) {
  auto records = strict_json::read_record_list_text(text, kShape);
  if (!records) return std::move(records).take_error();
  std::vector<SavedConnection> list;
  list.reserve(records->size());
  for (const auto& values : *records) list.push_back(from_values(values));
  return list;
}

void fold_ssh(SavedConnection& c) {
  if (c.kind != "ssh") return;
  // The destination is built before the user is cleared, because it takes both. Any host and port
  // stored in the entry are overwritten with the fixed local end.
  c.ssh_host = console::ssh_destination(c.ssh_user, c.ssh_host);
  c.ssh_user.clear();
  c.host = std::string(kSshLocalHost);
  c.port = kSshRemotePort;
}

zub::Result<std::filesystem::path> data_file() {
  const std::filesystem::path folder = console::user_config_dir() / "zub-console";
  std::error_code ec;
  // An existing folder is not an error here, so repeated calls are harmless.
  std::filesystem::create_directories(folder, ec);
  if (ec) return zub::Err(console::os_error_text(ec.value()));
  return folder / "connections.json";
}

zub::Result<std::vector<SavedConnection>> read_saved_connections() {
  auto path = data_file();
  if (!path) return std::move(path).take_error();
  struct stat info {};
  // Without a file yet, the list is empty and not an error.
  if (::stat(path->c_str(), &info) != 0) return std::vector<SavedConnection>{};
  auto bytes = console::read_file_bytes(*path);
  if (!bytes) return zub::Err(unreadable_file_text("读取", *path, bytes.error()));
  // Checked before parsing, so bad encoding is reported as a failure to read and carries no line
  // or column.
  if (!console::is_valid_utf8(*bytes)) {
    return zub::Err(unreadable_file_text("读取", *path, "stream did not contain valid UTF-8"));
  }
  auto list = parse_saved_connections(*bytes);
  if (!list) return zub::Err(unreadable_file_text("解析", *path, list.error()));
  // Folding changes only the list in memory. The file keeps its old form until the list is next
  // written.
  for (auto& c : *list) fold_ssh(c);
  return list;
}

zub::Status write_saved_connections(const std::vector<SavedConnection>& list) {
  auto path = data_file();
  if (!path) return std::move(path).take_error();
  return console::replace_file(*path, render_saved_connections(list));
}

}  // namespace zub::connections

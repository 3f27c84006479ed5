/*
 * Keeps three places in step for the page: the saved-connection file, the keychain and the local
 * server's list of managed devices. Saving and deleting work through them in the order the code
 * shows and stop at the first error, without undoing the steps already done. The file is read and
 * rewritten under connections_file_mutex, which is released before a local server is contacted.
 * Discovery merges the server's devices into a copy of the saved list, while probing and
 * provisioning pass the server's own answer to the page.
 */
#include "console/commands/connection_commands.h"

#include "console/connections/device_requests.h"
#include "console/connections/keychain.h"
#include "console/connections/local_server_manager.h"
#include "console/grpc/operations.h"
#include "console/helpers.h"
#include "console/random_id.h"

namespace zub::commands {

namespace conn = zub::connections;
using conn::SavedConnection;
using nlohmann::ordered_json;

namespace {

// Marks the ids that discovery gives to devices with no matching saved connection. Saving replaces
// such an id, and deleting reads the alias from the text after the prefix.
constexpr std::string_view kManagedPrefix = "managed:";
constexpr std::string_view kNeedTarget = "请填写 SSH 主机";

// One request to the local server on a session of its own; the session is
// dropped when the call has answered.
zub::Result<grpc::InvokeResult> invoke_local(AppState& state, AppHandle& app,
                                             const std::string& method,
                                             const std::string& project_root,
                                             const std::string& payload) {
  // A failure can come in two layers: no session or a failed call gives an error Result, while an
  // answer from the server may carry its own error text. The second is left to the caller.
  auto session = conn::connect_local(app, state.local_server_mutex);
  if (!session) return std::move(session).take_error();
  return (*session)->invoke(method, project_root, std::string(conn::kGlobalPlane), payload);
}

// A failed call or an answer carrying an error both end the command.
zub::Status call_local(AppState& state, AppHandle& app, const std::string& method,
                       const nlohmann::json& payload) {
  auto answer = invoke_local(state, app, method, "", conn::payload_text(payload));
  if (!answer) return std::move(answer).take_error();
  if (!answer->error.empty()) return zub::Err(answer->error);
  return {};
}

// Empty means a blank target.
std::string trimmed_target(const std::string& target) {
  return std::string(console::trim_unicode(target));
}

}  // namespace

CommandResult list_connections(AppState&) {
  auto list = conn::read_saved_connections();
  if (!list) return std::move(list).take_error();
  return conn::to_json(*list);
}

CommandResult load_saved_password(const LoadSavedPasswordArgs& args, AppState&) {
  auto password = conn::load_saved_password(args.id);
  if (!password) return std::move(password).take_error();
  return ordered_json(*password);
}

CommandResult save_connection(const SaveConnectionArgs& args, AppState& state, AppHandle& app) {
  SavedConnection record = args.conn;
  conn::fold_ssh(record);
  // The id has to be final before the keychain entry is opened, since that entry is keyed by it. A
  // discovered row such as "managed:box" becomes a saved connection with an id of its own.
  if (record.id.empty() || record.id.starts_with(kManagedPrefix)) {
    record.id = console::random_uuid_v4();
  }
  auto entry = conn::credential_entry(record.id);
  if (!entry) return std::move(entry).take_error();
  // With password_saved set, a non-empty password is stored, and an absent or empty one leaves the
  // keychain as it is. With it unset the entry is removed, even if a password was sent.
  if (record.password_saved) {
    if (args.password && !args.password->empty()) {
      if (auto stored = entry->set_password(*args.password); !stored) {
        return std::move(stored).take_error();
      }
    }
  } else if (auto removed = entry->remove(); !removed) {
    return std::move(removed).take_error();
  }
  {
    // The lock spans reading, changing and writing. Otherwise two tasks could start from the same
    // list and the later write would drop the other's change.
    std::lock_guard<std::mutex> file(state.connections_file_mutex);
    auto list = conn::read_saved_connections();
    if (!list) return std::move(list).take_error();
    auto same = std::find_if(list->begin(), list->end(),
                             [&](const SavedConnection& c) { return c.id == record.id; });
    // Replacing in place keeps the connection's position in the list, and new ones go to the end.
    if (same != list->end()) {
      *same = record;
    } else {
      list->push_back(record);
    }
    if (auto written = conn::write_saved_connections(*list); !written) {
      return std::move(written).take_error();
    }
  }
  // Only ssh connections are devices to the local server. This runs after the file lock is
  // released, so a slow server does not block other commands that use the file. If registration
  // fails, the command reports an error although the record is already written.
  if (record.kind == "ssh") {
    const nlohmann::json payload = {
        {"Alias", std::string(console::trim_unicode(record.label))},
        {"ProvisionedVersion", ""},
        {"Tags", nullptr},
        {"Target", conn::target_object(console::trim_unicode(record.ssh_host))}};
    if (auto registered = call_local(state, app, "register_managed_device", payload); !registered) {
      return std::move(registered).take_error();
    }
  }
  // Returns the record as saved, which is how the page learns a newly generated id.
  return conn::to_json(record);
}

CommandResult delete_connection(const DeleteConnectionArgs& args, AppState& state, AppHandle& app) {
  // Stays empty when there is no managed device to remove, as for a saved connection of another
  // kind or an unknown id.
  std::optional<std::string> alias;
  {
    std::lock_guard<std::mutex> file(state.connections_file_mutex);
    auto list = conn::read_saved_connections();
    if (!list) return std::move(list).take_error();
    auto found = std::find_if(list->begin(), list->end(),
                              [&](const SavedConnection& c) { return c.id == args.id; });
    // The alias must be taken before the erase below, which invalidates found. A saved ssh
    // connection supplies its label. A discovered row is not in the file, so "managed:box" yields
    // "box".
    if (found != list->end()) {
      if (found->kind == "ssh") alias = found->label;
    } else if (args.id.starts_with(kManagedPrefix)) {
      alias = args.id.substr(kManagedPrefix.size());
    }
    // Removes every record with this id. If there is none, the list is still written back and the
    // keychain step still runs.
    std::erase_if(*list, [&](const SavedConnection& c) { return c.id == args.id; });
    if (auto written = conn::write_saved_connections(*list); !written) {
      return std::move(written).take_error();
    }
  }
  auto entry = conn::credential_entry(args.id);
  if (!entry) return std::move(entry).take_error();
  if (auto removed = entry->remove(); !removed) return std::move(removed).take_error();
  if (alias) {
    if (auto removed = call_local(state, app, "remove_managed_device", {{"Alias", *alias}});
        !removed) {
      return std::move(removed).take_error();
    }
  }
  return ordered_json(nullptr);
}

CommandResult discover_connections(AppState& state, AppHandle& app) {
  std::vector<SavedConnection> list;
  {
    // The list is moved out under the lock, and the merge then works on that private copy. Its
    // result goes to the page and is not written to the file.
    std::lock_guard<std::mutex> file(state.connections_file_mutex);
    auto saved = conn::read_saved_connections();
    if (!saved) return std::move(saved).take_error();
    list = std::move(*saved);
  }
  auto answer = invoke_local(state, app, "list_managed_devices", "", "{}");
  if (!answer) return std::move(answer).take_error();
  if (!answer->error.empty()) return zub::Err(answer->error);
  auto devices = conn::parse_managed_devices(answer->result_json);
  if (!devices) return zub::Err("解析受管设备清单失败: " + devices.error());
  for (const conn::ManagedDevice& device : *devices) {
    // Either the alias or the target is enough for a match, so a saved label "box" matches the
    // device "Box" even when the hosts differ. Rows added earlier in this loop are searched too,
    // so two devices with the same target end up as one row showing the later one.
    auto match = std::find_if(list.begin(), list.end(), [&](const SavedConnection& c) {
      return c.kind == "ssh" &&
             (console::equals_ignoring_ascii_case(c.label, device.alias) ||
              console::equals_ignoring_ascii_case(c.ssh_host, device.ssh_target));
    });
    if (match == list.end()) {
      SavedConnection added;
      added.id = std::string(kManagedPrefix) + conn::unicode_lower(device.alias);
      added.kind = "ssh";
      list.push_back(std::move(added));
      // push_back may reallocate and invalidate iterators, so match is taken afresh.
      match = std::prev(list.end());
    }
    // The server's values replace the saved ones for these fields. The id and the fields not set
    // here stay, so a matched connection keeps its link to its keychain entry.
    match->label = device.alias;
    match->ssh_host = device.ssh_target;
    match->ssh_user.clear();
    match->host = std::string(conn::kSshLocalHost);
    match->port = conn::kSshRemotePort;
  }
  return conn::to_json(list);
}

CommandResult probe_remote_host(const ProbeRemoteHostArgs& args, AppState& state, AppHandle& app) {
  const std::string target = trimmed_target(args.ssh_target);
  // A blank target is refused before a session to the local server is opened.
  if (target.empty()) return zub::Err(std::string(kNeedTarget));
  auto answer = invoke_local(state, app, "probe_remote_host", conn::device_project_root(target),
                             conn::payload_text(conn::target_object(target)));
  if (!answer) return std::move(answer).take_error();
  // Unlike call_local, this does not turn an error inside the answer into a failed command. The
  // page receives the whole answer.
  return grpc::to_json(*answer);
}

CommandResult provision_remote_host(const ProvisionRemoteHostArgs& args, AppState& state,
                                    AppHandle& app) {
  const std::string target = trimmed_target(args.ssh_target);
  if (target.empty()) return zub::Err(std::string(kNeedTarget));
  // Held in a local variable until the operation has ended, because the client used below comes
  // from this session.
  auto session = conn::connect_local(app, state.local_server_mutex);
  if (!session) return std::move(session).take_error();
  const std::string root = conn::device_project_root(target);
  const std::string operation = "provision_remote_host";
  // Alias and target are trimmed, while confirm is passed on exactly as given.
  const nlohmann::json payload =
      conn::provision_payload(console::trim_unicode(args.alias), args.confirm, target);
  // Events reach the page while the operation is still running, tagged with the caller's action
  // key. The callback captures locals by reference, so it must not be called after this function
  // returns.
  auto result = grpc::run_operation(
      (*session)->client(), operation, root, std::string(conn::kGlobalPlane),
      conn::payload_text(payload), [&](nlohmann::json event) {
        console::emit_action_event(app, args.action_key, root, operation, std::move(event));
      });
  if (!result) return std::move(result).take_error();
  return grpc::to_json(*result);
}

}  // namespace zub::commands

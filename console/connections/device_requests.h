// What the console's requests to the local server about SSH devices share:
// the target object, a device's project root, the payloads, and the two
// records the console reads from the answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

namespace zub::connections {

inline constexpr std::string_view kGlobalPlane = "global";

// {"Alias": destination, "Host": "", "Port": 0, "User": ""}.
nlohmann::json target_object(std::string_view destination);

// "device:" and the destination with the full Unicode lower-case mapping.
std::string device_project_root(std::string_view destination);

// Full Unicode lower-case mapping of UTF-8 text (ICU, root locale).
std::string unicode_lower(std::string_view text);

// A payload as the local server expects it: compact, every object's keys in
// byte order.
std::string payload_text(const nlohmann::json& payload);

// The provisioning payload: Alias, Confirm, Confirmed (false), Target and
// Version ("v" and the console version).
nlohmann::json provision_payload(std::string_view alias, std::string_view confirm,
                                 std::string_view destination);

struct ManagedDevice {
  std::string alias;
  std::string ssh_target;
};

struct ConnectProbe {
  bool zub_installed = false;
  std::string zub_version;
  bool listen_ready = false;
};

// The answer of list_managed_devices: one array of {Alias, SSHTarget}.
zub::Result<std::vector<ManagedDevice>> parse_managed_devices(std::string_view text);
// The three keys of a probe answer that the console itself reads.
zub::Result<ConnectProbe> parse_connect_probe(std::string_view text);

}  // namespace zub::connections

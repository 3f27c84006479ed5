// How the console describes itself to the update sidecar (client profile and
// runtime description) and opens the sidecar client with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/event_sink.h"
#include "console/result.h"
#include "quorix/client/updater.h"

namespace zub::console_update {

namespace pb = quorix::updater::v1;

// The sidecar program among the resources.
std::filesystem::path sidecar_path(const std::filesystem::path& resource_dir);

// "1.13.99" → 1,013,099: trimmed, leading "v"s dropped, a "-" or "+" suffix
// cut, then exactly three numbers of at most 999. Fails with
// "无效 Console 版本 {:?}" quoting the text as received.
zub::Result<int64_t> version_code(std::string_view version);

// <application data directory>/updater; nothing is created. Fails with
// "定位 Console 数据目录失败: {}".
zub::Result<std::filesystem::path> updater_data_dir(console::AppHandle& app);

// The Error's message unless it is blank, else "更新引擎返回未知错误".
std::string error_message(const pb::Error& error);

// Standard base64 with required padding and no stray bits in the last symbol.
zub::Result<std::string> decode_base64(std::string_view text);

// The two descriptions every request carries.
struct ClientDescription {
  pb::ClientProfile profile;
  pb::Runtime runtime;
  std::string channel;
  std::vector<std::string> channels;
};

// Builds both descriptions from the configuration, the channel preference,
// the shell's directories and the running program's path, failing with the
// first step's text (see texts.h).
zub::Result<ClientDescription> describe_client(console::AppHandle& app, std::string_view version);

// The opened client with the effective channel and the configured channels.
struct OpenedUpdater {
  quorix::client::Updater updater;
  std::string channel;
  std::vector<std::string> channels;
};

// describe_client, then opening the sidecar client (its capabilities probe).
zub::Result<OpenedUpdater> updater(console::AppHandle& app, std::string_view version);

}  // namespace zub::console_update

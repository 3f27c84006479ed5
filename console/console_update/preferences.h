// The user's update channel, kept in <config dir>/zub-console/preferences.json,
// and the two commands that show and change it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/result.h"

namespace zub::console_update {

struct PreferencesFile {
  std::string update_channel;  // "updateChannel", empty when absent
};

// What both channel commands answer: {"updateChannel":…,"allowedChannels":[…]}.
struct ConsoleUpdatePrefs {
  std::string update_channel;
  std::vector<std::string> allowed_channels;
  nlohmann::ordered_json to_json() const;
};

// Creates <config dir>/zub-console (with missing parents) and returns the
// file's path; fails with "创建 Console 数据目录失败: {}".
zub::Result<std::filesystem::path> preferences_path();

// The stored preference; defaults when there is no file. A path that exists
// but cannot be read as a file (a folder, say) fails with
// "读取更新偏好失败: {}"; a file that does not parse with "解析更新偏好失败: {}".
zub::Result<PreferencesFile> read_preferences_file();

// The saved channel, trimmed, when it is one of the configured channels;
// else the configuration's default channel.
zub::Result<std::string> effective_channel();

zub::Result<ConsoleUpdatePrefs> get_console_update_prefs();

// Stores the trimmed `channel` when it is a configured channel. The file is
// replaced whole (console::replace_file: a link to it stays, its mode is
// kept); other keys in it keep their place and value.
zub::Result<ConsoleUpdatePrefs> set_console_update_channel(const std::string& channel);

}  // namespace zub::console_update

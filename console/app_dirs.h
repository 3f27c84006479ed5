// Where this platform keeps the console's program resources and per-user
// data. The application handle answers with these unless a test points it
// elsewhere.
#pragma once

#include <filesystem>
#include <string_view>

#include "console/result.h"

namespace zub::console {

// The application's identifier, also the name of its data directory.
inline constexpr std::string_view kBundleIdentifier = "com.vennor.zub.console";

// The path of the running program.
zub::Result<std::filesystem::path> executable_path();

// The directory that holds the console's resources: on this platform the
// bundle directory, which is the running program's directory.
zub::Result<std::filesystem::path> default_resource_dir();

// $XDG_DATA_HOME, else $HOME/.local/share, joined with the identifier.
zub::Result<std::filesystem::path> default_app_data_dir();

// The per-user configuration directory: $XDG_CONFIG_HOME, else
// $HOME/.config, else the working directory ".".
std::filesystem::path user_config_dir();

}  // namespace zub::console

// Starting the local Zub server and finding a running one through the
// metadata file that it writes, <Zub home>/run/server.json.
#pragma once

#include <filesystem>
#include <string>

#include "console/result.h"

namespace zub::grpc {

struct LocalMetadata {
  std::string endpoint;
  std::string token;  // empty when absent or not a text
};

// The Zub home as the local server sees it: ZUB_HOME when set and valid
// UTF-8, else ".zub" in the home directory, else the relative ".zub".
std::filesystem::path local_zub_home();

// Starts <Zub home>/bin/zub-server when it is a regular file, else
// "zub-server" from the search path, with no arguments, every standard
// stream on the null device, default SIGPIPE handling and no blocked
// signals. The server outlives the console; its exit is
// still collected so that it never lingers as a zombie.
// Fails with "拉起 {} 失败: {}".
Status spawn_local_server();

// Reads run/server.json. Fails with "读取 {} 失败: {}",
// "解析 server.json 失败: {}" or "server.json 缺少 endpoint".
Result<LocalMetadata> read_local_metadata();

}  // namespace zub::grpc

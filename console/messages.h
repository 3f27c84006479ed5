// The console's own texts for the shared helpers and the command layer, kept
// in one place.
#pragma once

#include <string>
#include <string_view>

namespace zub::console::messages {

inline constexpr std::string_view kNotConnected = "尚未连接";
inline constexpr std::string_view kRemoteNeedsTls = "远程直连必须启用 TLS；也可以改用 SSH 隧道";

// "无法比较版本：Console {} / zub-server {}"
std::string version_compare_failed(std::string_view console, std::string_view server);
// "Zub Console {} 低于目标服务 {}，拒绝连接。请先更新 Console"
std::string console_older_than_server(std::string_view console, std::string_view server);

// Command-layer errors for page calls the console cannot run.
std::string unknown_command(std::string_view command);
std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view expected);
// An argument whose value its reader refused, with the reader's reason.
std::string rejected_argument(std::string_view command, std::string_view key,
                              std::string_view reason);
// Answer of a command whose feature is not part of this build yet.
std::string not_available(std::string_view command);

}  // namespace zub::console::messages

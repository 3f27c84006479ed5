/*
 * Builds the console's message texts by joining fixed pieces and the caller's values in display
 * order. Values go in unchanged, with no trimming or quoting.
 */
#include "console/messages.h"

namespace zub::console::messages {

namespace {
// The views are read only during the call and the result owns its text, so callers may pass
// short-lived strings.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

std::string version_compare_failed(std::string_view console, std::string_view server) {
  return cat({"无法比较版本：Console ", console, " / zub-server ", server});
}

std::string console_older_than_server(std::string_view console, std::string_view server) {
  return cat({"Zub Console ", console, " 低于目标服务 ", server, "，拒绝连接。请先更新 Console"});
}

std::string unknown_command(std::string_view command) { return cat({"未知命令 ", command}); }

std::string missing_argument(std::string_view command, std::string_view key) {
  return cat({"命令 ", command, " 缺少参数 ", key});
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view expected) {
  // The text before expected means "should be", so expected must name the wanted kind of value; a
  // full reason belongs in rejected_argument.
  return cat({"命令 ", command, " 的参数 ", key, " 无效：应为", expected});
}

std::string rejected_argument(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return cat({"命令 ", command, " 的参数 ", key, " 无效：", reason});
}

std::string not_available(std::string_view command) {
  return cat({"此版本尚未提供该功能（", command, "）"});
}

}  // namespace zub::console::messages

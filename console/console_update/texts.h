// The update module's own texts, shown to the user as they are. "{}" in the
// comments is where the value goes.
#pragma once

#include <string>
#include <string_view>

namespace zub::console_update::texts {

// Debug-style quoting: double quotes around the text, a backslash before a
// quote or backslash, escapes for control characters.
std::string debug_quoted(std::string_view text);

inline std::string config_parse_failed(std::string_view why) {  // 解析内置更新配置失败: {}
  return "解析内置更新配置失败: " + std::string(why);
}
inline std::string config_dir_failed(std::string_view why) {  // 创建 Console 数据目录失败: {}
  return "创建 Console 数据目录失败: " + std::string(why);
}
inline std::string prefs_read_failed(std::string_view why) {
  return "读取更新偏好失败: " + std::string(why);
}
inline std::string prefs_parse_failed(std::string_view why) {
  return "解析更新偏好失败: " + std::string(why);
}
inline std::string prefs_serialize_failed(std::string_view why) {
  return "序列化更新偏好失败: " + std::string(why);
}
inline std::string prefs_write_failed(std::string_view why) {
  return "写入更新偏好失败: " + std::string(why);
}
// 无效更新渠道 "{}"（允许: {}）
std::string invalid_channel(std::string_view channel, std::string_view allowed);

inline std::string public_key_invalid(std::string_view why) {
  return "解析更新公钥失败: " + std::string(why);
}
inline std::string resources_failed(std::string_view why) {
  return "定位 Console resources 失败: " + std::string(why);
}
inline std::string sidecar_missing(std::string_view path) {  // note the full-width colon
  return "Console 更新组件不存在：" + std::string(path);
}
inline std::string data_dir_failed(std::string_view why) {
  return "定位 Console 数据目录失败: " + std::string(why);
}
inline std::string executable_failed(std::string_view why) {
  return "定位 Console 可执行文件失败: " + std::string(why);
}
inline std::string invalid_version(std::string_view version) {
  return "无效 Console 版本 " + debug_quoted(version);
}
inline constexpr const char* kUnknownEngineError = "更新引擎返回未知错误";

inline std::string check_serialize_failed(std::string_view why) {
  return "序列化更新检查结果失败: " + std::string(why);
}
inline std::string check_parse_failed(std::string_view why) {
  return "解析更新检查结果失败: " + std::string(why);
}
inline std::string status_serialize_failed(std::string_view why) {
  return "序列化更新状态失败: " + std::string(why);
}
inline std::string up_to_date(std::string_view version) {
  return "当前已是最新版本 " + std::string(version);
}
inline constexpr const char* kDownloadFailed = "下载 Console 更新失败";
inline constexpr const char* kApplyFailed = "应用 Console 更新失败";
inline constexpr const char* kNoPackage = "更新包不可用";
inline std::string package_missing(std::string_view path) {  // note the full-width colon
  return "下载完成但更新包不存在：" + std::string(path);
}
inline std::string installer_failed(std::string_view why) {
  return "打开安装包失败: " + std::string(why);
}

}  // namespace zub::console_update::texts

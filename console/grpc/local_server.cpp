/*
 * Finds the Zub home, starts a server from it and reads the endpoint and token that a running
 * server left there. Starting and finding are separate steps: a successful spawn_local_server()
 * says only that the process was created, and a caller has to repeat read_local_metadata() until
 * the file appears. Both build their paths on local_zub_home(), so they agree on the place as long
 * as the environment stays the same.
 */
#include "console/grpc/local_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/file_ops.h"
#include "console/grpc/status_text.h"
#include "console/grpc/utf8.h"
#include "console/strict_json/document.h"

extern char** environ;

namespace zub::grpc {
namespace {}  // namespace

std::filesystem::path local_zub_home() {
  // A value that lossy conversion would change is not valid UTF-8 and is passed over as if it were
  // unset. HOME is treated differently below: its invalid bytes are replaced and the result is
  // used.
  if (const char* home = std::getenv("ZUB_HOME"); home != nullptr && lossy_utf8(home) == home) {
    return std::filesystem::path(home);
  }
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr) user_home = pw->pw_dir;
  }
  if (user_home != nullptr) return std::filesystem::path(lossy_utf8(user_home)) / ".zub";
  return ".zub";
}

Status spawn_local_server() {
  const std::filesystem::path installed = local_zub_home() / "bin" / "zub-server";
  std::error_code ec;
  // With the error code given, a missing or unreadable path yields false instead of an exception,
  // and the search path is used.
  const bool use_installed = std::filesystem::is_regular_file(installed, ec);
  const std::string program = use_installed ? installed.string() : std::string("zub-server");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The server starts as any program would: the console's ignored SIGPIPE and
  // whatever the calling thread blocks are not handed down to it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // The two sets above take effect only through these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int error = use_installed
                        ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ)
                        : posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number instead of setting errno.
  if (error != 0) return Err("拉起 " + program + " 失败: " + console::os_error_text(error));
  // The server is meant to keep running after the console; only its exit
  // status is collected here, whenever that comes.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<LocalMetadata> read_local_metadata() {
  const std::filesystem::path path = local_zub_home() / "run" / "server.json";
  const std::string shown = quote_escaped(path.string());
  auto read = console::read_file_bytes(path);
  if (!read) return Err("读取 " + shown + " 失败: " + read.error());
  const std::string& text = *read;
  // Checked before parsing, so that broken text is reported as a failure to read and not as bad
  // JSON.
  if (lossy_utf8(text) != text) {
    return Err("读取 " + shown + " 失败: stream did not contain valid UTF-8");
  }
  // Read as a record: a key given twice leaves it open which endpoint the
  // server meant.
  strict_json::ParseError error;
  auto parsed = strict_json::Document::parse(text, {.record_depth = 0}, &error);
  if (!parsed.ok()) return Err("解析 server.json 失败: " + error.parser_text);
  const nlohmann::json& doc = parsed->value();
  if (!doc.is_object() || !doc.contains("endpoint") || !doc["endpoint"].is_string()) {
    return Err("server.json 缺少 endpoint");
  }
  LocalMetadata meta;
  meta.endpoint = doc["endpoint"].get<std::string>();
  // A token that is missing or not a string is no failure; the endpoint alone is required.
  if (doc.contains("token") && doc["token"].is_string()) {
    meta.token = doc["token"].get<std::string>();
  }
  return meta;
}

}  // namespace zub::grpc

/*
 * Brings the local runtime into line with the console and returns a session to a server of the
 * same version. connect_local drives the flow under the caller's lock: it fills the cache, tries
 * the server named by the metadata file, and reuses it only if server version, suite version and
 * manifest all agree. Otherwise it stops a server that answered, aligns the installed suite and
 * starts a new server. run/server.json is the link between the steps: it leads to the endpoint,
 * its disappearance signals a finished shutdown, and its pid is the fallback for ending a server.
 * Newer versions are refused before anything is replaced.
 */
#include "console/connections/local_server_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "console/connections/program_run.h"
#include "console/file_ops.h"
#include "console/grpc/channel.h"
#include "console/grpc/local_server.h"
#include "console/grpc/status_text.h"
#include "console/grpc/utf8.h"
#include "console/helpers.h"
#include "console/messages.h"
#include "console/runtime_bundle/runtime_bundle.h"
#include "console/strict_json/document.h"
#include "console/utf8.h"

namespace zub::connections {

namespace fs = std::filesystem;
using console::kConsoleVersion;
using grpc::Session;

namespace {

std::string console_version() { return std::string(kConsoleVersion); }

fs::path metadata_path() { return console::zub_home() / "run" / "server.json"; }

// Any stat failure counts as absent, not just a missing file.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void pause() { std::this_thread::sleep_for(kLocalWaitStep); }

// A session to the server that the metadata file names, or none.
std::unique_ptr<Session> open_recorded_server() {
  auto metadata = grpc::read_local_metadata();
  if (!metadata) return nullptr;
  // A session alone does not show that the server is usable or which version it has; both callers
  // ping it next.
  auto session = grpc::connect_channel(metadata->endpoint, metadata->token, "", false);
  if (!session) return nullptr;
  return std::move(*session);
}

// Compares by version order, not by text, so "v1.13.99" equals "1.13.99". A version that cannot be
// compared counts as different, which leads to replacement and not to an error.
bool equal_versions(std::string_view other) {
  auto order = console::compare_versions(kConsoleVersion, other);
  return order && *order == std::strong_ordering::equal;
}

// Steps 5: asks the running server to stop, waits for its metadata file to
// go, and ends it by its pid when it did not stop by itself.
zub::Status replace_running_server(Session& session, const std::string& server_version) {
  const bool accepted = session
                            .shutdown("Console " + console_version() +
                                      " 将补齐或对齐本机运行时（当前服务 " + server_version + "）")
                            .ok();
  if (accepted) {
    // Waits up to 50 steps of 100 ms, about 5 seconds, and ends as soon as the file is gone.
    for (int poll = 0; poll < kLocalWaitAttempts && path_exists(metadata_path()); ++poll) {
      pause();
    }
  }
  // A refused or failed shutdown call comes here without any waiting; an accepted one only if the
  // file outlived the polling.
  if (!accepted || path_exists(metadata_path())) return stop_legacy_local_server();
  return {};
}

// Step 6.1: refuses components newer than the console.
zub::Status refuse_newer_components() {
  // Programs that gave no usable version are not in this list, so a partly installed suite can
  // still be completed as long as none of its readable parts is newer.
  for (const auto& [name, version] : installed_component_versions()) {
    auto order = console::compare_versions(kConsoleVersion, version);
    if (!order) return std::move(order).take_error();
    if (*order == std::strong_ordering::less) {
      return zub::Err("Zub Console " + console_version() + " 低于本机组件 " + name + " " + version +
                      "，拒绝降级。请先更新 Console");
    }
  }
  return {};
}

// Step 7: installs the carried suite and checks what landed.
zub::Status install_suite(console::AppHandle& app) {
  const fs::path home = console::zub_home();
  if (auto installed = runtime_bundle::install(app, home, kConsoleVersion); !installed) {
    return installed;
  }
  // The result is checked in two ways, by the versions the programs print and then by the
  // manifest. The old CLI is removed last, so a failed install leaves it in place.
  const auto version = installed_suite_version();
  if (!version) return zub::Err("安装后无法读取 Zub 运行时版本");
  auto order = console::compare_versions(kConsoleVersion, *version);
  if (!order) return std::move(order).take_error();
  if (*order != std::strong_ordering::equal) {
    return zub::Err("Console 与运行时版本未对齐：Console " + console_version() + " / 运行时 " +
                    *version);
  }
  auto matches = runtime_bundle::installed_matches(app, home, kConsoleVersion);
  if (!matches) return std::move(matches).take_error();
  if (!*matches) return zub::Err("安装后 Zub 运行时套件与 Console 内置 manifest 不一致");
  return remove_legacy_zub_cli();
}

// Steps 6 and 7: true when the installed suite may be used as it is.
zub::Status align_installed_suite(console::AppHandle& app) {
  // This has to come before the suite version is read. With programs at 1.13.99, 1.14.0 and
  // 1.13.99 installed_suite_version returns none, which below means "install", and the newer
  // program would be overwritten.
  if (auto refused = refuse_newer_components(); !refused) return refused;
  const auto version = installed_suite_version();
  if (!version) return install_suite(app);
  auto order = console::compare_versions(kConsoleVersion, *version);
  if (!order) return std::move(order).take_error();
  if (*order == std::strong_ordering::less) {
    return zub::Err("Zub Console " + console_version() + " 低于本机运行时 " + *version +
                    "，拒绝降级。请先更新 Console");
  }
  if (*order == std::strong_ordering::greater) return install_suite(app);
  // Equal versions do not prove equal files: an altered program can still print the right version,
  // so the manifest decides whether to install again.
  auto matches = runtime_bundle::installed_matches(app, console::zub_home(), kConsoleVersion);
  if (!matches) return std::move(matches).take_error();
  if (!*matches) return install_suite(app);
  return remove_legacy_zub_cli();
}

// Steps 8 to 10: starts zub-server and checks the new server once.
zub::Result<std::unique_ptr<Session>> start_server() {
  if (auto spawned = grpc::spawn_local_server(); !spawned) return std::move(spawned).take_error();
  std::unique_ptr<Session> session;
  // Each round sleeps before it looks, as the new process needs time to write its metadata. After
  // 50 rounds, at least 5 seconds, the start counts as failed.
  for (int attempt = 0; attempt < kLocalWaitAttempts && !session; ++attempt) {
    pause();
    session = open_recorded_server();
  }
  if (!session) return zub::Err("本机 zub-server 未就绪");
  auto ping = session->ping();
  if (!ping) return std::move(ping).take_error();
  // The running server can answer another version than its program printed. On a mismatch it is
  // left running; the next connect_local finds it through the metadata file and replaces it.
  auto order = console::compare_versions(kConsoleVersion, ping->version);
  if (!order) return std::move(order).take_error();
  if (*order == std::strong_ordering::less) {
    return zub::Err(console::messages::console_older_than_server(kConsoleVersion, ping->version));
  }
  if (*order != std::strong_ordering::equal) {
    return zub::Err("本机运行时初始化后版本仍未对齐：Console " + console_version() + " / 服务 " +
                    ping->version);
  }
  return session;
}

// The pid of a metadata file: an unsigned integer written without sign,
// fraction or exponent, above 0.
std::optional<std::uint64_t> recorded_pid(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("pid");
  // JSON numbers are held by kind: 12 is unsigned, -5 is signed and 1.5 is a float, so this one
  // test rejects signs and fractions as well as strings.
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto pid = it->get<std::uint64_t>();
  // Zero must not get through: kill would take it as the caller's whole process group.
  if (pid == 0) return std::nullopt;
  return pid;
}

std::uint64_t system_pid_limit() {
  auto text = console::read_file_bytes("/proc/sys/kernel/pid_max");
  if (text) {
    try {
      return std::stoull(*text);
    } catch (const std::exception&) {
    }
  }
  // Used when the kernel's limit cannot be read or is not a number.
  return 4194304;
}

// True when `pid` may be signalled: in range, not ours, and running the
// installed zub-server (or the file that it was before a later install).
bool is_installed_server(std::uint64_t pid) {
  // The lower bound keeps out init, which is pid 1. The range is checked before the pid is used in
  // a /proc path.
  if (pid < 2 || pid > system_pid_limit() || pid == static_cast<std::uint64_t>(::getpid())) {
    return false;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // The link cannot be read when the process is gone or belongs to someone else; either way it is
  // not taken for our server.
  if (ec) return false;
  // The kernel reports the program's resolved path, so symlinks in the home path are resolved here
  // too; otherwise a home behind a symlink would not match.
  fs::path installed = fs::weakly_canonical(fs::absolute(suite_binary("zub-server"), ec), ec);
  if (ec) return false;
  const std::string running = exe.string();
  // Linux adds " (deleted)" to the link when the program's file was removed or replaced while it
  // ran, as an install does.
  return running == installed.string() || running == installed.string() + " (deleted)";
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path suite_binary(std::string_view name) {
  return console::zub_home() / "bin" / std::string(name);
}

std::vector<std::pair<std::string, std::string>> installed_component_versions() {
  std::vector<std::pair<std::string, std::string>> versions;
  for (std::string_view program : runtime_bundle::kSuitePrograms) {
    auto run = run_program({suite_binary(program).string(), "--version"}, true);
    // A program that cannot be run or exits with an error is skipped, so the list may be shorter
    // than the suite.
    if (!run || run->status != 0) continue;
    const std::string output = grpc::lossy_utf8(run->output);
    std::string_view rest = output;
    // Words split at Unicode white space.
    while (!rest.empty()) {
      rest = console::trim_unicode(rest);
      std::size_t end = 0;
      while (end < rest.size()) {
        // Decoding whole code points lets a multi-byte space end a word. The text was made valid
        // UTF-8 above.
        const auto [cp, len] = console::utf8_decode(rest, end);
        if (console::is_unicode_space(cp)) break;
        end += len;
      }
      const std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      // The first version word wins: "zub-server v1.13.99 build 7" gives "v1.13.99". The word is
      // empty when only white space was left.
      if (!word.empty() && console::parse_release_version(word)) {
        versions.emplace_back(std::string(program), std::string(word));
        break;
      }
    }
  }
  return versions;
}

std::optional<std::string> installed_suite_version() {
  const auto versions = installed_component_versions();
  if (versions.size() < runtime_bundle::kSuitePrograms.size()) return std::nullopt;
  const std::string& first = versions.front().second;
  for (const auto& [name, version] : versions) {
    auto order = console::compare_versions(first, version);
    if (!order || *order != std::strong_ordering::equal) return std::nullopt;
  }
  // The text is the first program's own word, with its "v" if it has one; the others only need to
  // compare equal.
  return first;
}

zub::Status remove_legacy_zub_cli() {
  return runtime_bundle::remove_legacy_zub(suite_binary("zub").parent_path());
}

zub::Status stop_legacy_local_server() {
  const fs::path path = metadata_path();
  const std::string shown = grpc::quote_escaped(path.string());
  auto text = console::read_file_bytes(path);
  if (!text) return zub::Err("读取 " + shown + " 失败: " + text.error());
  strict_json::ParseError error;
  auto doc = strict_json::Document::parse(*text, {.record_depth = 0}, &error);
  if (!doc.ok()) return zub::Err("解析 " + shown + " 失败: " + error.parser_text);
  const auto pid = recorded_pid(doc->value());
  if (!pid) return zub::Err("旧服务发现文件缺少有效 pid");
  // A pid that fails either test is not signalled. Its file is stale and is removed, so that the
  // wait for a new server cannot pick up the old endpoint.
  if (!is_installed_server(*pid) || !local_pid_running(*pid)) {
    remove_quietly(path);
    return {};
  }
  auto killed = run_program({"kill", std::to_string(*pid)}, false);
  if (!killed) return zub::Err("停止旧 zub-server 失败: " + killed.error());
  // kill also fails when the process ended between the check and the call; that counts as stopped.
  if (killed->status != 0 && local_pid_running(*pid)) {
    return zub::Err("停止旧 zub-server 失败（pid " + std::to_string(*pid) + "）");
  }
  // kill sends SIGTERM and returns without waiting, so the process may still be on its way out
  // when the file goes.
  remove_quietly(path);
  return {};
}

bool local_pid_running(std::uint64_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists and may be signalled.
  auto probe = run_program({"kill", "-0", std::to_string(pid)}, false);
  if (!probe || probe->status != 0) return false;
  // A zombie still answers the probe; it runs no more.
  auto stat = console::read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one that counts; the state letter is two places on. In "42 (a) b) Z" that ")" is at 8 and
  // the Z at 10.
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

zub::Result<std::unique_ptr<Session>> connect_local(console::AppHandle& app, std::mutex& serial) {
  std::lock_guard<std::mutex> hold(serial);
  const fs::path home = console::zub_home();
  if (auto cached = runtime_bundle::prewarm(app, home, kConsoleVersion); !cached) {
    return std::move(cached).take_error();
  }
  // With no record, or a server that does not answer the ping, nothing is stopped and the flow
  // goes on to the suite.
  if (std::unique_ptr<Session> running = open_recorded_server()) {
    if (auto ping = running->ping()) {
      // Runs before any stop or install, so a newer server keeps both its process and its
      // programs.
      if (auto refused = console::reject_newer_server(ping->version); !refused) {
        return std::move(refused).take_error();
      }
      // Each test runs only if the one before held: first the server's answer, then the versions
      // the programs print, then the manifest.
      bool reuse = equal_versions(ping->version);
      if (reuse) {
        const auto suite = installed_suite_version();
        reuse = suite && equal_versions(*suite);
      }
      if (reuse) {
        auto matches = runtime_bundle::installed_matches(app, home, kConsoleVersion);
        if (!matches) return std::move(matches).take_error();
        reuse = *matches;
      }
      if (reuse) {
        if (auto removed = remove_legacy_zub_cli(); !removed)
          return std::move(removed).take_error();
        return running;
      }
      if (auto replaced = replace_running_server(*running, ping->version); !replaced) {
        return std::move(replaced).take_error();
      }
    }
  }
  if (auto aligned = align_installed_suite(app); !aligned) return std::move(aligned).take_error();
  return start_server();
}

}  // namespace zub::connections

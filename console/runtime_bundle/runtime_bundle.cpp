/*
 * Copies a checked set of programs from the application's resources into a cache folder per
 * version and into the home's bin folder. bundle() finds the directory, reads the manifest and
 * checks the programs; component_files() turns the result into a copy list, and replace_suite()
 * places that list. The expected digests travel with the list, so a copy is checked again after it
 * is written. No state is kept between calls: install() and installed_matches() read and hash the
 * carried suite anew.
 */
#include "console/runtime_bundle/runtime_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console/file_ops.h"
#include "console/grpc/status_text.h"
#include "console/helpers.h"
#include "console/random_id.h"
#include "console/runtime_bundle/replace_suite_hooks.h"
#include "console/strict_json/document.h"
#include "console/strict_json/records.h"
#include "quorix/sha256/sha256.h"

namespace zub::runtime_bundle {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kHashChunk = 65536;

std::string quoted(const fs::path& path) { return zub::grpc::quote_escaped(path.string()); }

// Drops each v at the front, so "v1.13.99" and "1.13.99" name the same cache folder and expect the
// same manifest version.
std::string strip_leading_v(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(version);
}

// stat follows symbolic links, so a link to a regular file counts as a file. A failed stat gives
// false, whatever the cause.
bool is_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True for folders as well, so a folder that stands where a program should go is also moved to the
// backup.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Copies everything from `in` to `out`; 0 or the errno of the failed step.
int copy_stream(int in, int out) {
  char buffer[kHashChunk];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    // A signal came before any byte was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // write may take fewer bytes than asked. If it takes 4096 of 65536, the next call starts at
    // offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// Copies one file into the stage and checks the copy.
zub::Status stage_file(const SuiteFile& file, const fs::path& staged) {
  auto in = console::open_regular_file(file.source);
  if (!in) return zub::Err("读取 " + quoted(file.source) + " 失败: " + in.error());
  // O_NOFOLLOW makes the open fail when the staged name is a symbolic link. The mode given here is
  // narrowed by the umask and is replaced by the chmod below.
  const int out =
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    return zub::Err("创建 " + quoted(staged) + " 失败: " + console::os_error_text(errno));
  }
  const int copied = copy_stream(in->fd(), out);
  if (copied != 0) {
    ::close(out);
    return zub::Err("复制 " + file.source.string() + " 失败: " + console::os_error_text(copied));
  }
  // errno is taken before close, which could overwrite it.
  const int synced = ::fsync(out) == 0 ? 0 : errno;
  ::close(out);
  if (synced != 0) {
    return zub::Err("同步 " + quoted(staged) + " 失败: " + console::os_error_text(synced));
  }
  // The digest is computed from the copy, read back through its path, so it catches a source that
  // changed since bundle() as well as a faulty copy.
  if (auto verified = verify_file(staged, file.sha256); !verified) return verified;
  // Unlike the mode passed to open, chmod is not narrowed by the umask, so the programs get
  // exactly 0755 and the manifest 0644.
  const mode_t mode = file.name == kManifestName ? 0644 : 0755;
  if (::chmod(staged.c_str(), mode) != 0) {
    return zub::Err("设置 " + quoted(staged) + " 权限失败: " + console::os_error_text(errno));
  }
  return {};
}

int plain_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// Checks the types of the members that are present, then looks for absent ones. A manifest with
// both a wrong type and a missing member therefore reports the wrong type.
zub::Result<RuntimeManifest> parse_manifest(std::string_view text) {
  auto parsed = strict_json::Document::parse(text, {.record_depth = 0});
  if (!parsed) return std::move(parsed).take_error();
  const json& doc = parsed->value();
  // A missing member has no position of its own, so errors about the document as a whole share
  // this one.
  const std::string end = parsed->position_of("");
  if (!doc.is_object()) {
    return zub::Err(strict_json::invalid_type_message(doc, "struct RuntimeManifest") + end);
  }
  RuntimeManifest manifest;
  for (const auto& [key, target] :
       {std::pair{"version", &manifest.version}, {"os", &manifest.os}, {"arch", &manifest.arch}}) {
    const auto it = doc.find(key);
    // An absent member is passed over here and reported by the last loop.
    if (it == doc.end()) continue;
    if (!it->is_string()) {
      return zub::Err(strict_json::invalid_type_message(*it, "a string") +
                      parsed->position_of(std::string("/") + key));
    }
    *target = it->get<std::string>();
  }
  const auto files = doc.find("files");
  if (files != doc.end()) {
    if (!files->is_object()) {
      return zub::Err(strict_json::invalid_type_message(*files, "a map") +
                      parsed->position_of("/files"));
    }
    for (const auto& [name, digest] : files->items()) {
      if (!digest.is_string()) {
        return zub::Err(strict_json::invalid_type_message(digest, "a string") +
                        parsed->position_of("/files"));
      }
      manifest.files[name] = digest.get<std::string>();
    }
  }
  // The first absent name in this order is the one reported.
  for (const char* key : {"version", "os", "arch", "files"}) {
    if (!doc.contains(key)) return zub::Err(std::string("missing field `") + key + "`" + end);
  }
  return manifest;
}

zub::Result<ResourcePlatform> resource_platform(console::AppHandle& app) {
  auto directory = app.resource_dir();
  if (!directory) return zub::Err("定位 Console resources 失败: " + directory.error());
  return ResourcePlatform{*directory / "resources" / "runtime" / std::string(kPlatform),
                          std::string(kPlatform)};
}

// The identity is compared before any program is hashed, so a suite of another version is refused
// without reading its large files.
zub::Result<CarriedSuite> bundle(console::AppHandle& app, std::string_view version) {
  auto located = resource_platform(app);
  if (!located) return std::move(located).take_error();
  const fs::path manifest_path = located->directory / std::string(kManifestName);
  auto bytes = console::read_file_bytes(manifest_path);
  if (!bytes) {
    return zub::Err("读取内置运行时清单 " + quoted(manifest_path) + " 失败: " + bytes.error() +
                    "。源码开发请先在仓库根运行 `" + std::string(kPrepareCommand) +
                    "`；release 安装包可能已损坏");
  }
  auto manifest = parse_manifest(*bytes);
  if (!manifest) {
    return zub::Err("解析内置运行时清单 " + quoted(manifest_path) + " 失败: " + manifest.error());
  }
  // For version "1.13.99" or "v1.13.99" the manifest must say "v1.13.99". Its own text is not
  // stripped, so a plain "1.13.99" there is refused.
  const std::string expected = "v" + strip_leading_v(version);
  // These two names spell out kPlatform, which chose the directory; a change of platform has to
  // touch both places.
  if (manifest->version != expected || manifest->os != "darwin" || manifest->arch != "amd64") {
    return zub::Err("内置运行时身份不匹配：期望 " + expected + " darwin/amd64，实际 " +
                    manifest->version + " " + manifest->os + "/" + manifest->arch);
  }
  for (std::string_view program : kSuitePrograms) {
    const auto entry = manifest->files.find(std::string(program));
    if (entry == manifest->files.end()) {
      return zub::Err("内置运行时清单缺少 " + std::string(program));
    }
    // Only the suite's programs are looked up and hashed; further entries in the manifest's files
    // are ignored.
    if (auto ok = verify_file(located->directory / std::string(program), entry->second); !ok) {
      return std::move(ok).take_error();
    }
  }
  return CarriedSuite{located->directory, std::move(*manifest), located->platform};
}

// The order follows kSuitePrograms, and so does the order in which files are staged and swapped
// in. A suite returned by bundle() has a digest for each program.
std::vector<SuiteFile> component_files(const CarriedSuite& suite) {
  std::vector<SuiteFile> files;
  for (std::string_view program : kSuitePrograms) {
    const std::string name(program);
    const auto entry = suite.manifest.files.find(name);
    files.push_back({name, suite.directory / name,
                     entry == suite.manifest.files.end() ? std::string() : entry->second});
  }
  return files;
}

zub::Result<std::string> sha256_file(const fs::path& path) {
  auto file = console::open_regular_file(path);
  if (!file) return zub::Err("读取 " + quoted(path) + " 失败: " + file.error());
  quorix::sha256::Stream digest;
  // One buffer is reused for each piece, so memory use does not grow with the file's size.
  std::string buffer(kHashChunk, '\0');
  while (true) {
    const ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zub::Err("读取 " + quoted(path) + " 失败: " + console::os_error_text(errno));
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return digest.Hex();
}

zub::Status verify_file(const fs::path& path, std::string_view expected) {
  auto actual = sha256_file(path);
  if (!actual) return std::move(actual).take_error();
  if (*actual != expected) {
    return zub::Err("内置运行时校验失败：" + path.string() + " sha256 期望 " +
                    std::string(expected) + "，实际 " + *actual);
  }
  return {};
}

zub::Status replace_suite(const std::vector<SuiteFile>& files, const fs::path& target) {
  return replace_suite_with(files, target, plain_rename);
}

// Works in three phases: stage the files, swap them in, clean up. No file of the target is touched
// until the whole list is staged and checked, so a bad source leaves them as they were. The swap
// goes file by file, so a reader may meanwhile see old and new programs side by side.
zub::Status replace_suite_with(const std::vector<SuiteFile>& files, const fs::path& target,
                               const RenameStep& rename) {
  const fs::path parent = target.parent_path();
  // A bare name such as "bin" has no parent path, so there is no place beside it for the stage.
  if (parent.empty()) return zub::Err("目标路径缺少父目录: " + target.string());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return zub::Err("创建 " + quoted(parent) + " 失败: " + console::os_error_text(ec.value()));

  // rename cannot cross file systems, hence both folders lie beside the target and not in a
  // temporary directory. The random id keeps two runs from sharing them.
  const std::string id = console::random_uuid_v4();
  const fs::path stage = parent / (".runtime-stage-" + id);
  const fs::path backup = parent / (".runtime-backup-" + id);
  // mkdir fails when the name exists, whereas create_directories would accept the folder and
  // whatever it holds.
  if (::mkdir(stage.c_str(), 0777) != 0) {
    return zub::Err("创建 " + quoted(stage) + " 失败: " + console::os_error_text(errno));
  }
  if (::mkdir(backup.c_str(), 0777) != 0) {
    // Saved first, because remove_all can change errno.
    const int error = errno;
    fs::remove_all(stage, ec);
    return zub::Err("创建 " + quoted(backup) + " 失败: " + console::os_error_text(error));
  }

  std::vector<std::string> backed_up;
  std::vector<std::string> activated;
  // The lambda lets any step leave with a return and still pass through the undo and the clean-up
  // below.
  zub::Status result = [&]() -> zub::Status {
    for (const SuiteFile& file : files) {
      if (auto staged = stage_file(file, stage / file.name); !staged) return staged;
    }
    // Made only after staging has succeeded, so a failed check does not leave a new, empty target
    // folder.
    fs::create_directories(target, ec);
    if (ec) {
      return zub::Err("创建运行时目录 " + quoted(target) +
                      " 失败: " + console::os_error_text(ec.value()));
    }
    for (const SuiteFile& file : files) {
      const fs::path destination = target / file.name;
      if (path_exists(destination)) {
        if (const int error = rename(destination, backup / file.name); error != 0) {
          return zub::Err("备份旧运行时 " + destination.string() +
                          " 失败: " + console::os_error_text(error));
        }
        // Recorded before the activation: if that fails, the old file is already gone from the
        // target and the undo has to know it.
        backed_up.push_back(file.name);
      }
      if (const int error = rename(stage / file.name, destination); error != 0) {
        return zub::Err("激活运行时 " + destination.string() +
                        " 失败: " + console::os_error_text(error));
      }
      activated.push_back(file.name);
    }
    return {};
  }();

  if (!result) {
    // Undoes the swap from the last file to the first. If the second of three activations fails
    // and all had old versions, activated holds one name and backed_up two: one unlink, then two
    // moves back. A file with no old version has no backup, so the unlink alone removes it.
    for (auto it = activated.rbegin(); it != activated.rend(); ++it) {
      ::unlink((target / *it).c_str());
    }
    for (auto it = backed_up.rbegin(); it != backed_up.rend(); ++it) {
      rename(backup / *it, target / *it);
    }
  }
  // Runs after success and failure alike. Its errors go to ec and are not reported, so the caller
  // gets the outcome of the swap itself.
  fs::remove_all(stage, ec);
  fs::remove_all(backup, ec);
  return result;
}

zub::Status remove_legacy_zub(const fs::path& directory) {
  const fs::path legacy = directory / "zub";
  // A missing file counts as done, and a folder of that name is left alone.
  if (!is_file(legacy)) return {};
  if (::unlink(legacy.c_str()) != 0) {
    return zub::Err("删除旧版 CLI " + legacy.string() + " 失败: " + console::os_error_text(errno));
  }
  return {};
}

zub::Status cache(console::AppHandle& app, const fs::path& home, std::string_view version) {
  auto suite = bundle(app, version);
  if (!suite) return std::move(suite).take_error();
  const fs::path directory = home / "runtime-cache" / strip_leading_v(version) / suite->platform;
  std::vector<SuiteFile> files = component_files(*suite);
  const fs::path manifest = suite->directory / std::string(kManifestName);
  // The suite holds no digest for the manifest, so it is taken from the carried file. The check
  // during staging then shows that the copy equals that file, nothing more.
  auto manifest_digest = sha256_file(manifest);
  if (!manifest_digest) return std::move(manifest_digest).take_error();
  files.push_back({std::string(kManifestName), manifest, *manifest_digest});
  if (auto placed = replace_suite(files, directory); !placed) return placed;
  // Reached only once the new programs are in place, so a failed placement leaves the old program
  // usable.
  return remove_legacy_zub(directory);
}

zub::Status prewarm(console::AppHandle& app, const fs::path& home, std::string_view version) {
  if (auto located = resource_platform(app); !located) return std::move(located).take_error();
  return cache(app, home, version);
}

// A failure in the cache step leaves bin untouched. cache() returns only a status, so the suite is
// loaded and checked again for the second placement. The list holds no manifest, so bin receives
// programs only.
zub::Status install(console::AppHandle& app, const fs::path& home, std::string_view version) {
  if (auto cached = cache(app, home, version); !cached) return cached;
  auto suite = bundle(app, version);
  if (!suite) return std::move(suite).take_error();
  if (auto placed = replace_suite(component_files(*suite), home / "bin"); !placed) return placed;
  return remove_legacy_zub(home / "bin");
}

zub::Result<bool> installed_matches(console::AppHandle& app, const fs::path& home,
                                    std::string_view version) {
  auto suite = bundle(app, version);
  if (!suite) return std::move(suite).take_error();
  for (std::string_view program : kSuitePrograms) {
    const std::string name(program);
    const auto entry = suite->manifest.files.find(name);
    if (entry == suite->manifest.files.end()) return false;
    const fs::path installed = home / "bin" / name;
    if (!is_file(installed)) return false;
    auto digest = sha256_file(installed);
    // A program that cannot be read counts as not matching, the same as a missing one, instead of
    // ending in an error.
    if (!digest || !console::equals_ignoring_ascii_case(*digest, entry->second)) return false;
  }
  return true;
}

}  // namespace zub::runtime_bundle

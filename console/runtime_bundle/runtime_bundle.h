// The runtime suite that the console carries (zub-server, zub-exec,
// zub-host-setup and runtime-manifest.json under
// <resources>/runtime/darwin-amd64): checking it against its manifest,
// keeping a copy per version in the Zub home's runtime cache, and installing
// its programs into <Zub home>/bin. Every placement stages the files beside
// the target, checks each copy's digest, and swaps them in with a backup
// that undoes a half-done swap.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "console/event_sink.h"
#include "console/result.h"

namespace zub::runtime_bundle {

inline constexpr std::string_view kPlatform = "darwin-amd64";
inline constexpr std::string_view kManifestName = "runtime-manifest.json";
// The suite's programs in suite order; each name is also its manifest key.
inline constexpr std::array<std::string_view, 3> kSuitePrograms = {"zub-server", "zub-exec",
                                                                   "zub-host-setup"};
// How a developer prepares the carried suite alone (named in an error).
inline constexpr std::string_view kPrepareCommand = "scripts/build runtime";

struct RuntimeManifest {
  std::string version;
  std::string os;
  std::string arch;
  std::map<std::string, std::string> files;  // file name -> SHA-256 (hex)
};

// Members version, os, arch and files (text to text) are required; others
// are ignored; a member given twice is refused.
zub::Result<RuntimeManifest> parse_manifest(std::string_view text);

struct CarriedSuite {
  std::filesystem::path directory;
  RuntimeManifest manifest;
  std::string platform;
};

struct SuiteFile {
  std::string name;
  std::filesystem::path source;
  std::string sha256;
};

struct ResourcePlatform {
  std::filesystem::path directory;
  std::string platform;
};

// <resource directory>/resources/runtime/darwin-amd64.
zub::Result<ResourcePlatform> resource_platform(console::AppHandle& app);

// The carried suite checked against its manifest, the console `version`
// (leading v's dropped, one expected in the manifest) and the platform.
zub::Result<CarriedSuite> bundle(console::AppHandle& app, std::string_view version);

// The three programs of a checked suite.
std::vector<SuiteFile> component_files(const CarriedSuite& suite);

// 64 lower-case hex digits, read in 64 KiB pieces. "读取 {} 失败: {}".
zub::Result<std::string> sha256_file(const std::filesystem::path& path);
// The digest must equal `expected` exactly.
zub::Status verify_file(const std::filesystem::path& path, std::string_view expected);

// Places `files` into `target` (see the header comment); files of the target
// that the list does not name are left alone.
zub::Status replace_suite(const std::vector<SuiteFile>& files, const std::filesystem::path& target);

// Deletes <directory>/zub when it is a file.
zub::Status remove_legacy_zub(const std::filesystem::path& directory);

// Copies the carried suite and its manifest to
// <home>/runtime-cache/<version>/darwin-amd64.
zub::Status cache(console::AppHandle& app, const std::filesystem::path& home,
                  std::string_view version);
// Locates the resources, then cache().
zub::Status prewarm(console::AppHandle& app, const std::filesystem::path& home,
                    std::string_view version);
// cache(), then the three programs into <home>/bin.
zub::Status install(console::AppHandle& app, const std::filesystem::path& home,
                    std::string_view version);
// True when <home>/bin holds exactly the carried programs (digests compared
// without regard to letter case). Only bundle()'s errors are reported.
zub::Result<bool> installed_matches(console::AppHandle& app, const std::filesystem::path& home,
                                    std::string_view version);

}  // namespace zub::runtime_bundle

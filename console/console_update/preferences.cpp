#include "console/console_update/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/app_dirs.h"
#include "console/console_update/config.h"
#include "console/console_update/texts.h"
#include "console/file_ops.h"
#include "console/helpers.h"
#include "console/strict_json/document.h"
#include "console/strict_json/object_reader.h"
#include "quorix/internal/errs/text.h"

namespace zub::console_update {

namespace fs = std::filesystem;

namespace {

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool is_configured(const QuorixConfig& config, std::string_view channel) {
  return std::find(config.channels.begin(), config.channels.end(), channel) !=
         config.channels.end();
}

// Writes `text` to a temporary file beside `path` and renames it over
// `path`, so readers see the old file or the new one, never half of one.
zub::Status replace_file(const fs::path& path, const std::string& text) {
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return zub::Err(os_text(errno));
  ::fchmod(fd, 0644);
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return zub::Err(os_text(err));
  }
  return {};
}

}  // namespace

nlohmann::ordered_json ConsoleUpdatePrefs::to_json() const {
  nlohmann::ordered_json out;
  out["updateChannel"] = update_channel;
  out["allowedChannels"] = allowed_channels;
  return out;
}

zub::Result<fs::path> preferences_path() {
  const fs::path dir = console::user_config_dir() / "zub-console";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return zub::Err(
        texts::config_dir_failed(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  return dir / "preferences.json";
}

zub::Result<PreferencesFile> read_preferences_file() {
  auto path = preferences_path();
  if (!path.ok()) return std::move(path).take_error();
  // Only a missing file (or a link to nothing) means no preference. Anything
  // else that cannot be read as a file (a folder, a pipe or device, a link
  // loop, an unreadable or oversized file) is an error, not a silent fall
  // back to the default channel.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return PreferencesFile{};
  auto bytes = console::read_file_bytes(*path);
  if (!bytes) return zub::Err(texts::prefs_read_failed(bytes.error()));
  const std::string& text = *bytes;
  if (!quorix::IsValidUtf8(text)) {
    return zub::Err(texts::prefs_read_failed("stream did not contain valid UTF-8"));
  }
  strict_json::ParseError error;
  auto doc = strict_json::Document::parse(text, {}, &error);
  if (!doc.ok()) return zub::Err(texts::prefs_parse_failed(error.parser_text));
  auto root = strict_json::ObjectReader::root(*doc);
  if (!root.ok()) return zub::Err(texts::prefs_parse_failed(root.error()));
  auto channel = root->field("updateChannel", /*optional=*/true);
  if (!channel.ok()) return zub::Err(texts::prefs_parse_failed(channel.error()));
  PreferencesFile prefs;
  if (*channel != nullptr) {
    if (!(*channel)->is_string()) {
      return zub::Err(texts::prefs_parse_failed(
          strict_json::type_error(**channel, "a string", "/updateChannel")));
    }
    prefs.update_channel = (*channel)->get<std::string>();
  }
  return prefs;
}

zub::Result<std::string> effective_channel() {
  auto config = quorix_config();
  if (!config.ok()) return std::move(config).take_error();
  auto prefs = read_preferences_file();
  if (!prefs.ok()) return std::move(prefs).take_error();
  const std::string_view saved = console::trim_unicode(prefs->update_channel);
  if (!saved.empty() && is_configured(*config, saved)) return std::string(saved);
  return config->default_channel;
}

zub::Result<ConsoleUpdatePrefs> get_console_update_prefs() {
  auto config = quorix_config();
  if (!config.ok()) return std::move(config).take_error();
  auto channel = effective_channel();
  if (!channel.ok()) return std::move(channel).take_error();
  return ConsoleUpdatePrefs{std::move(*channel), config->channels};
}

zub::Result<ConsoleUpdatePrefs> set_console_update_channel(const std::string& requested) {
  auto config = quorix_config();
  if (!config.ok()) return std::move(config).take_error();
  const std::string channel(console::trim_unicode(requested));
  if (channel.empty() || !is_configured(*config, channel)) {
    std::string allowed;
    for (const std::string& c : config->channels) allowed += (allowed.empty() ? "" : ", ") + c;
    return zub::Err(texts::invalid_channel(channel, allowed));
  }
  auto prefs = read_preferences_file();
  if (!prefs.ok()) return std::move(prefs).take_error();
  PreferencesFile updated{channel};  // other keys of the old file are not kept
  auto path = preferences_path();
  if (!path.ok()) return std::move(path).take_error();
  std::string text;
  try {
    text = "{\n  \"updateChannel\": " + nlohmann::json(updated.update_channel).dump() + "\n}\n";
  } catch (const std::exception& e) {
    return zub::Err(texts::prefs_serialize_failed(e.what()));
  }
  auto written = replace_file(*path, text);
  if (!written.ok()) return zub::Err(texts::prefs_write_failed(written.error()));
  return ConsoleUpdatePrefs{channel, config->channels};
}

}  // namespace zub::console_update

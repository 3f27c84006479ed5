#include "console/console_update/preferences.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "console/app_dirs.h"
#include "console/console_update/config.h"
#include "console/console_update/texts.h"
#include "console/file_ops.h"
#include "console/helpers.h"
#include "console/strict_json/document.h"
#include "console/strict_json/member_edit.h"
#include "console/strict_json/object_reader.h"
#include "quorix/internal/errs/text.h"

namespace zub::console_update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChannelKey = "updateChannel";

bool is_configured(const QuorixConfig& config, std::string_view channel) {
  return std::find(config.channels.begin(), config.channels.end(), channel) !=
         config.channels.end();
}

// The preferences file as it stands: its text (for a save that keeps what
// it does not know) and the preference read from it.
struct StoredPreferences {
  std::string text;
  bool has_other_keys = false;
  PreferencesFile prefs;
};

zub::Result<StoredPreferences> read_stored(const fs::path& path) {
  // Only a missing file (or a link to nothing) means no preference. Anything
  // else that cannot be read as a file (a folder, a pipe or device, a link
  // loop, an unreadable or oversized file) is an error, not a silent fall
  // back to the default channel.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return StoredPreferences{};
  auto bytes = console::read_file_bytes(path);
  if (!bytes) return zub::Err(texts::prefs_read_failed(bytes.error()));
  StoredPreferences stored{std::move(*bytes)};
  if (!quorix::IsValidUtf8(stored.text)) {
    return zub::Err(texts::prefs_read_failed("stream did not contain valid UTF-8"));
  }
  strict_json::ParseError error;
  auto doc = strict_json::Document::parse(stored.text, {}, &error);
  if (!doc.ok()) return zub::Err(texts::prefs_parse_failed(error.parser_text));
  auto root = strict_json::ObjectReader::root(*doc);
  if (!root.ok()) return zub::Err(texts::prefs_parse_failed(root.error()));
  auto channel = root->field(kChannelKey, /*optional=*/true);
  if (!channel.ok()) return zub::Err(texts::prefs_parse_failed(channel.error()));
  if (*channel != nullptr) {
    if (!(*channel)->is_string()) {
      return zub::Err(texts::prefs_parse_failed(
          strict_json::type_error(**channel, "a string", "/updateChannel")));
    }
    stored.prefs.update_channel = (*channel)->get<std::string>();
  }
  stored.has_other_keys = doc->value().size() > (*channel != nullptr ? 1u : 0u);
  return stored;
}

// The file's text with `channel` stored: the three lines of a file of the
// channel alone, or, when the file holds other keys, the same text with
// only the channel's value changed (or the channel added after the last
// key), so that whatever else is kept there stays as it was.
zub::Result<std::string> text_with_channel(const StoredPreferences& stored,
                                           const std::string& channel) {
  std::string value;
  try {
    value = nlohmann::json(channel).dump();
  } catch (const std::exception& e) {
    return zub::Err(texts::prefs_serialize_failed(e.what()));
  }
  if (!stored.has_other_keys) return "{\n  \"updateChannel\": " + value + "\n}\n";
  auto text = strict_json::with_member(stored.text, kChannelKey, value);
  if (!text) return zub::Err(texts::prefs_serialize_failed(text.error()));
  return text;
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
  auto stored = read_stored(*path);
  if (!stored.ok()) return std::move(stored).take_error();
  return std::move(stored->prefs);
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
  auto path = preferences_path();
  if (!path.ok()) return std::move(path).take_error();
  auto stored = read_stored(*path);
  if (!stored.ok()) return std::move(stored).take_error();
  auto text = text_with_channel(*stored, channel);
  if (!text.ok()) return std::move(text).take_error();
  auto written = console::replace_file(*path, *text);
  if (!written.ok()) return zub::Err(texts::prefs_write_failed(written.error()));
  return ConsoleUpdatePrefs{channel, config->channels};
}

}  // namespace zub::console_update

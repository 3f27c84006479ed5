/*
 * Gathers what the update sidecar must know about this console and opens the sidecar client with
 * it. updater() calls describe_client(), which combines the configuration, the effective channel,
 * the shell's directories and the program's own path into two protobuf messages, using the
 * converters here for keys, versions and paths. The first step that fails ends the work, and its
 * text becomes the result. Nothing is kept between calls, so a newly saved channel takes effect at
 * the next one.
 */
#include "console/console_update/profile.h"

#include <charconv>

#include "console/app_dirs.h"
#include "console/console_update/config.h"
#include "console/console_update/preferences.h"
#include "console/console_update/texts.h"
#include "console/helpers.h"
#include "quorix/internal/errs/text.h"

namespace zub::console_update {

namespace fs = std::filesystem;

namespace {

// Paths become text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) { return quorix::ValidUtf8(path.native()); }

// '=' gives -1 like any foreign character; decode_base64() then tells the two apart for its error
// text.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// sidecar relative to root when it lies under it, compared component by
// component.
std::optional<fs::path> relative_under(const fs::path& sidecar, const fs::path& root) {
  auto s = sidecar.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++s) {
    if (r->empty()) continue;  // a trailing separator
    // Comparing whole components keeps "/opt/app2/x" from counting as under "/opt/app", which a
    // plain string prefix would allow.
    if (s == sidecar.end() || *s != *r) return std::nullopt;
  }
  fs::path rest;
  for (; s != sidecar.end(); ++s) rest /= *s;
  return rest;
}

}  // namespace

// Only joins the names; describe_client() checks that the file is there.
fs::path sidecar_path(const fs::path& resource_dir) {
  return resource_dir / "resources" / "updater" / "darwin-amd64" / "quorix-updater";
}

// Collects six bits per symbol and emits a byte whenever eight are held. "QUI=" has the values 16,
// 20 and 8: twelve bits give 'A' and leave four, the next six give 'B' and leave two zero bits.
zub::Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return zub::Err("Invalid input length.");
  // At most two '=' count as padding. "Q===" therefore keeps one '=' among its symbols, and the
  // loop rejects it.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  const size_t symbols = text.size() - padding;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i >= symbols) continue;  // the padding itself
    const int v = base64_value(c);
    if (v < 0) {
      if (c == '=') return zub::Err("Invalid padding");
      return zub::Err("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                      ", offset " + std::to_string(i) + ".");
    }
    // Bytes already emitted are not masked off; they shift out of the top of the unsigned value,
    // and only the low `held` bits matter.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  if (padding > 0 && (symbols % 4) + padding != 4) return zub::Err("Invalid padding");
  // Leftover bits must be zero, so that a byte string has a single accepted spelling. In "QR=="
  // the R is 17, binary 010001, whose last four bits are not zero, while "QQ==" passes.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) {
    return zub::Err("Invalid last symbol " +
                    std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                    std::to_string(symbols - 1) + ".");
  }
  return out;
}

zub::Result<int64_t> version_code(std::string_view version) {
  std::string_view text = console::trim_unicode(version);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Cut before splitting, so the dot in "1.13.99-beta.1" does not start a fourth piece. Without a
  // suffix the search gives npos and the whole text stays.
  text = text.substr(0, text.find_first_of("-+"));
  int64_t parts[3];
  int count = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    int64_t value = 0;
    const bool digits =
        !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    // The count is tested before the store below, which keeps a fourth piece from being written
    // past parts[]. The digit test is needed because from_chars() would accept "12x" and stop at
    // the x.
    if (!digits || count == 3) return zub::Err(texts::invalid_version(version));
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A number too large for int64_t comes back as an error in ec. The limit of 999 keeps one part
    // from spilling into the next.
    if (ec != std::errc() || value > 999) return zub::Err(texts::invalid_version(version));
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return zub::Err(texts::invalid_version(version));
  // Three decimal digits per part make the codes sort like the versions: 1.13.99 gives 1000000 +
  // 13000 + 99 = 1013099, and the largest is 999999999.
  return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

zub::Result<fs::path> updater_data_dir(console::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return zub::Err(texts::data_dir_failed(dir.error()));
  return *dir / "updater";
}

// Trimming serves the blank test alone; a message with text in it is returned with its outer
// spaces.
std::string error_message(const pb::Error& error) {
  if (console::trim_unicode(error.message()).empty()) return texts::kUnknownEngineError;
  return error.message();
}

// The order of the steps decides which error is seen when several things are wrong: a malformed
// version, for one, is reported only after the keys, the sidecar and the directories have passed.
zub::Result<ClientDescription> describe_client(console::AppHandle& app, std::string_view version) {
  auto config = quorix_config();
  if (!config.ok()) return std::move(config).take_error();
  auto channel = effective_channel();
  if (!channel.ok()) return std::move(channel).take_error();

  ClientDescription out;
  out.channel = *channel;
  out.channels = config->channels;
  pb::ClientProfile& profile = out.profile;
  for (const PublicKeyConfig& key : config->public_keys) {
    auto bytes = decode_base64(key.public_key_base64);
    if (!bytes.ok()) return zub::Err(texts::public_key_invalid(bytes.error()));
    auto* trusted = profile.add_trusted_keys();
    trusted->set_key_id(key.key_id);
    trusted->set_public_key(std::move(*bytes));
  }
  // Calling mutable_recovery() marks the field as present, even if the configured message and
  // links are empty.
  auto* recovery = profile.mutable_recovery();
  recovery->set_message(config->recovery_message);
  for (const RecoveryLinkConfig& link : config->recovery_links) {
    auto* l = recovery->add_links();
    l->set_label(link.label);
    l->set_url(link.url);
  }

  auto resources = app.resource_dir();
  if (!resources.ok()) return zub::Err(texts::resources_failed(resources.error()));
  const fs::path sidecar = sidecar_path(*resources);
  std::error_code ec;
  // With the error_code overload a path that cannot be examined is reported as a missing sidecar
  // and does not throw.
  if (!fs::is_regular_file(sidecar, ec)) return zub::Err(texts::sidecar_missing(sidecar.string()));
  auto data_dir = updater_data_dir(app);
  if (!data_dir.ok()) return std::move(data_dir).take_error();
  auto executable = console::executable_path();
  if (!executable.ok()) return zub::Err(texts::executable_failed(executable.error()));
  const fs::path install_root =
      executable->has_parent_path() ? executable->parent_path() : fs::path(".");
  // When the sidecar lies outside the program's folder there is no relative path to give, so its
  // bare file name is sent; the full path goes into sidecar_path either way.
  const auto under = relative_under(sidecar, install_root);
  std::string sidecar_relpath = under ? path_text(*under) : path_text(sidecar.filename());
  std::replace(sidecar_relpath.begin(), sidecar_relpath.end(), '\\', '/');

  profile.set_product(config->product);
  for (const std::string& c : config->channels) profile.add_allowed_channels(c);
  for (const std::string& url : config->entry_urls) profile.add_entry_urls(url);

  auto code = version_code(version);
  if (!code.ok()) return std::move(code).take_error();

  pb::Runtime& runtime = out.runtime;
  runtime.set_channel(*channel);
  runtime.set_current_code(*code);
  // These values are fixed, as is the darwin-amd64 folder in sidecar_path(); support for another
  // platform has to change both together.
  auto& selectors = *runtime.mutable_client_selectors();
  selectors["os"] = "macos";
  selectors["arch"] = "amd64";
  selectors["component"] = "console";
  selectors["audience"] = "user";
  runtime.set_data_dir(path_text(*data_dir));
  auto* install = runtime.mutable_install();
  install->set_placement(pb::PLACEMENT_IN_PLACE);
  install->set_install_root(path_text(install_root));
  install->set_executable_relpath(path_text(executable->filename()));
  install->set_sidecar_relpath(sidecar_relpath);
  install->set_relaunch(true);
  runtime.set_sidecar_path(path_text(sidecar));
  return out;
}

zub::Result<OpenedUpdater> updater(console::AppHandle& app, std::string_view version) {
  auto description = describe_client(app, version);
  if (!description.ok()) return std::move(description).take_error();
  quorix::client::Opened opened =
      quorix::client::Updater::open(description->profile, description->runtime);
  // The updater is taken out of `opened` only past this check. The failure arrives as a protobuf
  // message, and error_message() supplies a text when its own is blank.
  if (!opened.ok()) return zub::Err(error_message(opened.error));
  return OpenedUpdater{std::move(*opened.updater), std::move(description->channel),
                       std::move(description->channels)};
}

}  // namespace zub::console_update

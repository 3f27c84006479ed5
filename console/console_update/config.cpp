/*
 * Produces a QuorixConfig from JSON text, taken from the embedded document or from the file the
 * test switch names. quorix_config passes the result of config_text to parse_quorix_config, which
 * parses strictly and lets read_config pick out the fields. The first syntax error or unusable
 * field ends the work, and both kinds of failure come out behind the same prefix.
 */
#include "console/console_update/config.h"

#include <cstdlib>

#include "console/console_update/texts.h"
#include "console/file_ops.h"
#include "console/helpers.h"
#include "console/strict_json/document.h"
#include "console/strict_json/object_reader.h"

namespace zub::console_update {

namespace {

// Test switch: only the window tests set both variables.
const char* test_config_file() {
  // getenv gives nullptr for an unset variable, so a missing name and a disabled switch both lead
  // config_text back to the embedded document.
  if (!console::test_automation()) return nullptr;
  return std::getenv("ZUB_TEST_UPDATE_CONFIG");
}

// The order of the reads decides which error is reported: with both "product" and "recovery"
// missing, only "product" is named. Each value is moved out only after its ok() check.
zub::Result<QuorixConfig> read_config(const strict_json::Document& doc) {
  QuorixConfig config;
  auto root = strict_json::ObjectReader::root(doc);
  if (!root.ok()) return std::move(root).take_error();
  auto product = root->text("product");
  if (!product.ok()) return std::move(product).take_error();
  config.product = std::move(*product);
  auto default_channel = root->text("defaultChannel");
  if (!default_channel.ok()) return std::move(default_channel).take_error();
  config.default_channel = std::move(*default_channel);
  auto channels = root->texts("channels");
  if (!channels.ok()) return std::move(channels).take_error();
  config.channels = std::move(*channels);

  auto signing = root->object("signing");
  if (!signing.ok()) return std::move(signing).take_error();
  auto keys = signing->objects("publicKeys");
  if (!keys.ok()) return std::move(keys).take_error();
  // An entry is added only once both of its fields have been read, and document order is kept.
  for (const auto& key : *keys) {
    auto id = key.text("keyId");
    if (!id.ok()) return std::move(id).take_error();
    auto value = key.text("publicKeyBase64");
    if (!value.ok()) return std::move(value).take_error();
    config.public_keys.push_back({std::move(*id), std::move(*value)});
  }

  auto directory = root->object("directory");
  if (!directory.ok()) return std::move(directory).take_error();
  auto entry_urls = directory->texts("entryUrls");
  if (!entry_urls.ok()) return std::move(entry_urls).take_error();
  config.entry_urls = std::move(*entry_urls);

  auto recovery = root->object("recovery");
  if (!recovery.ok()) return std::move(recovery).take_error();
  auto message = recovery->text("message");
  if (!message.ok()) return std::move(message).take_error();
  config.recovery_message = std::move(*message);
  auto links = recovery->objects("links");
  if (!links.ok()) return std::move(links).take_error();
  for (const auto& link : *links) {
    auto label = link.text("label");
    if (!label.ok()) return std::move(label).take_error();
    auto url = link.text("url");
    if (!url.ok()) return std::move(url).take_error();
    config.recovery_links.push_back({std::move(*label), std::move(*url)});
  }
  return config;
}

}  // namespace

// Returns an owning string because the contents of a test file have no other owner; the embedded
// text is copied to match.
std::string config_text() {
  const char* file = test_config_file();
  if (file == nullptr) return std::string(embedded_config_text());
  // An unreadable file reads as nothing, which then fails the parse.
  auto text = console::read_file_bytes(file);
  return text ? std::move(*text) : std::string();
}

// Syntax errors arrive through the error out-parameter, field errors through the reader's result,
// such as a missing `product`.
zub::Result<QuorixConfig> parse_quorix_config(std::string_view text) {
  strict_json::ParseError error;
  auto doc = strict_json::Document::parse(text, {}, &error);
  if (!doc.ok()) return zub::Err(texts::config_parse_failed(error.parser_text));
  auto config = read_config(*doc);
  if (!config.ok()) return zub::Err(texts::config_parse_failed(config.error()));
  return config;
}

// The temporary string from config_text lives until the full expression ends, so the view stays
// valid for the whole parse.
zub::Result<QuorixConfig> quorix_config() { return parse_quorix_config(config_text()); }

}  // namespace zub::console_update

/*
 * Builds the JSON that requests about SSH devices carry and turns the answers into plain structs.
 * The target object is nested in the provisioning payload, and payload_text is the step that makes
 * request text of a json value. The parsers hand their text to strict_json with one of the shapes
 * below, pass an error on as it is, and otherwise pick the values by position. No state is kept
 * between calls.
 */
#include "console/connections/device_requests.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "console/helpers.h"
#include "console/strict_json/records.h"

namespace zub::connections {

using strict_json::FieldSpec;
using strict_json::FieldType;
using strict_json::RecordShape;
using strict_json::RecordValues;

using nlohmann::json;

namespace {

// parse_managed_devices reads by index, so the order here is part of its contract: 0 is Alias, 1
// is SSHTarget.
constexpr std::array<FieldSpec, 2> kDeviceFields = {{
    {"Alias", FieldType::kText, true},
    {"SSHTarget", FieldType::kText, true},
}};
constexpr RecordShape kDeviceShape{"ManagedDevice", kDeviceFields};

constexpr std::array<FieldSpec, 3> kProbeFields = {{
    {"ZubInstalled", FieldType::kFlag, true},
    {"ZubVersion", FieldType::kText, true},
    {"ListenReady", FieldType::kFlag, true},
}};
constexpr RecordShape kProbeShape{"ConnectProbe", kProbeFields};

}  // namespace

json target_object(std::string_view destination) {
  return {{"Alias", std::string(destination)}, {"Host", ""}, {"Port", 0}, {"User", ""}};
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same for every user: under Turkish rules "I" would become
  // a dotless i, and one device would get two project roots.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string device_project_root(std::string_view destination) {
  return "device:" + unicode_lower(destination);
}

// Invalid UTF-8 inside a string comes out as U+FFFD; with the default error handler dump would
// throw instead.
std::string payload_text(const json& payload) {
  // nlohmann::json keeps object keys in a std::map: byte order.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

json provision_payload(std::string_view alias, std::string_view confirm,
                       std::string_view destination) {
  return {{"Alias", std::string(alias)},
          {"Confirm", std::string(confirm)},
          {"Confirmed", false},
          {"Target", target_object(destination)},
          {"Version", "v" + std::string(console::kConsoleVersion)}};
}

zub::Result<std::vector<ManagedDevice>> parse_managed_devices(std::string_view text) {
  auto records = strict_json::read_record_list_text(text, kDeviceShape);
  if (!records) return std::move(records).take_error();
  std::vector<ManagedDevice> devices;
  for (const auto& r : *records) {
    devices.push_back({r[0].get<std::string>(), r[1].get<std::string>()});
  }
  return devices;
}

zub::Result<ConnectProbe> parse_connect_probe(std::string_view text) {
  auto record = strict_json::read_record_text(text, kProbeShape);
  if (!record) return std::move(record).take_error();
  return ConnectProbe{(*record)[0].get<bool>(), (*record)[1].get<std::string>(),
                      (*record)[2].get<bool>()};
}

}  // namespace zub::connections

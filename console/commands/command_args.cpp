/*
 * Checks and converts the values of one call's JSON arguments, keeping the first failure in
 * error_. Once a failure is stored, every typed read returns a placeholder such as an empty string
 * or 0 without looking its key up. Callers therefore read all their keys first and finish with
 * bind, which hands back the stored error in place of the body.
 */
#include "console/commands/command_args.h"

#include <cmath>

#include "console/messages.h"

namespace zub::commands {

namespace msg = zub::console::messages;

namespace {
// Readers keep a pointer to this object, so it must outlive them; a local would leave args_
// dangling.
const nlohmann::json kNoArgs = nlohmann::json::object();
}

// Stores the address of args, not a copy, so the JSON must stay alive while keys are read.
ArgReader::ArgReader(std::string_view command, const nlohmann::json& args)
    : command_(command), args_(args.is_object() ? &args : &kNoArgs) {}

void ArgReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void ArgReader::reject(std::string_view key, std::string_view reason) {
  fail(msg::rejected_argument(command_, key, reason));
}

const nlohmann::json* ArgReader::require(std::string_view key) {
  if (error_) return nullptr;
  auto it = args_->find(key);
  if (it == args_->end() || it->is_null()) {
    fail(msg::missing_argument(command_, key));
    return nullptr;
  }
  return &*it;
}

std::string ArgReader::text(std::string_view key) {
  const nlohmann::json* v = require(key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    fail(msg::invalid_argument(command_, key, "文本"));
    return {};
  }
  return v->get<std::string>();
}

bool ArgReader::flag(std::string_view key) {
  const nlohmann::json* v = require(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    fail(msg::invalid_argument(command_, key, "布尔值"));
    return false;
  }
  return v->get<bool>();
}

std::uint16_t ArgReader::port(std::string_view key) {
  const nlohmann::json* v = require(key);
  if (v == nullptr) return 0;
  std::optional<std::uint16_t> port;
  if (v->is_number_unsigned()) {
    // Compared at 64 bits before narrowing; a cast first would turn 65537 into 1.
    if (v->get<std::uint64_t>() <= 65535)
      port = static_cast<std::uint16_t>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    // A JSON number built from a C++ int is signed even when positive, so 8080 can land here as
    // well as -1.
    const std::int64_t n = v->get<std::int64_t>();
    if (n >= 0 && n <= 65535) port = static_cast<std::uint16_t>(n);
  } else if (v->is_number_float()) {
    // A whole number written with a fraction or exponent ("8080.0", "8e3").
    const double d = v->get<double>();
    // The range test comes first because casting an out-of-range double is undefined; 8080.5 fails
    // since trunc gives 8080.
    if (d >= 0 && d <= 65535 && std::trunc(d) == d) port = static_cast<std::uint16_t>(d);
  }
  if (!port) {
    fail(msg::invalid_argument(command_, key, "0 到 65535 的整数"));
    return 0;
  }
  return *port;
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  if (error_) return std::nullopt;
  auto it = args_->find(key);
  if (it == args_->end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    fail(msg::invalid_argument(command_, key, "文本或 null"));
    return std::nullopt;
  }
  return it->get<std::string>();
}

nlohmann::json ArgReader::object(std::string_view key) {
  const nlohmann::json* v = require(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    fail(msg::invalid_argument(command_, key, "对象"));
    return nullptr;
  }
  return *v;
}

zub::Result<CommandBody> ArgReader::bind(CommandBody body) const {
  if (error_) return zub::Err(*error_);
  return body;
}

}  // namespace zub::commands

// Strict reading of a page call's argument object. Keys are read in the
// order of the command's row; the first missing, null or mistyped key stops
// the call with an error naming the command and the key, and the command's
// body never runs.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "console/result.h"

namespace zub::commands {

using CommandResult = zub::Result<nlohmann::ordered_json>;
// A command whose arguments have been read, ready to run.
using CommandBody = std::function<CommandResult()>;

class ArgReader {
 public:
  // `args` that is not a JSON object counts as an object without keys.
  ArgReader(std::string_view command, const nlohmann::json& args);

  std::string text(std::string_view key);
  bool flag(std::string_view key);
  // A JSON number that is a whole number from 0 to 65535.
  std::uint16_t port(std::string_view key);
  // A JSON string; null or an absent key mean none.
  std::optional<std::string> optional_text(std::string_view key);
  // A JSON object, handed on as it is.
  nlohmann::json object(std::string_view key);

  // A value read by `convert` (any JSON type but null); its error is the
  // reason the argument is refused.
  template <typename T>
  T converted(std::string_view key, zub::Result<T> (*convert)(const nlohmann::json&)) {
    const nlohmann::json* v = require(key);
    if (v == nullptr) return T{};
    zub::Result<T> value = convert(*v);
    if (!value) {
      reject(key, value.error());
      return T{};
    }
    return std::move(value).value();
  }

  // The body when every key read well, else the first argument error.
  zub::Result<CommandBody> bind(CommandBody body) const;
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The key's value when present and not null; records the error otherwise.
  const nlohmann::json* require(std::string_view key);
  void fail(std::string message);
  void reject(std::string_view key, std::string_view reason);

  std::string command_;
  const nlohmann::json* args_;
  std::optional<std::string> error_;
};

}  // namespace zub::commands

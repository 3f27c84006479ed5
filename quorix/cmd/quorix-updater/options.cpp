/*
 * Turns the argument list into an Options value by looking each name up in one table, which also
 * feeds the usage text. Parsing walks the arguments left to right, and when an option is given
 * twice the later value wins. The first bad argument ends the walk with a failed result, whose
 * options are all defaults.
 */
#include "options.h"

#include <string_view>

namespace quorix::updater::cli {
namespace {

enum class Kind { kSwitch, kText };

struct Spec {
  const char* name;
  Kind kind;
  const char* description;
};

// In name order, as the usage text lists them.
constexpr Spec kOptions[] = {
    {"capabilities", Kind::kSwitch, "print Capabilities event and exit"},
    {"data-dir", Kind::kText, "engine data directory (required with --worker)"},
    {"version", Kind::kSwitch, "print engine version"},
    {"worker", Kind::kText, "apply session id"},
};

bool ParseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The comma expression stores the value and then returns true, meaning "recognised"; the loop
    // for false spellings also returns true. Other text, such as "yes" or an empty value, returns
    // false and leaves `out` alone.
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

ParseResult Fail(std::string message) {
  ParseResult r;
  r.ok = false;
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string Usage() {
  std::string text = "Usage of quorix-updater:\n";
  for (const Spec& spec : kOptions) {
    text += "  -";
    text += spec.name;
    if (spec.kind == Kind::kText) text += " string";
    text += "\n    \t";
    text += spec.description;
    text += "\n";
  }
  return text;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size test comes first so that arg[0] and arg[1] exist; an empty argument or a lone "-"
    // ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits, so "--data-dir=/a=b" gives the value "/a=b". The value is cut out
    // before `name` is shortened.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return Fail("");
    const Spec* spec = nullptr;
    for (const Spec& s : kOptions) {
      if (name == s.name) spec = &s;
    }
    if (spec == nullptr) return Fail("flag provided but not defined: -" + std::string(name));
    // A switch other than version lands in capabilities, and a text option other than worker in
    // data_dir, so a new table entry also needs its own branch here.
    if (spec->kind == Kind::kSwitch) {
      bool on = true;
      if (has_value && !ParseBool(value, on)) {
        return Fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                    std::string(name) + ": parse error");
      }
      (name == "version" ? result.options.version : result.options.capabilities) = on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it stands, even with a leading dash: "--worker --version"
      // sets worker to "--version".
      value = args[++i];
    }
    (name == "worker" ? result.options.worker : result.options.data_dir) = std::string(value);
  }
  return result;
}

}  // namespace quorix::updater::cli

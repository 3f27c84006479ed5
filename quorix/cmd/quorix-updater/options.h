// The command line of quorix-updater. Options take one or two dashes; a text
// option takes "name=value" or the next argument; a switch is set by its
// presence or by "=true" / "=false". Parsing stops at the first argument that
// is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace quorix::updater::cli {

struct Options {
  bool capabilities = false;
  std::string worker;
  std::string data_dir;
  bool version = false;
};

struct ParseResult {
  Options options;
  bool ok = true;
  // The parser's one-line message; empty for a request for help.
  std::string message;
};

ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text: the program's name and the four options in name order.
std::string Usage();

}  // namespace quorix::updater::cli

// A shared library opened by the program itself when a request first needs
// it, rather than by the loader at program start. The sidecar runs as a short
// process several times per update check, and libraries that most requests
// never use (network, archives, Unicode tables) would otherwise add their
// loading time to every run.
#pragma once

#include <string>

#include "quorix/internal/errs/errs.h"

// The text a macro expands to. Some libraries carry their version in the
// names of their files and functions through macros (ICU's u_tolower stands
// for u_tolower_72), and those are the names to open and look up.
#define QUORIX_DYNLOAD_EXPANDED_TEXT(macro) QUORIX_DYNLOAD_TEXT_OF(macro)
#define QUORIX_DYNLOAD_TEXT_OF(text) #text

namespace quorix::dynload {

// One library, opened by its stable name and never closed (what is taken from
// it lives as long as the process), and the functions taken from it.
class Library {
 public:
  // Opens `soname`; `role` says what the library is for ("network library").
  Library(const char* role, const char* soname);

  // Stores the function `name` in `slot`. After the first failure nothing is
  // stored any more.
  template <typename Fn>
  Library& Bind(const char* name, Fn& slot) {
    if (void* symbol = Symbol(name)) slot = reinterpret_cast<Fn>(symbol);
    return *this;
  }

  // The first failure, opening or binding: "<role> <soname> unavailable: "
  // and the loader's reason. Success when every function was found.
  const Error& error() const { return error_; }

 private:
  void* Symbol(const char* name);
  void Fail(const char* reason);

  std::string named_;
  void* handle_ = nullptr;
  Error error_;
};

}  // namespace quorix::dynload

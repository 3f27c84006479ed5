#include "quorix/internal/dynload/library.h"

#include <dlfcn.h>

namespace quorix::dynload {

Library::Library(const char* role, const char* soname) : named_(std::string(role) + " " + soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) Fail("cannot be opened");
}

void* Library::Symbol(const char* name) {
  if (error_) return nullptr;
  ::dlerror();
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) Fail((std::string("no function ") + name).c_str());
  return symbol;
}

void Library::Fail(const char* reason) {
  // The loader's own words say what went wrong (missing file, not an object,
  // undefined symbol) and name the file; ours stand in when it has none.
  const char* loader = ::dlerror();
  error_ = Error::New(named_ + " unavailable: " + (loader != nullptr ? loader : reason));
}

}  // namespace quorix::dynload

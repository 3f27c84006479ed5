#include "quorix/sdk/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace quorix::sdk::internal {

namespace {

// Resolves `name` into `slot`; false (with `why` set) when it is missing.
template <typename Fn>
bool Bind(void* handle, const char* name, Fn& slot, std::string& why) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* text = ::dlerror();
    why = text != nullptr ? text : std::string("no ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

Result<const CurlLibrary*> Open() {
  const std::string prefix = std::string("network library ") + kCurlLibraryName + " unavailable: ";
  // Never closed: the shared transport and curl's global state live as long
  // as the process.
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return Error::New(prefix + (text != nullptr ? text : "cannot be opened"));
  }
  auto* lib = new CurlLibrary();
  std::string why;
  decltype(&::curl_global_init) global_init = nullptr;
  const bool bound = Bind(handle, "curl_global_init", global_init, why) &&
                     Bind(handle, "curl_easy_init", lib->easy_init, why) &&
                     Bind(handle, "curl_easy_setopt", lib->easy_setopt, why) &&
                     Bind(handle, "curl_easy_getinfo", lib->easy_getinfo, why) &&
                     Bind(handle, "curl_easy_strerror", lib->easy_strerror, why) &&
                     Bind(handle, "curl_easy_cleanup", lib->easy_cleanup, why) &&
                     Bind(handle, "curl_multi_init", lib->multi_init, why) &&
                     Bind(handle, "curl_multi_add_handle", lib->multi_add_handle, why) &&
                     Bind(handle, "curl_multi_perform", lib->multi_perform, why) &&
                     Bind(handle, "curl_multi_info_read", lib->multi_info_read, why) &&
                     Bind(handle, "curl_multi_poll", lib->multi_poll, why) &&
                     Bind(handle, "curl_multi_remove_handle", lib->multi_remove_handle, why) &&
                     Bind(handle, "curl_multi_cleanup", lib->multi_cleanup, why) &&
                     Bind(handle, "curl_share_init", lib->share_init, why) &&
                     Bind(handle, "curl_share_setopt", lib->share_setopt, why) &&
                     Bind(handle, "curl_slist_append", lib->slist_append, why) &&
                     Bind(handle, "curl_slist_free_all", lib->slist_free_all, why) &&
                     Bind(handle, "curl_url", lib->url, why) &&
                     Bind(handle, "curl_url_set", lib->url_set, why) &&
                     Bind(handle, "curl_url_get", lib->url_get, why) &&
                     Bind(handle, "curl_url_cleanup", lib->url_cleanup, why) &&
                     Bind(handle, "curl_free", lib->free, why);
  if (!bound) {
    delete lib;
    return Error::New(prefix + why);
  }
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    const std::string text = lib->easy_strerror(rc);
    delete lib;
    return Error::New(prefix + "global initialisation failed: " + text);
  }
  return static_cast<const CurlLibrary*>(lib);
}

}  // namespace

Result<const CurlLibrary*> LoadCurlLibrary() {
  // A function-local static is initialised exactly once even when many
  // threads arrive together, which is what curl_global_init requires.
  static const Result<const CurlLibrary*> loaded = Open();
  return loaded;
}

}  // namespace quorix::sdk::internal

/*
 * Opens libcurl at run time and fills the table of function pointers that the rest of the SDK
 * calls through. LoadCurlLibrary runs Open on its first call and keeps the outcome, so a failed
 * load is also final for the process.
 */
#include "quorix/sdk/curl_library.h"

#include <memory>
#include <string>

#include "quorix/internal/dynload/library.h"

namespace quorix::sdk::internal {

namespace {

Result<const CurlLibrary*> Open() {
  dynload::Library library("network library", kCurlLibraryName);
  auto curl = std::make_unique<CurlLibrary>();
  // Kept out of the table because it is called just once, below. It starts as null and may be
  // called only after the library's error has been checked.
  decltype(&::curl_global_init) global_init = nullptr;
  library.Bind("curl_global_init", global_init)
      .Bind("curl_easy_init", curl->easy_init)
      .Bind("curl_easy_setopt", curl->easy_setopt)
      .Bind("curl_easy_getinfo", curl->easy_getinfo)
      .Bind("curl_easy_strerror", curl->easy_strerror)
      .Bind("curl_easy_cleanup", curl->easy_cleanup)
      .Bind("curl_multi_init", curl->multi_init)
      .Bind("curl_multi_add_handle", curl->multi_add_handle)
      .Bind("curl_multi_perform", curl->multi_perform)
      .Bind("curl_multi_info_read", curl->multi_info_read)
      .Bind("curl_multi_poll", curl->multi_poll)
      .Bind("curl_multi_remove_handle", curl->multi_remove_handle)
      .Bind("curl_multi_cleanup", curl->multi_cleanup)
      .Bind("curl_share_init", curl->share_init)
      .Bind("curl_share_setopt", curl->share_setopt)
      .Bind("curl_slist_append", curl->slist_append)
      .Bind("curl_slist_free_all", curl->slist_free_all)
      .Bind("curl_url", curl->url)
      .Bind("curl_url_set", curl->url_set)
      .Bind("curl_url_get", curl->url_get)
      .Bind("curl_url_cleanup", curl->url_cleanup)
      .Bind("curl_free", curl->free);
  if (const Error& e = library.error()) return e;
  // The table is already bound here, so curl's own easy_strerror can word the failure. On this
  // path, as on the one above, the unique_ptr still owns the table and frees it.
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::New(std::string("network library ") + kCurlLibraryName +
                      " unavailable: global initialisation failed: " + curl->easy_strerror(rc));
  }
  return static_cast<const CurlLibrary*>(curl.release());  // lives as long as the process
}

}  // namespace

Result<const CurlLibrary*> LoadCurlLibrary() {
  // A function-local static is initialised exactly once even when many
  // threads arrive together, which is what curl_global_init requires.
  static const Result<const CurlLibrary*> loaded = Open();
  // Callers get a copy of the result, but the pointer in it leads to the same table for everyone.
  return loaded;
}

}  // namespace quorix::sdk::internal

// libcurl, opened on the first request that needs the network instead of at
// program start. Loading it binds some forty shared libraries (TLS stacks,
// Kerberos, LDAP, SSH...), which would otherwise be paid by every sidecar run,
// including the many that never touch the network. curl's headers give the
// types only; the functions come from the loaded library through this table.
#pragma once

#include <curl/curl.h>

#include "quorix/internal/errs/errs.h"

namespace quorix::sdk::internal {

// The stable name of the library the fetcher was built against (the OpenSSL
// flavour on Debian), so TLS behaves as it did when it was linked directly.
inline constexpr char kCurlLibraryName[] = "libcurl.so.4";

// The curl functions the fetcher calls.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, opened and globally initialised once per process (safe to call
// from many threads at once; every later call returns the first outcome).
// When it cannot be opened or lacks a function, the error's text names the
// library and says why.
Result<const CurlLibrary*> LoadCurlLibrary();

}  // namespace quorix::sdk::internal

// The libraries that read payload archives (libzip, and ICU's common library
// for case folding), opened when an archive is first opened: only applying an
// update reads archives, and the sidecar's other requests start without them.
// Their headers give the types only; the functions come from this table.
#pragma once

#include <unicode/uchar.h>
#include <zip.h>

#include "quorix/internal/errs/errs.h"

namespace quorix::payload {

struct ArchiveLibrary {
  decltype(&::zip_open) open;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_stat_init) stat_init;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_file_strerror) file_strerror;
  decltype(&::zip_fclose) fclose;
  decltype(&::u_tolower) tolower;  // ICU
};

// Both libraries, opened once per process (safe from many threads at once);
// every later call returns the first outcome. A failure's text names the
// library and says why.
Result<const ArchiveLibrary*> LoadArchiveLibrary();

}  // namespace quorix::payload

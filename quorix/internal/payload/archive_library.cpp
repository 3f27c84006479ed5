#include "quorix/internal/payload/archive_library.h"

#include <unicode/uvernum.h>

#include <memory>

#include "quorix/internal/dynload/library.h"

namespace quorix::payload {

namespace {

// The stable names of the libraries the program was built against. ICU puts
// its major version into both the file name and every function name
// (u_tolower is a macro for u_tolower_<major>), so both follow its headers.
constexpr char kZipLibraryName[] = "libzip.so.4";
constexpr char kIcuLibraryName[] = "libicuuc.so." U_ICU_VERSION_SHORT;

Result<const ArchiveLibrary*> Open() {
  auto lib = std::make_unique<ArchiveLibrary>();
  dynload::Library zip("archive library", kZipLibraryName);
  zip.Bind("zip_open", lib->open)
      .Bind("zip_discard", lib->discard)
      .Bind("zip_get_error", lib->get_error)
      .Bind("zip_error_init_with_code", lib->error_init_with_code)
      .Bind("zip_error_strerror", lib->error_strerror)
      .Bind("zip_error_fini", lib->error_fini)
      .Bind("zip_get_num_entries", lib->get_num_entries)
      .Bind("zip_get_name", lib->get_name)
      .Bind("zip_file_get_external_attributes", lib->file_get_external_attributes)
      .Bind("zip_stat_init", lib->stat_init)
      .Bind("zip_stat_index", lib->stat_index)
      .Bind("zip_fopen_index", lib->fopen_index)
      .Bind("zip_fread", lib->fread)
      .Bind("zip_file_strerror", lib->file_strerror)
      .Bind("zip_fclose", lib->fclose);
  if (const Error& e = zip.error()) return e;
  dynload::Library icu("Unicode library", kIcuLibraryName);
  icu.Bind(QUORIX_DYNLOAD_EXPANDED_TEXT(u_tolower), lib->tolower);
  if (const Error& e = icu.error()) return e;
  return static_cast<const ArchiveLibrary*>(lib.release());  // lives as long as the process
}

}  // namespace

Result<const ArchiveLibrary*> LoadArchiveLibrary() {
  static const Result<const ArchiveLibrary*> loaded = Open();
  return loaded;
}

}  // namespace quorix::payload

// Listings of the record directories in the data directory.
#pragma once

#include <string>
#include <vector>

#include "quorix/internal/errs/errs.h"
#include "quorix/internal/updater/store.h"

namespace quorix::updater {

// The names of the entries in `dir` (files and directories alike) that end
// in ".pb", without that ending, in listing order. A missing directory has
// no names and is no error.
Result<std::vector<std::string>> readNames(const std::string& dir);

// readNames in ascending byte order.
Result<std::vector<std::string>> listDir(const std::string& dir);

// The ids of the stored plans; a listing error counts as no plans.
std::vector<std::string> osReadPlanIDs(const StoreTriple& triple);

}  // namespace quorix::updater

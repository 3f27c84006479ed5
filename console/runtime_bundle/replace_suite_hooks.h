// replace_suite with the rename step supplied by the caller, so that tests
// can make one move fail (as root no file mode stops a rename).
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "console/runtime_bundle/runtime_bundle.h"

namespace zub::runtime_bundle {

// Returns 0 or an errno value.
using RenameStep =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

zub::Status replace_suite_with(const std::vector<SuiteFile>& files,
                               const std::filesystem::path& target, const RenameStep& rename);

}  // namespace zub::runtime_bundle

// Special files that a test plants where the console expects a file of its
// own: each is one that a plain whole-file read never finishes with. A named
// pipe without a writer blocks the open or the read; a link to /dev/zero
// feeds the read without end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/resource_watch/resource_watch.h"

namespace zub::testing {

struct SpecialFile {
  const char* name;
  // Makes `path`, which must not exist, this kind of file; false on failure.
  bool (*plant)(const std::filesystem::path& path);
};

inline constexpr SpecialFile kSpecialFiles[] = {
    {"a named pipe",
     [](const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
    {"a link to /dev/zero",
     [](const std::filesystem::path& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }},
};

// Plants each special file at `path` in turn (whatever was there is removed)
// and runs `reads(name of the special file)` under a ResourceWatch: the reads
// must end within a few seconds and grow the resident set by less than
// 64 MiB, bounds that only a read that blocks or runs on exceeds. Afterwards
// the special file must still be there: a reader that failed replaced nothing.
inline void with_each_special_file(const std::filesystem::path& path,
                                   const std::function<void(const std::string&)>& reads) {
  for (const SpecialFile& special : kSpecialFiles) {
    std::filesystem::remove_all(path);
    ASSERT_TRUE(special.plant(path)) << special.name;
    {
      ResourceWatch watch(std::string("reading ") + special.name, std::chrono::seconds(5),
                          64 << 20);
      reads(special.name);
    }
    EXPECT_NE(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular)
        << special.name << " was replaced";
  }
}

}  // namespace zub::testing

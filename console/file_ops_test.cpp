#include "console/file_ops.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "testing/resource_watch/resource_watch.h"
#include "testing/scratch/scratch_dir.h"
#include "testing/special_files/special_files.h"

namespace zub::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A file of `size` bytes of 'x'.
void WriteFile(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(ReadFileBytes, ReadsRegularFilesWholeUpToTheLimit) {
  zub::scratch::ScratchDir dir;
  const fs::path file = dir / "file";
  for (const std::size_t size : {std::size_t{0}, std::size_t{100000}, kReadFileLimit}) {
    WriteFile(file, size);
    auto text = read_file_bytes(file);
    ASSERT_TRUE(text.ok()) << size << ": " << text.error();
    EXPECT_EQ(text->size(), size);
  }
  // /proc reports size 0 for a file that has content.
  auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_NE(status->find("\nUmask:"), std::string::npos);
}

TEST(ReadFileBytes, RefusesAtOnceWhatIsNoBoundedRegularFile) {
  zub::scratch::ScratchDir dir;
  const fs::path path = dir / "target";
  zub::testing::with_each_special_file(path, [&](const std::string& special) {
    EXPECT_EQ(read_file_bytes(path).error(), "not a regular file") << special;
  });
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(path); }, "Is a directory (os error 21)"},
      {"one byte past the limit", [&] { WriteFile(path, kReadFileLimit + 1); },
       "file is larger than 4194304 bytes"},
      {"a sparse file of a GiB",
       [&] {
         WriteFile(path, 0);
         fs::resize_file(path, 1024 * kMiB);
       },
       "file is larger than 4194304 bytes"},
      {"nothing", [] {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    c.plant();
    zub::testing::ResourceWatch watch(std::string("reading ") + c.name, 5s, 64 * kMiB);
    EXPECT_EQ(read_file_bytes(path).error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zub::console

/*
 * Checks read_file_bytes and replace_file against real files, links and folders planted in a
 * scratch folder. The read tests pin down the size limit, the kinds of path that are refused and
 * the exact error texts. The save tests are tables: a case plants what stands at config/file, the
 * test saves "new" there and compares content, links and folder listings with what it expects.
 * Where the names in a folder are recorded, that happens after the planting and before the save,
 * so a difference is the save's doing.
 */
#include "console/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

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
  // The limit is inclusive: a file of exactly kReadFileLimit bytes is read whole, while the next
  // test has one byte more refused.
  for (const std::size_t size : {std::size_t{0}, std::size_t{100000}, kReadFileLimit}) {
    WriteFile(file, size);
    auto text = read_file_bytes(file);
    ASSERT_TRUE(text.ok()) << size << ": " << text.error();
    EXPECT_EQ(text->size(), size);
  }
  // /proc reports size 0 for a file that has content.
  auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error();
  // The leading newline asks for a line after the first, so a read that trusted the reported size
  // of 0 would fail here.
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
         // The file must exist before resize_file can stretch it. No data is written for the
         // 1073741824 bytes, so the case is quick to plant.
         WriteFile(path, 0);
         fs::resize_file(path, 1024 * kMiB);
       },
       "file is larger than 4194304 bytes"},
      {"nothing", [] {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The cases share one path, so what the last one planted has to go first; "nothing" relies on
    // this to find the path empty.
    fs::remove_all(path);
    c.plant();
    zub::testing::ResourceWatch watch(std::string("reading ") + c.name, 5s, 64 * kMiB);
    EXPECT_EQ(read_file_bytes(path).error(), c.error) << c.name;
  }
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link gives its target's mode. The mask drops the file type bits, and
  // a failed stat gives 0, which matches no mode in the table.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::set<std::string> NamesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A saved file kept elsewhere (a dotfiles folder) and linked from where the
// console keeps it: the save replaces the file the link leads to, in that
// file's folder, and the link stays as it was.
TEST(ReplaceFile, WritesThroughLinksAndKeepsThem) {
  const struct {
    const char* name;
    // Plants what stands at config/file; answers the file the save must fill.
    std::function<fs::path(const fs::path& config, const fs::path& dotfiles)> plant;
    mode_t mode;  // of the saved file
  } cases[] = {
      {"a plain file",
       [](const fs::path& config, const fs::path&) {
         WriteFile(config / "file", 3);
         // 0600 differs from the 0644 a new file gets under the test's umask, so a save that lost
         // the old mode would show.
         fs::permissions(config / "file", fs::perms(0600));
         return config / "file";
       },
       0600},
      {"an absolute link to another folder",
       [](const fs::path& config, const fs::path& dotfiles) {
         WriteFile(dotfiles / "file", 3);
         fs::permissions(dotfiles / "file", fs::perms(0640));
         fs::create_symlink(dotfiles / "file", config / "file");
         return dotfiles / "file";
       },
       0640},
      {"a relative link through a chain of two",
       [](const fs::path& config, const fs::path& dotfiles) {
         WriteFile(dotfiles / "file", 3);
         fs::permissions(dotfiles / "file", fs::perms(0600));
         // Relative link text is resolved from the folder that holds the link: config/file leads
         // to config/middle, and that to dotfiles/file.
         fs::create_symlink("../dotfiles/file", config / "middle");
         fs::create_symlink("middle", config / "file");
         return dotfiles / "file";
       },
       0600},
      {"a link through a linked folder",
       [](const fs::path& config, const fs::path& dotfiles) {
         WriteFile(dotfiles / "file", 3);
         fs::create_directory_symlink(dotfiles, config / "folder");
         fs::create_symlink("folder/file", config / "file");
         return dotfiles / "file";
       },
       0644},
      // A dotfiles user whose file is not there yet: the link names where it
      // belongs, so the save creates it there, with a new file's mode.
      {"a link to nothing",
       [](const fs::path& config, const fs::path& dotfiles) {
         fs::create_symlink(dotfiles / "file", config / "file");
         return dotfiles / "file";
       },
       0644},
  };
  // Set before any file is planted: 0666 without the bits of 022 is the 0644 the table expects of
  // newly made files.
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    zub::scratch::ScratchDir dir;
    const fs::path config = dir / "config", dotfiles = dir / "dotfiles";
    fs::create_directories(config);
    fs::create_directories(dotfiles);
    const fs::path saved = c.plant(config, dotfiles);
    const std::set<std::string> config_names = NamesIn(config);
    const bool linked = fs::is_symlink(config / "file");
    // The raw text of the link, which may be relative. read_symlink fails on a plain file, hence
    // the condition.
    const fs::path link = linked ? fs::read_symlink(config / "file") : fs::path();

    ASSERT_TRUE(replace_file(config / "file", "new").ok()) << c.name;
    EXPECT_EQ(*read_file_bytes(saved), "new") << c.name;
    EXPECT_EQ(*read_file_bytes(config / "file"), "new") << c.name;
    EXPECT_EQ(ModeOf(saved), c.mode) << c.name;
    EXPECT_EQ(fs::is_symlink(config / "file"), linked) << c.name;
    if (linked) EXPECT_EQ(fs::read_symlink(config / "file"), link) << c.name;
    // No temporary file is left in either folder.
    EXPECT_EQ(NamesIn(config), config_names) << c.name;
    // With a link, dotfiles ends up holding just the saved file, even where that file was missing
    // before; for the plain file it stays empty.
    EXPECT_EQ(NamesIn(dotfiles), linked ? std::set<std::string>{"file"} : std::set<std::string>{})
        << c.name;
  }
  ::umask(old_umask);
}

TEST(ReplaceFile, ALinkThatLeadsNowhereWritableFailsAndChangesNothing) {
  const struct {
    const char* name;
    fs::path link;  // from config/file
    std::string error;
  } cases[] = {
      {"a link to itself", "file", "Too many levels of symbolic links (os error 40)"},
      {"two links to each other", "other", "Too many levels of symbolic links (os error 40)"},
      {"a link into a missing folder", "../missing/file", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    zub::scratch::ScratchDir dir;
    const fs::path config = dir / "config";
    fs::create_directories(config);
    fs::create_symlink(c.link, config / "file");
    // Closes the loop for the second case, where file leads to other and other back to file; in
    // the remaining cases it is a bystander.
    fs::create_symlink("file", config / "other");
    EXPECT_EQ(replace_file(config / "file", "new").error(), c.error) << c.name;
    EXPECT_EQ(fs::read_symlink(config / "file"), c.link) << c.name;
    EXPECT_EQ(NamesIn(config), (std::set<std::string>{"file", "other"})) << c.name;
    // The save does not create the missing folder to get its file written.
    EXPECT_FALSE(fs::exists(dir / "missing")) << c.name;
  }
}

}  // namespace
}  // namespace zub::console

// The saved-connection file: its strict readers, the writers, the folding of
// "ssh" entries and data_file, in a private configuration directory.
#include "console/connections/saved_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "console/file_ops.h"
#include "testing/scratch/scratch_dir.h"

namespace zub::connections {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The configuration folder is chosen through XDG_CONFIG_HOME, which belongs to the whole process,
// so two of these tests must not run at once in one process. Each test has its own scratch
// directory and starts without a connection file.
class SavedConnectionsFile : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", scratch_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  fs::path File() const { return fs::path(scratch_.path()) / "zub-console" / "connections.json"; }
  // Creates the folder first, because an ofstream does not make missing directories. The temporary
  // stream closes at the end of its statement, so the bytes are in the file before a reader opens
  // it.
  void Write(const std::string& text) {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << text;
  }
  // The result is dereferenced without a check, so the file must exist when this is called.
  std::string Read() const { return *console::read_file_bytes(File()); }
  // The failure of a file that cannot be read or parsed: it names the file.
  std::string Unreadable(const std::string& verb, const std::string& why) const {
    return verb + "设备连接文件 \"" + File().string() + "\" 失败: " + why;
  }

  zub::scratch::ScratchDir scratch_;
};

// One entry in array form, holding just the values that have no default: id, label, kind, host,
// port, ssh_host and ssh_user, in that order. It is a single entry, so a test that needs a list
// puts brackets around it.
const char* kSevenFields = R"(["a","A","remote","h",1,"",""])";

// Reading has a side effect: the parent folder exists afterwards even though there was nothing to
// read.
TEST_F(SavedConnectionsFile, NoFileIsAnEmptyListAndCreatesTheFolder) {
  auto list = read_saved_connections();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(fs::is_directory(File().parent_path()));
}

TEST_F(SavedConnectionsFile, RefusedTexts) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"", "syntax error"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 2"},
      {R"([{"id":"a","label":"A","kind":"remote","host":"h","port":70000,"ssh_host":"","ssh_user":""}])",
       "invalid value: integer `70000`, expected u16 at line 1 column 63"},
      {R"([{"id":"a","label":"A","kind":"remote","host":"h","port":"1","ssh_host":"","ssh_user":""}])",
       "invalid type: string \"1\", expected u16"},
      {R"([{"id":"a","label":"A","kind":"remote","host":"h","port":1,"ssh_host":"","ssh_user":"","tls_server_name":null}])",
       "invalid type: null, expected a string"},
      {R"([{"id":"a","label":"A"}])", "missing field `kind` at line 1 column 23"},
      {"[\n  {\"id\": \"a\",\n   \"id\": \"b\"}]", "duplicate field `id` at line 3 column 7"},
      {R"([["a","A","remote","h",1,""]])",
       "invalid length 6, expected struct SavedConnection with 11 elements"},
      {R"([["a","A","remote","h",1,"","",false,"","",false,1]])", "invalid length 12"},
      {R"(["a"])", "invalid type: string \"a\", expected struct SavedConnection"},
      {R"([] x)", "syntax error"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    auto list = read_saved_connections();
    ASSERT_FALSE(list.ok()) << c.text;
    // Some cases give only the start of the message, so the check after this one makes sure that a
    // position follows in each of them.
    EXPECT_THAT(list.error(), StartsWith(Unreadable("解析", c.error_start))) << c.text;
    EXPECT_THAT(list.error(), HasSubstr(" at line ")) << c.text;
  }
}

TEST_F(SavedConnectionsFile, InvalidUtf8IsAReadFailure) {
  // The byte 0xff never occurs in UTF-8. The text is refused before parsing, which is why the
  // message uses the verb for reading and carries no position.
  Write("[\"\xff\"]");
  EXPECT_EQ(read_saved_connections().error(),
            Unreadable("读取", "stream did not contain valid UTF-8"));
}

TEST_F(SavedConnectionsFile, FoldsSshEntriesOnRead) {
  // Entry 1 has its ssh_host trimmed and joined with the user to "me@box". Entry 2 already names a
  // user, so "me" is dropped. Both get the loopback address and port 47653 in place of their own.
  // Entry 3 stays as it is because the kind is compared with its case, and entry 4 because it is
  // not ssh; its unknown key is ignored.
  Write(R"([
    {"id":"1","label":"a","kind":"ssh","host":"10.0.0.1","port":22,"ssh_host":" box ","ssh_user":"me"},
    {"id":"2","label":"b","kind":"ssh","host":"x","port":22,"ssh_host":" ops@box ","ssh_user":"me"},
    {"id":"3","label":"c","kind":"SSH","host":"x","port":22,"ssh_host":"box","ssh_user":"me"},
    {"id":"4","label":"d","kind":"remote","host":"x","port":9,"ssh_host":"box","ssh_user":"me","extra":{"k":[1]}}
  ])");
  auto list = read_saved_connections();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  struct Want {
    std::string ssh_host, ssh_user, host;
    std::uint16_t port;
  };
  const std::vector<Want> want = {{"me@box", "", "127.0.0.1", 47653},
                                  {"ops@box", "", "127.0.0.1", 47653},
                                  {"box", "me", "x", 22},
                                  {"box", "me", "x", 9}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*list)[i].ssh_host, want[i].ssh_host) << i;
    EXPECT_EQ((*list)[i].ssh_user, want[i].ssh_user) << i;
    EXPECT_EQ((*list)[i].host, want[i].host) << i;
    EXPECT_EQ((*list)[i].port, want[i].port) << i;
  }
  // Folding twice must change nothing, since an entry that was folded, saved and read again passes
  // through it once more.
  SavedConnection again = (*list)[0];
  fold_ssh(again);
  EXPECT_EQ(again, (*list)[0]);
}

TEST_F(SavedConnectionsFile, SevenValuesTakeDefaultsAndAreWrittenBackWhole) {
  Write(std::string("[") + kSevenFields + "]");
  auto list = read_saved_connections();
  ASSERT_TRUE(list.ok()) << list.error();
  const SavedConnection& c = list->at(0);
  EXPECT_EQ(c.port, 1);
  EXPECT_FALSE(c.tls);
  EXPECT_EQ(c.tls_server_name, "");
  EXPECT_EQ(c.auth_email, "");
  EXPECT_FALSE(c.password_saved);
  ASSERT_TRUE(write_saved_connections(*list).ok());
  // The exact bytes are fixed here: two-space indentation, fields in declaration order, defaults
  // written out and no newline at the end.
  EXPECT_EQ(Read(),
            "[\n  {\n    \"id\": \"a\",\n    \"label\": \"A\",\n    \"kind\": \"remote\",\n"
            "    \"host\": \"h\",\n    \"port\": 1,\n    \"ssh_host\": \"\",\n"
            "    \"ssh_user\": \"\",\n    \"tls\": false,\n    \"tls_server_name\": \"\",\n"
            "    \"auth_email\": \"\",\n    \"password_saved\": false\n  }\n]");
  EXPECT_EQ(
      to_json(c).dump(),
      R"({"id":"a","label":"A","kind":"remote","host":"h","port":1,"ssh_host":"","ssh_user":"","tls":false,"tls_server_name":"","auth_email":"","password_saved":false})");
}

TEST_F(SavedConnectionsFile, EmptyListIsWrittenAsBrackets) {
  ASSERT_TRUE(write_saved_connections({}).ok());
  EXPECT_EQ(Read(), "[]");
}

TEST_F(SavedConnectionsFile, WriteReplacesTheFileWholeWithAPlainCreateMode) {
  Write("[]");
  ::chmod(File().c_str(), 0600);
  // The vector holds one default-constructed entry, which makes the new content differ from the
  // brackets already there.
  ASSERT_TRUE(write_saved_connections(std::vector<SavedConnection>(1)).ok());
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // an existing file keeps its mode
  fs::remove(File());
  // The umask is set to a known value because the mode of a new file depends on it: 0666 less 022
  // gives 0644. It belongs to the whole process, so it is put back right after the write.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(write_saved_connections({}).ok());
  ::umask(old);
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  int entries = 0;
  // A temporary file left behind would make the count 2.
  for (const auto& e : fs::directory_iterator(File().parent_path())) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

TEST(SavedConnectionFromJson, IpcObjectAndArrayForms) {
  using nlohmann::json;
  // The value is already parsed here, so the messages have the same wording as for the file but no
  // line or column. The unknown key "other" is ignored, as in the file.
  auto object = saved_connection_from_json(json::parse(
      R"({"id":"a","label":"A","kind":"local","host":"h","port":5,"ssh_host":"s","ssh_user":"u","tls":true,"other":null})"));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_TRUE(object->tls);
  EXPECT_EQ(object->ssh_user, "u");
  EXPECT_TRUE(saved_connection_from_json(json::parse(kSevenFields)).ok());
  EXPECT_EQ(saved_connection_from_json(json::parse(R"({"label":"A"})")).error(),
            "missing field `id`");
  EXPECT_EQ(saved_connection_from_json(json(3)).error(),
            "invalid type: integer `3`, expected struct SavedConnection");
  EXPECT_EQ(
      saved_connection_from_json(
          json::parse(
              R"({"id":"a","label":"A","kind":"local","host":"h","port":-1,"ssh_host":"","ssh_user":""})"))
          .error(),
      "invalid value: integer `-1`, expected u16");
}

}  // namespace
}  // namespace zub::connections

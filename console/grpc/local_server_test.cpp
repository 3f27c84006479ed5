// Starting the local server and reading its metadata file, in a private Zub
// home.
#include "console/grpc/local_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console/grpc/channel.h"
#include "nlohmann/json.hpp"
#include "testing/special_files/special_files.h"

namespace zub::grpc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own Zub home through ZUB_HOME, with an empty run directory and no metadata
// file.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    home_ = fs::temp_directory_path() /
            ("zub-home-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_ / "run");
    setenv("ZUB_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZUB_HOME");
    fs::remove_all(home_);
  }
  void WriteMetadata(const std::string& text) {
    std::ofstream(home_ / "run" / "server.json", std::ios::binary) << text;
  }
  fs::path home_;
};

// The endpoint comes back exactly as written, spaces included, and keys that are not needed are
// ignored. A token of the wrong type reads as empty while the endpoint is still accepted.
TEST_F(LocalServer, ReadsEndpointAndToken) {
  WriteMetadata(R"({"endpoint":" 127.0.0.1:1 ","token":"t","pid":5,"other":1})");
  auto m = read_local_metadata();
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->endpoint, " 127.0.0.1:1 ");
  EXPECT_EQ(m->token, "t");
  WriteMetadata(R"({"endpoint":"h:1","token":5})");
  EXPECT_EQ(read_local_metadata()->token, "");
}

TEST_F(LocalServer, MetadataFailures) {
  const std::string path = (home_ / "run" / "server.json").string();
  // SetUp() made the run directory but no file, so this is the state before a server has started.
  EXPECT_THAT(read_local_metadata().error(),
              StartsWith("读取 \"" + path + "\" 失败: No such file or directory"));
  // The cases go through the reader's checks: text that does not parse, a document without a
  // usable endpoint, and bytes that are not UTF-8. The deeply nested one is well-formed JSON with
  // a good endpoint, but its 600 levels of arrays are refused by the parser even though the key
  // that holds them is not used.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "解析 server.json 失败: "},
      {"{", "解析 server.json 失败: "},
      {R"({"endpoint":5})", "server.json 缺少 endpoint"},
      {"[]", "server.json 缺少 endpoint"},
      {"null", "server.json 缺少 endpoint"},
      // Which endpoint the server meant is open: refused, not the last taken.
      {R"({"endpoint":"h:1","endpoint":"h:2"})", "解析 server.json 失败: "},
      {R"({"endpoint":"h:1","x":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "解析 server.json 失败: "},
      {"\"\xFF\"", "读取 \"" + path + "\" 失败: "},
  };
  for (const auto& c : cases) {
    WriteMetadata(c.text);
    // Compared by prefix, since the rest is the parser's own wording.
    EXPECT_THAT(read_local_metadata().error(), StartsWith(c.error)) << c.text;
  }
  // A file that opens but cannot be read is a read failure, not a parse one.
  fs::remove(home_ / "run" / "server.json");
  fs::create_directories(home_ / "run" / "server.json");
  EXPECT_EQ(read_local_metadata().error(),
            "读取 \"" + path + "\" 失败: Is a directory (os error 21)");
  // Special files are refused at once, neither waited on nor read on.
  zub::testing::with_each_special_file(
      home_ / "run" / "server.json", [&](const std::string& special) {
        EXPECT_EQ(read_local_metadata().error(), "读取 \"" + path + "\" 失败: not a regular file")
            << special;
      });
}

// The name in the message shows which program was chosen: the bare name when the search path was
// used, the full path when the installed file was.
TEST_F(LocalServer, StartFailuresNameTheProgram) {
  setenv("PATH", home_.c_str(), 1);  // nothing called zub-server there
  EXPECT_THAT(spawn_local_server().error(),
              StartsWith("拉起 zub-server 失败: No such file or directory"));
  fs::create_directories(home_ / "bin" / "zub-server");  // a directory is not used
  EXPECT_THAT(spawn_local_server().error(), StartsWith("拉起 zub-server 失败: "));
  fs::remove(home_ / "bin" / "zub-server");
  // This one is a regular file, so it is chosen, but without execute permission it cannot be
  // started. The error must name it, with no second attempt through the search path.
  std::ofstream(home_ / "bin" / "zub-server") << "not a program";
  fs::permissions(home_ / "bin" / "zub-server", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(spawn_local_server().error(),
              StartsWith("拉起 " + (home_ / "bin" / "zub-server").string() + " 失败: "));
}

// Walks the whole way from start to shutdown: spawn the program, wait for its metadata file,
// connect with what the file says, and have the server end itself. Its record file then shows what
// it received.
TEST_F(LocalServer, StartsTheInstalledServerAndConnectsThroughItsMetadata) {
  fs::create_directories(home_ / "bin");
  fs::copy_file(fs::path(ZUB_BINARY_DIR) / "testing" / "fake_zub_server" / "fake_zub_server",
                home_ / "bin" / "zub-server");
  const fs::path script = home_ / "script.json";
  // The script fixes the token the server expects to see used and makes it exit after answering
  // Shutdown, so the test leaves no server running.
  std::ofstream(script)
      << R"({"token":"local-tok","unlocked":true,"calls":{"Shutdown":[{"messages":[{"json":{"accepted":true}}],"exit":true}]}})";
  // The script and record paths travel in the environment, because the server is started without
  // arguments and inherits the environment of this process.
  setenv("ZUB_FAKE_SERVER_SCRIPT", script.c_str(), 1);
  const fs::path record = home_ / "calls.jsonl";
  setenv("ZUB_FAKE_SERVER_RECORD", record.c_str(), 1);
  // The console ignores SIGPIPE and may start the server from a thread that
  // blocks signals; the server must start with neither.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  const Status started = spawn_local_server();
  // The mask and the handler are put back before the first assertion, which could leave the test
  // early.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(started.ok()) << started.error();
  // Starts as an error so that the loop runs. It polls up to 100 times at 50 ms, about five
  // seconds, because the server writes its file some time after the spawn has returned.
  Result<LocalMetadata> meta = Err("");
  for (int i = 0; i < 100 && !meta.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    meta = read_local_metadata();
  }
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_EQ(meta->token, "local-tok");
  std::ifstream metadata_file(home_ / "run" / "server.json");
  // spawn_local_server() does not hand out the process id, so it is taken from the metadata file.
  const int pid = nlohmann::json::parse(metadata_file)["pid"].get<int>();
  // Reads a signal mask of the server from /proc, where it stands as a hexadecimal number with
  // signal n at bit n - 1; SIGPIPE, 13, is thus bit 12, or 0x1000. If the field cannot be found,
  // all bits are returned as set, so the checks below fail instead of passing unnoticed.
  const auto signal_set = [pid](const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field + ":", 0) == 0)
        return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return ~0ull;
  };
  EXPECT_EQ(signal_set("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(signal_set("SigBlk") & (1ull << (SIGTERM - 1)), 0u);
  auto session = connect_channel(meta->endpoint, meta->token, "", false);
  ASSERT_TRUE(session.ok()) << session.error();
  auto ping = (*session)->ping();
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_TRUE(ping->unlocked);
  ASSERT_TRUE((*session)->shutdown("test").ok());
  // The server has answered but may still be closing down; the removal of its metadata file is
  // awaited for up to about five seconds.
  for (int i = 0; i < 100 && fs::exists(home_ / "run" / "server.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(home_ / "run" / "server.json"));

  // The program recorded both calls with their metadata and request bytes.
  std::ifstream lines(record);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  // Two calls, each with at least a start and a message record, make four; more are allowed.
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0]["event"], "start");
  // Ping being first also shows that connecting made no recorded call of its own.
  EXPECT_EQ(records[0]["method"], "Ping");
  EXPECT_EQ(records[0]["metadata"]["x-zub-token"], "local-tok");
  EXPECT_EQ(records[0]["metadata"]["x-zub-client-id"], "zub-console");
  bool saw_reason = false;
  for (const auto& r : records) {
    // Searched for in all records, so the check does not depend on where the shutdown message
    // lands among them.
    if (r["event"] == "message" && r["hex"] == "0a0474657374") saw_reason = true;  // "test"
  }
  EXPECT_TRUE(saw_reason);
}

}  // namespace
}  // namespace zub::grpc

/*
 * Exercises Updater and DefaultGlue against real child processes: mostly a scripted shell sidecar,
 * once the built one. The script leaves numbered records of its arguments and input, so a test can
 * check both what the client made of an answer and what it sent. Opening is run 0, and the
 * requests after it count from 1. The last two tests use DefaultGlue directly, for its lookup
 * order and for cancelling a run. QUORIX_UPDATER belongs to the whole process, so the tests whose
 * outcome depends on it set or clear it themselves.
 */
#include "quorix/client/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "quorix/client/default_glue.h"
#include "quorix/internal/ipc/frame.h"
#include "testing/scratch/scratch_dir.h"

namespace quorix::client {
namespace {

namespace fs = std::filesystem;

std::string FrameOf(const pb::UpdaterEvent& event) {
  return ipc::EncodeFrame(event.SerializeAsString());
}

pb::UpdaterEvent Caps(uint32_t ipc) {
  pb::UpdaterEvent event;
  event.mutable_capabilities()->set_ipc(ipc);
  return event;
}

// The one attempt entry marks the error as the sidecar's own. Errors built by the client carry
// none, so a test can tell a record passed on whole from one that was rebuilt.
pb::UpdaterEvent FailedEvent(pb::ErrorCode code, const std::string& message) {
  pb::UpdaterEvent event;
  auto* error = event.mutable_failed()->mutable_error();
  error->set_code(code);
  error->set_message(message);
  error->add_attempts("https://a: fetch: down");
  return event;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child can read or execute it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in sidecar: a shell script that records its arguments and input,
// then writes scripted frames (one set for the probe, one for requests) and
// exits with a scripted status.
class ScriptedSidecar {
 public:
  // Opening succeeds with these defaults, so a test scripts only what it wants to differ.
  ScriptedSidecar() {
    path_ = dir_ / "quorix-updater";
    // The run number is the count of input files already present: none gives 0, one gives 1.
    // Arguments are written first, and creating the input file is what advances the number for the
    // next run, so runs must not overlap. The script reads its input to the end before it answers.
    // With no arguments, printf still writes one newline.
    WriteFile(path_,
              "#!/bin/sh\n"
              "d=\"$(dirname \"$0\")\"\n"
              "n=$(ls \"$d\" | grep -c '^input-')\n"
              "printf '%s\\n' \"$@\" > \"$d/args-$n\"\n"
              "cat > \"$d/input-$n\"\n"
              "if [ \"$1\" = -capabilities ]; then cat \"$d/probe.bin\"; exit $(cat "
              "\"$d/probe.status\"); fi\n"
              "cat \"$d/request.bin\"; exit $(cat \"$d/request.status\")\n");
    ::chmod(path_.c_str(), 0755);
    probe({Caps(3)});
    answer({});
  }
  void probe(const std::vector<pb::UpdaterEvent>& events, int status = 0) {
    Script("probe", events, status);
  }
  // The scripted answer stays in place and serves every following request until it is replaced.
  void answer(const std::vector<pb::UpdaterEvent>& events, int status = 0) {
    Script("request", events, status);
  }
  // Takes the bytes as they are, for streams that whole, valid events can't produce, such as a
  // cut-off frame or an undecodable payload.
  void answer_bytes(const std::string& bytes, int status = 0) {
    WriteFile(dir_ / "request.bin", bytes);
    WriteFile(dir_ / "request.status", std::to_string(status));
  }
  const std::string& path() const { return path_; }
  std::string args(int run) const { return ReadFile(dir_ / ("args-" + std::to_string(run))); }
  std::string input(int run) const { return ReadFile(dir_ / ("input-" + std::to_string(run))); }
  bool ran(int run) const { return fs::exists(dir_ / ("input-" + std::to_string(run))); }

  // Names the script as the sidecar path, which wins over QUORIX_UPDATER, so a value set in the
  // environment doesn't disturb these tests.
  pb::Runtime runtime() const {
    pb::Runtime runtime;
    runtime.set_sidecar_path(path_);
    runtime.set_channel("stable");
    return runtime;
  }

 private:
  // Frames are joined with nothing between them. The status is stored as decimal text because the
  // script hands it to exit.
  void Script(const std::string& name, const std::vector<pb::UpdaterEvent>& events, int status) {
    std::string bytes;
    for (const auto& e : events) bytes += FrameOf(e);
    WriteFile(dir_ / (name + ".bin"), bytes);
    WriteFile(dir_ / (name + ".status"), std::to_string(status));
  }

  zub::scratch::ScratchDir dir_;
  std::string path_;
};

pb::ClientProfile Profile() {
  pb::ClientProfile profile;
  profile.set_product("zub");
  profile.add_allowed_channels("stable");
  return profile;
}

TEST(UpdaterOpen, ProbeOutcomes) {
  struct Case {
    const char* name;
    std::vector<pb::UpdaterEvent> events;
    int status;
    pb::ErrorCode code;
    std::string message;
  };
  // Only version 3 passes, so 2 and 4 test both sides of it, and 0 is what an ipc that was never
  // set reads as. The last two rows fail despite a matching version: one through the exit status
  // alone, the other through a failure event that outranks exit status 3.
  const Case cases[] = {
      {"older protocol", {Caps(2)}, 0, pb::ERROR_CODE_UPDATER_TOO_OLD, "sidecar IPC too old"},
      {"no protocol version", {Caps(0)}, 0, pb::ERROR_CODE_UPDATER_TOO_OLD, "sidecar IPC too old"},
      {"newer protocol", {Caps(4)}, 0, pb::ERROR_CODE_UPDATER_TOO_NEW, "sidecar IPC too new"},
      {"no capabilities", {}, 0, pb::ERROR_CODE_PROTOCOL_MISMATCH, "no capabilities"},
      {"failure exit after capabilities",
       {Caps(3)},
       1,
       pb::ERROR_CODE_SIDECAR_NOT_FOUND,
       "sidecar exited with exit status: 1"},
      {"failure event wins over the exit status",
       {Caps(3), FailedEvent(pb::ERROR_CODE_DISK, "disk full")},
       3,
       pb::ERROR_CODE_DISK,
       "disk full"},
  };
  for (const Case& c : cases) {
    ScriptedSidecar sidecar;
    sidecar.probe(c.events, c.status);
    Opened opened = Updater::open(Profile(), sidecar.runtime());
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error.code(), c.code) << c.name;
    EXPECT_EQ(opened.error.message(), c.message) << c.name;
    // Only the DISK row carries the sidecar's own record, with its one attempt. The other errors
    // are made by the client and must be bare and not retryable.
    if (c.code == pb::ERROR_CODE_DISK) {
      EXPECT_EQ(opened.error.attempts_size(), 1) << "the failure is passed on whole";
    } else {
      EXPECT_FALSE(opened.error.retryable()) << c.name;
      EXPECT_EQ(opened.error.attempts_size(), 0) << c.name;
      EXPECT_FALSE(opened.error.has_recovery()) << c.name;
    }
  }
}

TEST(UpdaterOpen, ProbesOnceThenRunsOneFramePerRequest) {
  ScriptedSidecar sidecar;
  Opened opened = Updater::open(Profile(), sidecar.runtime());
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  EXPECT_EQ(sidecar.args(0), "-capabilities\n");
  EXPECT_EQ(sidecar.input(0), "");

  pb::UpdaterEvent status;
  status.mutable_status()->set_last_seen_sequence(9);
  // The leading Capabilities event checks that status skips events that aren't its own.
  sidecar.answer({Caps(3), status});
  EXPECT_EQ(opened.updater->status().last_seen_sequence(), 9);
  EXPECT_EQ(sidecar.args(1), "\n");  // no arguments
  ipc::StringReader reader(sidecar.input(1));
  pb::UpdaterRequest request;
  // ReadFrame returns an Error, which is false on success.
  ASSERT_FALSE(ipc::ReadFrame(reader, request));
  // Consuming the whole recorded input proves that nothing follows the first frame.
  EXPECT_EQ(reader.consumed(), sidecar.input(1).size()) << "exactly one frame";
  EXPECT_EQ(request.hello().ipc_min(), 3u);
  EXPECT_EQ(request.hello().ipc_max(), 3u);
  EXPECT_EQ(request.profile().product(), "zub");
  EXPECT_EQ(request.runtime().channel(), "stable");
  EXPECT_TRUE(request.has_status());
}

TEST(UpdaterOpen, NoSidecarStartsNothing) {
  pb::Runtime runtime;
  runtime.set_sidecar_path("/nonexistent/quorix-updater");
  ::unsetenv("QUORIX_UPDATER");
  // With the variable cleared and no install root set, the bad path leaves locate nothing to fall
  // back on, so the failure comes before any run.
  Opened opened = Updater::open(Profile(), runtime);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error.code(), pb::ERROR_CODE_SIDECAR_NOT_FOUND);
  EXPECT_FALSE(opened.error.retryable());
  EXPECT_EQ(opened.error.message(), "sidecar not found");
}

// Ties the client to the built binary: if either side changes its protocol version alone, this
// test fails.
TEST(UpdaterOpen, TheRealSidecarSpeaksVersionThree) {
  pb::Runtime runtime;
  runtime.set_sidecar_path(QUORIX_UPDATER_PATH);
  Opened opened = Updater::open(Profile(), runtime);
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  EXPECT_EQ(opened.updater->capabilities().ipc(), 3u);
  EXPECT_EQ(opened.updater->sidecar(), fs::path(QUORIX_UPDATER_PATH));
}

TEST(UpdaterRequests, ResultsPickTheFirstDecidingEvent) {
  ScriptedSidecar sidecar;
  Opened opened = Updater::open(Profile(), sidecar.runtime());
  ASSERT_TRUE(opened.ok());
  Updater& updater = *opened.updater;

  pb::UpdaterEvent check;
  check.mutable_check()->mutable_up_to_date()->set_sequence(4);
  const auto failed = FailedEvent(pb::ERROR_CODE_SIGNATURE, "bad signature");

  // A check event first wins, even with a failure status after it.
  sidecar.answer({Caps(3), check, failed}, 1);
  // The run ends with status 1, but events had arrived, so call drops that error and the order of
  // events decides.
  EXPECT_EQ(updater.check(false, 0, {}).up_to_date().sequence(), 4);
  // A failure first wins.
  sidecar.answer({Caps(3), failed, check});
  pb::CheckResult result = updater.check(true, 0, {});
  EXPECT_EQ(result.failed().error().message(), "bad signature");
  // The attempt survives, so the sidecar's error was copied and not rebuilt.
  EXPECT_EQ(result.failed().error().attempts_size(), 1);
  // Nothing deciding.
  sidecar.answer({Caps(3)});
  result = updater.check(true, 0, {});
  EXPECT_EQ(result.failed().error().code(), pb::ERROR_CODE_NETWORK);
  EXPECT_TRUE(result.failed().error().retryable());
  EXPECT_EQ(result.failed().error().message(), "no check result");
  // These two calls get the same scripted answer again, a lone Capabilities event, and each
  // reports its own operation's text.
  EXPECT_EQ(updater.download("p", [](auto&) {}).failed().error().message(), "no download result");
  EXPECT_EQ(updater.apply("p", [](auto&) {}).failed().error().message(), "no apply result");
  // status ignores failures.
  sidecar.answer({Caps(3), failed});
  // An empty serialization means that no field of the snapshot is set.
  EXPECT_EQ(updater.status().SerializeAsString(), "");
}

TEST(UpdaterRequests, ARunThatFailsBeforeAnyEventIsANetworkFailure) {
  ScriptedSidecar sidecar;
  Opened opened = Updater::open(Profile(), sidecar.runtime());
  ASSERT_TRUE(opened.ok());
  ::chmod(sidecar.path().c_str(), 0644);  // can no longer be started

  // Opening already succeeded, so the missing execute permission first shows in this run. It ends
  // without an event, and call turns its error text into the failure seen here.
  pb::CheckResult result = opened.updater->check(false, 0, {});
  EXPECT_EQ(result.failed().error().code(), pb::ERROR_CODE_NETWORK);
  EXPECT_TRUE(result.failed().error().retryable());
  EXPECT_EQ(result.failed().error().message(), "Permission denied (os error 13)");
  // The synthesized failure isn't a status event, so status falls back to the empty snapshot.
  EXPECT_EQ(opened.updater->status().SerializeAsString(), "");

  ::chmod(sidecar.path().c_str(), 0755);
  // The frame is well formed and only its payload is bad. 0x0e is 14, a field tag whose low three
  // bits give wire type 6 (14 = 1 * 8 + 6), and Protobuf defines only 0 to 5. Decoding therefore
  // fails before any event is delivered.
  std::string bad = ipc::EncodeFrame(std::string(1, '\x0e'));
  sidecar.answer_bytes(bad);
  EXPECT_EQ(opened.updater->check(false, 0, {}).failed().error().message(),
            "failed to decode Protobuf message: invalid wire type value: 6");
}

TEST(UpdaterRequests, DownloadShowsProgressBeforeItsResult) {
  ScriptedSidecar sidecar;
  Opened opened = Updater::open(Profile(), sidecar.runtime());
  ASSERT_TRUE(opened.ok());
  std::vector<pb::UpdaterEvent> answer = {Caps(3)};
  for (int i = 1; i <= 3; ++i) {
    pb::UpdaterEvent progress;
    // Gives 100, 200 and 300, so a lost or reordered event shows in the comparison below.
    progress.mutable_progress()->set_bytes_received(i * 100);
    answer.push_back(progress);
  }
  pb::UpdaterEvent done;
  done.mutable_download()->mutable_downloaded()->set_bytes(300);
  answer.push_back(done);
  // A truncated last frame is dropped without an error.
  std::string bytes;
  for (const auto& e : answer) bytes += FrameOf(e);
  sidecar.answer_bytes(bytes + FrameOf(Caps(3)).substr(0, 5));

  std::vector<int64_t> seen;
  // The callback gets the Capabilities and download events too, so it has to pick out the progress
  // ones.
  pb::DownloadResult result = opened.updater->download("plan-1", [&](const pb::UpdaterEvent& e) {
    if (e.has_progress()) seen.push_back(e.progress().bytes_received());
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 300}));
  EXPECT_EQ(result.downloaded().bytes(), 300);
  // Run 0 was the probe, so the download request is input 1.
  ipc::StringReader reader(sidecar.input(1));
  pb::UpdaterRequest request;
  ASSERT_FALSE(ipc::ReadFrame(reader, request));
  EXPECT_EQ(request.download().plan_id(), "plan-1");
}

// Runs locate alone, without starting anything, so plain files without execute permission are
// enough as targets.
TEST(DefaultGlue, LocateOrder) {
  zub::scratch::ScratchDir dir;
  const std::string file = dir / "file";
  const std::string other = dir / "other";
  const std::string folder = dir / "folder";
  WriteFile(file, "x");
  WriteFile(other, "y");
  fs::create_directory(folder);
  fs::create_directory(dir / "root");
  fs::create_directory(dir / "root/sub");
  WriteFile(dir / "root/sub/quorix-updater", "z");
  fs::create_symlink(file, dir / "link");

  struct Case {
    const char* name;
    std::string sidecar_path;
    const char* env;  // nullptr: unset
    std::string install_root;
    std::string relpath;
    std::string expected;  // empty: not found
  };
  // The order is the sidecar path, then the variable, then the install root joined with the
  // relative path. A candidate that is empty, missing or a directory gives way to the next one. A
  // link is returned as the link's own path, not its target, and an absolute relpath gives that
  // path without the root in front.
  const Case cases[] = {
      {"sidecar path wins over the variable", file, other.c_str(), "", "", file},
      {"variable used when the path is empty", "", other.c_str(), "", "", other},
      {"missing variable target falls through", "", "/nonexistent", dir / "root",
       "sub/quorix-updater", dir / "root/sub/quorix-updater"},
      {"empty variable is skipped", "", "", dir / "root", "sub/quorix-updater",
       dir / "root/sub/quorix-updater"},
      {"directory skipped", folder, nullptr, "", "", ""},
      {"symbolic link to a file taken", dir / "link", nullptr, "", "", dir / "link"},
      {"absolute relative path stands for itself", "", nullptr, dir / "root", file, file},
      {"nothing", "", nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    // The variable outlives a row, so each row must set or clear it, or it would inherit the
    // previous row's value.
    if (c.env != nullptr) {
      ::setenv("QUORIX_UPDATER", c.env, 1);
    } else {
      ::unsetenv("QUORIX_UPDATER");
    }
    pb::Runtime runtime;
    runtime.set_sidecar_path(c.sidecar_path);
    // Rows without a root leave the install part of the runtime unset altogether.
    if (!c.install_root.empty()) {
      runtime.mutable_install()->set_install_root(c.install_root);
      runtime.mutable_install()->set_sidecar_relpath(c.relpath);
    }
    auto found = DefaultGlue().locate(runtime);
    if (c.expected.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error().text(), "sidecar not found");
      // The kind is checked as well as the text, because facade_error passes on only the text and
      // the tests through Updater can't see the kind.
      EXPECT_TRUE(found.error().Is(kNotFound));
    } else {
      ASSERT_TRUE(found.ok()) << c.name;
      EXPECT_EQ(*found, fs::path(c.expected)) << c.name;
    }
  }
  ::unsetenv("QUORIX_UPDATER");
}

TEST(DefaultGlue, CancelKillsTheRunningChild) {
  zub::scratch::ScratchDir dir;
  const std::string script = dir / "slow";
  // With exec, sleep takes over the shell's process, so the kill hits the sleep itself. Otherwise
  // the shell would die and leave the sleep running.
  WriteFile(script, "#!/bin/sh\nexec sleep 60\n");
  ::chmod(script.c_str(), 0755);
  DefaultGlue glue;
  Error run_error;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    // run_error is written before done is set and read only after the join, so it needs no lock of
    // its own.
    run_error = glue.run(script, {}, "", [](auto&) {});
    done = true;
  });
  // Cancel until the run has its child in the slot and ends.
  while (!done) {
    // The first calls may come before the child exists, and cancelling nothing is no error, so the
    // loop simply tries again every 20 ms. If cancelling had no effect, the sleep would end by
    // itself after 60 seconds and the text check below would fail.
    EXPECT_FALSE(glue.cancel());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runner.join();
  EXPECT_EQ(run_error.text(), "sidecar exited with signal: 9 (SIGKILL)");
  EXPECT_FALSE(glue.cancel()) << "nothing to cancel afterwards";
}

}  // namespace
}  // namespace quorix::client

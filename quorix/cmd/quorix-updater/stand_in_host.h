// A stand-in host for the apply end to end: a shell that runs one request
// of the built quorix-updater and then stays until it is told to exit, with
// the requests and waits the apply tests share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorix/internal/ipc/frame.h"
#include "quorix/internal/updater/apply_test_support.h"

extern char** environ;

namespace quorix::updater::e2e {

using namespace testbed;  // NOLINT

inline constexpr const char* kSidecarRel = "resources/updater/darwin-amd64/quorix-updater";

// The host: runs one sidecar request, then stays until "<release>" exists.
inline constexpr const char* kHostScript =
    "\"$1\" < \"$2\" > \"$3.tmp\"; mv \"$3.tmp\" \"$3\"\n"
    "while [ ! -e \"$4\" ]; do sleep 0.02; done\n";

// The host's program as the payload ships it: it records that it ran.
inline std::string HostProgram(const std::string& version) {
  return "#!/bin/sh\necho " + version + " > relaunched.tmp && mv relaunched.tmp relaunched.txt\n";
}

inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {  // 30 s at most
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class StandInHost {
 public:
  StandInHost(const std::string& dir, const pb::UpdaterRequest& request,
              std::vector<std::string> env = {})
      : dir_(dir) {
    ipc::StringWriter frame;
    EXPECT_FALSE(ipc::WriteFrame(frame, request));
    fx::WriteBytes(dir_ + "/request.bin", frame.data());
    ::unlink(Release().c_str());
    ::unlink(AnswerPath().c_str());
    std::vector<std::string> args = {
        "sh",         "-c",     kHostScript, "host", QUORIX_UPDATER_PATH, dir_ + "/request.bin",
        AnswerPath(), Release()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "sh", nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  ~StandInHost() { Exit(); }

  pid_t pid() const { return pid_; }

  // The events of the sidecar's answer, once it is complete.
  std::vector<pb::UpdaterEvent> Answer() {
    EXPECT_TRUE(Eventually([&] { return Exists(AnswerPath()); }));
    std::vector<pb::UpdaterEvent> events;
    ipc::StringReader in(Slurp(AnswerPath()));
    pb::UpdaterEvent e;
    while (!ipc::ReadFrame(in, e)) events.push_back(e);
    return events;
  }

  // The apply answer (after the capabilities event).
  pb::ApplyResult Apply() {
    const auto events = Answer();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_TRUE(!events.empty() && events[0].has_capabilities());
    return events.size() == 2 ? events[1].apply() : pb::ApplyResult();
  }

  void Exit() {
    if (pid_ <= 0) return;
    fx::WriteBytes(Release(), "");
    ::waitpid(pid_, nullptr, 0);  // a zombie would still count as running
    pid_ = -1;
  }

 private:
  std::string Release() const { return dir_ + "/release"; }
  std::string AnswerPath() const { return dir_ + "/answer.bin"; }

  std::string dir_;
  pid_t pid_ = -1;
};

// An in-place apply request for the bed's install root.
inline pb::UpdaterRequest ApplyRequestFor(const ApplyBed& bed, const std::string& plan_id) {
  pb::UpdaterRequest r;
  r.mutable_hello()->set_ipc_min(3);
  r.mutable_hello()->set_ipc_max(3);
  auto* profile = r.mutable_profile();
  profile->set_product("Zub Console");
  profile->add_index_urls("http://127.0.0.1:9/index");
  auto* key = profile->add_trusted_keys();
  key->set_key_id("k");
  key->set_public_key(std::string(32, 'k'));
  auto* runtime = r.mutable_runtime();
  runtime->set_channel("stable");
  runtime->set_current_code(1);
  runtime->set_data_dir(bed.data_dir);
  auto* install = runtime->mutable_install();
  install->set_placement(pb::PLACEMENT_IN_PLACE);
  install->set_install_root(bed.root);
  install->set_executable_relpath("bin/zub-console");
  install->set_sidecar_relpath(kSidecarRel);
  install->add_preserve("data/");
  install->set_relaunch(true);
  r.mutable_apply()->set_plan_id(plan_id);
  return r;
}

inline pb::SessionPhase PhaseOf(const ApplyBed& bed, const std::string& session_id) {
  auto s = bed.store.loadSession(session_id);
  return s.ok() ? s->phase() : pb::SESSION_PHASE_UNSPECIFIED;
}

inline pb::ApplySessionRecord Finished(const ApplyBed& bed, const std::string& session_id) {
  EXPECT_TRUE(Eventually([&] {
    const auto phase = PhaseOf(bed, session_id);
    return phase == pb::SESSION_PHASE_COMPLETED || phase == pb::SESSION_PHASE_ROLLED_BACK ||
           phase == pb::SESSION_PHASE_NEEDS_ATTENTION;
  }));
  // The worker releases the lock as its last step.
  EXPECT_TRUE(Eventually([&] { return !Exists(bed.InRoot(".quorix-apply.lock")); }));
  return *bed.store.loadSession(session_id);
}

inline int LockHolder(const ApplyBed& bed) {
  const std::string text = Slurp(bed.InRoot(".quorix-apply.lock"));
  const size_t at = text.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

}  // namespace quorix::updater::e2e

// A test bed for the apply: a data directory and an install root in a
// scratch directory, payload archives written as the downloaded artifact of
// a real plan sealed with the data directory's plan key, and the session
// record an apply request would store for it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorix/internal/ipc/frame.h"
#include "quorix/sha256/sha256.h"
#include "quorix/internal/updater/engine.h"
#include "quorix/internal/updater/file_ops.h"
#include "quorix/internal/updater/plan_seal.h"
#include "quorix/internal/updater/relpath.h"
#include "quorix/internal/updater/store.h"
#include "testing/release_fixtures/payload_archive.h"
#include "testing/scratch/scratch_dir.h"

namespace quorix::updater::testbed {

namespace fx = quorix::release_fixtures;

inline google::protobuf::Timestamp Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  google::protobuf::Timestamp t;
  t.set_seconds(ns / 1000000000);
  t.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return t;
}

inline std::string Slurp(const std::string& path) { return fx::ReadBytes(path); }
inline void Put(const std::string& path, const std::string& bytes) {
  ASSERT_FALSE(makeDirs(dirName(path)));
  fx::WriteBytes(path, bytes);
}
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The events `handler` writes through an engine.
inline std::vector<pb::UpdaterEvent> EventsOf(const std::function<Error(Engine&)>& handler) {
  ipc::StringWriter out;
  Engine engine;
  engine.Stdout = &out;
  EXPECT_FALSE(handler(engine));
  std::vector<pb::UpdaterEvent> events;
  ipc::StringReader in(out.data());
  while (true) {
    pb::UpdaterEvent e;
    if (ipc::ReadFrame(in, e)) break;
    events.push_back(e);
  }
  return events;
}

// A process that lives until the object goes (then it is killed and reaped).
class LiveProcess {
 public:
  LiveProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended and been reaped.
inline pid_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class ApplyBed {
 public:
  ApplyBed() : ApplyBed(std::string()) {}
  // `root_base`: a directory to put the install root in instead of the
  // scratch directory (another file system, for instance).
  explicit ApplyBed(const std::string& root_base)
      : data_dir(scratch / "data"),
        root((root_base.empty() ? scratch.path() : root_base) + "/root-" +
             std::to_string(::getpid()) + "-" + std::to_string(counter_++)),
        store(StoreTriple{data_dir, "Zub Console", "stable"}) {
    root_base_ = root_base;
  }
  ~ApplyBed() {
    if (!root_base_.empty()) std::filesystem::remove_all(root);
  }

  // Writes `payload` as the downloaded artifact of a new plan and stores the
  // plan sealed with the plan key.
  pb::UpdatePlan Plan(const fx::PayloadBuilder& payload, int64_t code, const std::string& version,
                      const std::string& kind = "payload") {
    pb::UpdatePlan plan;
    plan.set_plan_id(newID("plan"));
    plan.set_product("Zub Console");
    plan.set_channel("stable");
    plan.set_code(code);
    plan.set_version(version);
    const std::string staging = joinPath(joinPath(data_dir, "staging"), plan.plan_id());
    const std::string archive = joinPath(staging, "zub-payload.zip");
    EXPECT_FALSE(makeDirs(staging));
    payload.Write(archive);
    pb::PlannedFile* file = plan.add_files();
    file->set_name("zub-payload.zip");
    file->set_size(static_cast<int64_t>(Slurp(archive).size()));
    file->set_sha256_hex(sha256::Hex(Slurp(archive)));
    file->add_urls("http://127.0.0.1:9/zub-payload.zip");
    file->set_local_path(archive);
    file->set_downloaded(true);
    file->set_kind(kind);
    *plan.mutable_created_at() = Now();
    plan.mutable_expires_at()->set_seconds(Now().seconds() + 86400);
    Seal(plan);
    return plan;
  }

  void Seal(pb::UpdatePlan& plan) {
    auto key = store.planKey();
    ASSERT_TRUE(key.ok());
    plan.clear_plan_hmac();
    plan.set_plan_hmac(hmacPlan(*key, plan));
    ASSERT_FALSE(store.savePlan(plan));
  }

  // The session an in-place apply request would store for `plan`.
  pb::ApplySessionRecord Session(const pb::UpdatePlan& plan,
                                 pb::Placement placement = pb::PLACEMENT_IN_PLACE) {
    pb::ApplySessionRecord s;
    s.set_session_id(newID("sess"));
    s.set_plan_id(plan.plan_id());
    s.set_phase(pb::SESSION_PHASE_WAITING_FOR_EXIT);
    *s.mutable_started_at() = Now();
    *s.mutable_heartbeat_at() = s.started_at();
    s.set_install_root(root);
    s.set_staged_root(joinPath(joinPath(data_dir, "staging"), plan.plan_id()));
    s.set_target_code(plan.code());
    s.set_target_version(plan.version());
    s.set_placement(placement);
    s.set_executable_relpath("bin/zub-console");
    return s;
  }

  std::string InRoot(const std::string& relpath) const { return joinPath(root, relpath); }

  zub::scratch::ScratchDir scratch;
  std::string data_dir;
  std::string root;
  Store store;

 private:
  static inline int counter_ = 0;
  std::string root_base_;
};

}  // namespace quorix::updater::testbed

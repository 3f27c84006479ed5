// The bed of the apply's fault-injection tests: an install root with an old
// version (in place, or a library of versions), the payload of a new one
// with pre- and post-apply scripts, and the ways to kill the built
// quorix-updater at a known point of its work: the worker at a pause point
// of its own or while a script runs, a request process at a pause point
// (they stop themselves there and are killed while stopped).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorix/cmd/quorix-updater/stand_in_host.h"
#include "quorix/internal/updater/apply_test_support.h"
#include "quorix/internal/updater/library.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/sha256/sha256.h"

namespace quorix::updater::crash {

using namespace testbed;  // NOLINT
using namespace e2e;      // NOLINT

namespace fs = std::filesystem;

// Every file and folder below the root (through folder links, as the
// installed version sees it) with its content and permission bits; a
// folder's name ends in "/". The lock, the write probe and the session
// summary are the sidecar's, not the installed version's.
using Tree = std::map<std::string, std::pair<std::string, unsigned>>;

inline Tree Snapshot(const std::string& root) {
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::follow_directory_symlink, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory()) {
      tree[rel + "/"] = {"", ModeOf(it->path())};
      continue;
    }
    if (rel == ".quorix-apply.lock" || rel == ".quorix-write-probe" || rel == "update_apply.json") {
      continue;
    }
    tree[rel] = {Slurp(it->path()), ModeOf(it->path())};
  }
  return tree;
}

// Names every file and folder in which two trees differ: each one missing,
// extra or changed (and how).
inline std::string Difference(const Tree& got, const Tree& want) {
  std::string missing;
  std::string extra;
  std::string changed;
  const auto mode = [](unsigned bits) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", bits);
    return std::string(text);
  };
  for (const auto& [rel, file] : want) {
    const auto it = got.find(rel);
    if (it == got.end()) {
      missing += " " + rel;
    } else if (it->second.first != file.first) {
      changed += " " + rel + " (content)";
    } else if (it->second.second != file.second) {
      changed +=
          " " + rel + " (mode " + mode(it->second.second) + ", not " + mode(file.second) + ")";
    }
  }
  for (const auto& [rel, file] : got) {
    if (!want.contains(rel)) extra += " " + rel;
  }
  std::string out;
  if (!missing.empty()) out += "\n missing:" + missing;
  if (!extra.empty()) out += "\n extra:" + extra;
  if (!changed.empty()) out += "\n changed:" + changed;
  return out;
}

// The files of the old version (`old`) that are neither in their place in
// `now` nor, with their content and mode, at their place below `backups`
// (where an apply sets them aside: the same path below the install root).
inline std::string Lost(const Tree& now, const Tree& old, const std::string& backups) {
  std::string lost;
  for (const auto& [rel, file] : old) {
    if (rel.ends_with("/")) continue;
    const auto it = now.find(rel);
    if (it != now.end() && it->second == file) continue;
    const std::string backup = backups + "/" + rel;
    if (Exists(backup) && Slurp(backup) == file.first && ModeOf(backup) == file.second) continue;
    lost += " " + rel;
  }
  return lost;
}

// The answer event of one request from a host that exits at once.
inline pb::UpdaterEvent AnswerOf(const pb::UpdaterRequest& request) {
  zub::scratch::ScratchDir dir;
  StandInHost host(dir.path(), request);
  const auto events = host.Answer();
  host.Exit();
  return events.empty() ? pb::UpdaterEvent() : events.back();
}

inline bool Stopped(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// The scripts wait while "hold-<phase>" exists in the marker directory and
// leave "<phase>.pid" there while they run; "fail-post" makes the
// post-apply script fail.
constexpr const char* kPreScript =
    "echo $$ > \"$1/pre.pid\"\nwhile [ -e \"$1/hold-pre\" ]; do sleep 0.02; done\n";
constexpr const char* kPostScript =
    "echo $$ > \"$1/post.pid\"\nwhile [ -e \"$1/hold-post\" ]; do sleep 0.02; done\n"
    "if [ -e \"$1/fail-post\" ]; then echo refused; exit 1; fi\n";

inline void AddScripts(fx::PayloadBuilder& payload, const std::string& markers) {
  payload.Script("pre.sh", kPreScript);
  payload.Script("post.sh", kPostScript, pb::SCRIPT_PHASE_POST_APPLY);
  for (auto& script : *payload.table().mutable_scripts()) script.add_args(markers);
}

// How the worker is stopped: at a pause point of its own, or while one of
// the scripts runs ("pre" or "post").
struct KillPoint {
  std::string pause;
  std::string script;
  bool committed = false;  // the kill comes after the commit
};

inline KillPoint Pause(const std::string& point, bool committed = false) {
  return {point, "", committed};
}
inline KillPoint InScript(const std::string& phase) { return {"", phase, false}; }

// The release an apply installs: a new one, or under library placement one
// whose directory the library holds already, the active version's or the
// previous one's.
struct Release {
  int64_t code;
  std::string version;
  const char* name;
};
inline const Release kNewRelease{2, "2.0.0", ""};
inline const Release kActiveAgain{10, "1.0.0", "_active_again"};
inline const Release kPreviousAgain{9, "0.9.0", "_previous_again"};

// One install root with its old version, the payload of the new one and
// the apply requests for it.
class CrashBed {
 public:
  // `root_base`: a folder to hold the install root instead of the scratch
  // folder that holds the data directory (another file system, say).
  explicit CrashBed(pb::Placement placement, Release release = kNewRelease,
                    const std::string& root_base = "")
      : bed_(root_base), placement_(placement), release_(std::move(release)) {
    markers_ = bed_.scratch / "markers";
    EXPECT_FALSE(makeDirs(markers_));
    if (placement == pb::PLACEMENT_IN_PLACE) {
      InstallOldInPlace();
    } else {
      InstallOldLibrary();
    }
    AddScripts(payload_, markers_);
    old_ = Snapshot(bed_.root);
  }

  ApplyBed& bed() { return bed_; }
  const Tree& old_tree() const { return old_; }
  const std::string& markers() const { return markers_; }

  // The staged root of `plan_id`, which holds its journal and backups.
  std::string Staged(const std::string& plan_id) const {
    return joinPath(joinPath(bed_.data_dir, "staging"), plan_id);
  }

  // Takes the root as it is now for the old version.
  void Resnapshot() { old_ = Snapshot(bed_.root); }

  // Moves the root's folder `rel` elsewhere and leaves a link to it in its
  // place: the installed files are the same, reached through the link.
  void LinkFolder(const std::string& rel) {
    const std::string elsewhere = bed_.scratch / ("linked-" + std::to_string(++links_));
    const std::string place = bed_.InRoot(rel);
    fs::rename(place, elsewhere);
    ASSERT_EQ(::symlink(elsewhere.c_str(), place.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(Snapshot(bed_.root), old_);
  }

  std::string NewPlan() { return bed_.Plan(payload_, release_.code, release_.version).plan_id(); }

  pb::UpdaterRequest Request(const std::string& plan_id) const {
    auto r = ApplyRequestFor(bed_, plan_id);
    auto* install = r.mutable_runtime()->mutable_install();
    install->set_placement(placement_);
    install->set_relaunch(false);
    install->clear_preserve();
    return r;
  }

  pb::UpdaterRequest Status() const {
    return Operation([](auto& r) { r.mutable_status(); });
  }

  // Applies `plan_id` from a host that exits at once; the session id.
  std::string Accepted(const std::string& plan_id, std::vector<std::string> env = {}) {
    zub::scratch::ScratchDir host_dir;
    StandInHost host(host_dir.path(), Request(plan_id), std::move(env));
    const auto answer = host.Apply();
    host.Exit();
    EXPECT_TRUE(answer.has_accepted()) << answer.DebugString();
    return answer.accepted().session_id();
  }

  // The answer event of one request from a host that exits at once.
  pb::UpdaterEvent Answer(const pb::UpdaterRequest& request) { return AnswerOf(request); }

  pb::StatusSnapshot StatusNow() { return Answer(Status()).status(); }

  // The other requests that settle an apply cut off before they act.
  pb::UpdaterRequest Cleanup() const {
    return Operation([](auto& r) { r.mutable_cleanup(); });
  }
  pb::UpdaterRequest SwitchTo(int64_t code) const {
    return Operation([&](auto& r) { r.mutable_switch_active()->set_code(code); });
  }
  pb::UpdaterRequest Rollback() const {
    return Operation([](auto& r) { r.mutable_rollback(); });
  }

  // Runs `request` until it stops itself at the pause point `pause` while
  // it holds the install root's lock, and kills it there.
  void CutRequest(const pb::UpdaterRequest& request, const std::string& pause) {
    zub::scratch::ScratchDir dir;
    StandInHost host(dir.path(), request,
                     {"ZUB_TEST_AUTOMATION=1", "QUORIX_TEST_PAUSE_AT=" + pause});
    int pid = 0;
    EXPECT_TRUE(Eventually([&] {
      pid = LockHolder(bed_);
      return pid > 1 && ::kill(pid, 0) == 0 && Stopped(pid);
    })) << "the request did not reach "
        << pause;
    if (pid > 1) {
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
      EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
    }
    host.Exit();
  }

  // Starts an apply of `plan_id` and kills its worker at `point`; the
  // killed session's id.
  std::string KillAt(const std::string& plan_id, const KillPoint& point) {
    std::vector<std::string> env = {"ZUB_TEST_AUTOMATION=1"};
    if (!point.pause.empty()) env.push_back("QUORIX_TEST_PAUSE_AT=" + point.pause);
    const std::string hold = markers_ + "/hold-" + point.script;
    const std::string script_pid = markers_ + "/" + point.script + ".pid";
    if (!point.script.empty()) fx::WriteBytes(hold, "");
    const std::string session = Accepted(plan_id, env);
    int worker = 0;
    EXPECT_TRUE(Eventually([&] {
      worker = LockHolder(bed_);
      if (worker <= 1 || ::kill(worker, 0) != 0) return false;
      return point.script.empty() ? Stopped(worker) : Exists(script_pid);
    })) << "the worker did not reach "
        << point.pause << point.script;
    // Never a signal to a process group or to every process.
    if (worker <= 1) {
      ADD_FAILURE() << "no worker holds the lock";
      return session;
    }
    EXPECT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return ::kill(worker, 0) != 0; }));
    if (!point.script.empty()) {
      ::unlink(hold.c_str());  // the orphaned script ends on its own
      EXPECT_TRUE(Eventually([&] {
        const int pid = std::atoi(Slurp(script_pid).c_str());
        return pid > 0 && ::kill(pid, 0) != 0;
      }));
      ::unlink(script_pid.c_str());
    }
    EXPECT_EQ(PhaseOf(bed_, session), pb::SESSION_PHASE_COPYING);
    return session;
  }

 private:
  static std::string Old(int i) { return "old content " + std::to_string(i); }
  static std::string Rel(int i) {
    return "lib/d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin";
  }
  // The old files' modes, some of which a creation mask would trim.
  static mode_t OldMode(int i) {
    if (i % 3 == 0) return 0600;
    if (i % 9 == 2) return 0666;
    return i % 3 == 1 ? 0664 : 0644;
  }
  static void PutOld(const std::string& path, const std::string& content, int i) {
    Put(path, content);
    ::chmod(path.c_str(), OldMode(i));
  }

  // The new version: most old files changed (some with new modes), every
  // eighth dropped, some added, the host's program and the sidecar.
  void BuildPayload(int files) {
    for (int i = 0; i < files; ++i) {
      if (i % 8 == 0) continue;
      payload_.File(Rel(i), "new content " + std::to_string(i) + std::string(i % 7 * 300, 'n'));
      if (i % 5 == 0) payload_.table().mutable_files()->rbegin()->set_mode(0755);
    }
    for (int j = 0; j < 40; ++j) payload_.File("lib/new/n" + std::to_string(j), "added");
    payload_.File("bin/zub-console", "program v2", 0755);
    payload_.table().mutable_files()->rbegin()->set_mode(0755);
    payload_.File(kSidecarRel, "sidecar v2", 0755);
  }

  void InstallOldInPlace() {
    constexpr int kFiles = 240;
    pb::Baseline baseline;
    baseline.set_schema(kBaselineSchema);
    baseline.set_code(1);
    for (int i = 0; i < kFiles; ++i) {
      PutOld(bed_.InRoot(Rel(i)), Old(i), i);
      auto* entry = baseline.add_files();
      entry->set_relpath(Rel(i));
      entry->set_sha256(sha256::Hex(Old(i)));
    }
    Put(bed_.InRoot("bin/zub-console"), "program v1");
    ::chmod(bed_.InRoot("bin/zub-console").c_str(), 0755);
    Put(bed_.InRoot("quorix-updater"), "sidecar v1");
    ::chmod(bed_.InRoot("quorix-updater").c_str(), 0755);
    EXPECT_FALSE(makeDirs(bed_.data_dir));
    EXPECT_FALSE(saveBaseline(joinPath(bed_.data_dir, kBaselineFile), baseline));
    BuildPayload(kFiles);
  }

  void InstallOldLibrary() {
    for (const auto& [code, version] : {std::pair<int64_t, std::string>{9, "0.9.0"},
                                        std::pair<int64_t, std::string>{10, "1.0.0"}}) {
      const std::string path = "versions/" + version;
      for (int i = 0; i < 20; ++i) PutOld(bed_.InRoot(path + "/" + Rel(i)), version + Old(i), i);
      EXPECT_FALSE(
          writeVersionMeta(bed_.InRoot(path), {code, version, path, path + "/bin/zub-console"}));
    }
    EXPECT_FALSE(writeActive(bed_.root, {10, "1.0.0", "versions/1.0.0",
                                         "versions/1.0.0/bin/zub-console", "versions/0.9.0"}));
    // A pointer that only its group may read: it keeps that mode.
    ::chmod(bed_.InRoot(kActivePointerFile).c_str(), 0640);
    Put(bed_.InRoot("quorix-updater"), "sidecar v1");
    BuildPayload(150);
  }

  // A request of this root that `set` gives its operation.
  template <typename Set>
  pb::UpdaterRequest Operation(Set set) const {
    auto r = Request("");
    r.clear_apply();
    set(r);
    return r;
  }

  ApplyBed bed_;
  pb::Placement placement_;
  Release release_;
  std::string markers_;
  fx::PayloadBuilder payload_;
  Tree old_;
  int links_ = 0;
};

// The new version as an apply that nobody interrupts leaves it.
inline Tree NewTree(pb::Placement placement, const Release& release,
                    const std::string& root_base = "") {
  CrashBed clean(placement, release, root_base);
  const std::string session = clean.Accepted(clean.NewPlan());
  EXPECT_EQ(Finished(clean.bed(), session).phase(), pb::SESSION_PHASE_COMPLETED);
  return Snapshot(clean.bed().root);
}

}  // namespace quorix::updater::crash

// Benchmark driver of scripts/bench.d/apply: an in-place apply of an
// extracted payload over an install root that holds an older copy of every
// file (so each one is backed up, journaled and replaced), timed alone, on
// an install whose old files are written out to disk as an installed
// version's are.
//
//   apply_bench prepare <work> <files> <total-bytes>
//   apply_bench apply <work>        prints the apply's wall time in seconds (up
//                                   to the point where the host may start
//                                   again), then that of the removal of the
//                                   backups which follows
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorix/internal/payload/payload.h"
#include "quorix/internal/updater/pipeline.h"
#include "quorix/internal/updater/relpath.h"
#include "testing/release_fixtures/payload_archive.h"

namespace {

namespace fs = std::filesystem;
namespace fx = quorix::release_fixtures;
namespace pb = quorix::updater::v1;
using quorix::updater::joinPath;

std::string Content(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int Prepare(const std::string& work, int files, int64_t total) {
  fx::PayloadBuilder payload;
  const size_t each = static_cast<size_t>(total / files);
  for (int i = 0; i < files; ++i) {
    const std::string rel =
        "lib/pkg" + std::to_string(i / 100) + "/module" + std::to_string(i) + ".bin";
    payload.File(rel, Content(static_cast<uint64_t>(i), each), 0644);
    fs::create_directories(fs::path(work + "/template/" + rel).parent_path());
    fx::WriteBytes(work + "/template/" + rel, "older " + std::to_string(i));
  }
  payload.Write(work + "/payload.zip", true);
  auto pkg = quorix::payload::Extract(work + "/payload.zip", work + "/staged/payload");
  if (!pkg.ok()) return Fail(pkg.error().text());
  return 0;
}

int Apply(const std::string& work) {
  auto table = quorix::payload::Inspect(work + "/payload.zip", "");
  if (!table.ok()) return Fail(table.error().text());
  const std::string root = work + "/root";
  fs::remove_all(root);
  fs::copy(work + "/template", root, fs::copy_options::recursive);
  pb::ApplySessionRecord session;
  session.set_session_id("sess-bench");
  session.set_install_root(root);
  session.set_staged_root(work + "/staged");
  session.set_placement(pb::PLACEMENT_IN_PLACE);
  pb::UpdatePlan plan;
  plan.set_code(2);
  quorix::updater::ApplyContent content{*table, work + "/staged/payload/files",
                                        work + "/staged/payload/scripts"};
  // Written out first, so the timed apply does not pay for the writeback of
  // what the preparation left dirty.
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  const quorix::Error err =
      quorix::updater::applyContentTable(work + "/data", session, plan, content, root, true);
  const auto applied = std::chrono::steady_clock::now();
  if (err) return Fail(err.text());
  // What the worker does once the host runs again.
  quorix::updater::discardBackups(session.staged_root());
  const std::chrono::duration<double> took = applied - start;
  const std::chrono::duration<double> discard = std::chrono::steady_clock::now() - applied;
  std::printf("%.3f %.3f\n", took.count(), discard.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 5)
    return Prepare(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
  if (mode == "apply" && argc == 3) return Apply(argv[2]);
  std::fprintf(stderr, "usage: apply_bench prepare <work> <files> <bytes> | apply <work>\n");
  return 2;
}

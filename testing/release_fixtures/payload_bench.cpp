// Benchmark driver of scripts/bench.d/payload: builds a large payload
// archive, and runs Sha256File or a full extraction once, so that the script
// can time each against its reference tool in the same run.
//
//   payload_bench make-archive <archive> <files> <total-bytes>
//   payload_bench sha256 <file>
//   payload_bench extract <archive> <destination>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorix/internal/model/model.h"
#include "quorix/internal/payload/payload.h"
#include "testing/release_fixtures/payload_archive.h"

namespace {

namespace fx = quorix::release_fixtures;

// Content that compresses about as well as program files do: random runs
// between runs of repeated text.
std::string Content(uint64_t seed, size_t size) {
  static const std::string kText =
      "static int handle_request(struct request *req, const char *path) {\n";
  std::string out;
  out.reserve(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    for (int i = 0; i < 512 && out.size() < size; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      out.push_back(static_cast<char>(x));
    }
    for (int i = 0; i < 8 && out.size() < size; ++i) out.append(kText, 0, size - out.size());
  }
  return out;
}

int MakeArchive(const std::string& path, int files, int64_t total) {
  fx::PayloadBuilder b;
  const size_t each = static_cast<size_t>(total / files);
  for (int i = 0; i < files; ++i) {
    const std::string rel =
        "lib/pkg" + std::to_string(i / 100) + "/module" + std::to_string(i) + ".bin";
    b.File(rel, Content(static_cast<uint64_t>(i), each), i % 10 == 0 ? 0755 : 0644);
  }
  b.Write(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-archive" && argc == 5) {
    return MakeArchive(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
  }
  if (mode == "sha256" && argc == 3) {
    auto d = quorix::model::Sha256File(argv[2]);
    if (!d.ok()) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      return 1;
    }
    std::printf("%s  %s\n", d->sha256.c_str(), argv[2]);
    return 0;
  }
  if (mode == "extract" && argc == 4) {
    auto pkg = quorix::payload::Extract(argv[2], argv[3]);
    if (!pkg.ok()) {
      std::fprintf(stderr, "%s\n", pkg.error().text().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: payload_bench make-archive <archive> <files> <bytes> | sha256 <file> | "
               "extract <archive> <dest>\n");
  return 2;
}

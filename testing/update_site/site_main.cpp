// The console's release service as a program, for the window test of the
// self-update: publishes one update on both channels whose payload carries
// the given files, writes a matching update-kit configuration, prints the
// port it bound as "port <n>" and serves until stdin closes.
//
//   update_site --config-out FILE [--version 1.14.0] [--code 1014000]
//               [--file RELPATH=SOURCE ...]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/release_fixtures/payload_archive.h"
#include "testing/update_site/update_site.h"

namespace fx = quorix::release_fixtures;

int main(int argc, char** argv) {
  std::string config_out, version = "1.14.0";
  int64_t code = 1014000;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last, without its value, fails the `i + 1` test and falls through to the
    // usage message and exit code 2.
    if (a == "--config-out" && i + 1 < argc) {
      config_out = argv[++i];
    } else if (a == "--version" && i + 1 < argc) {
      version = argv[++i];
    } else if (a == "--code" && i + 1 < argc) {
      code = std::atoll(argv[++i]);
    } else if (a == "--file" && i + 1 < argc) {
      const std::string spec = argv[++i];
      // Splits at the first '=', so `a=b=c` gives the path `a` and the source `b=c`: a source may
      // contain '=', a payload path may not.
      const size_t eq = spec.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "update_site: --file wants RELPATH=SOURCE\n");
        return 2;
      }
      files.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      std::fprintf(stderr,
                   "usage: update_site --config-out FILE [--version V] [--code N] "
                   "[--file RELPATH=SOURCE ...]\n");
      return 2;
    }
  }
  if (config_out.empty()) {
    std::fprintf(stderr, "update_site: --config-out is required\n");
    return 2;
  }

  fx::PayloadBuilder payload;
  for (const auto& [relpath, source] : files) {
    // The payload mode follows whether this process may execute the source: 0755 if so, else 0644.
    const uint32_t mode = ::access(source.c_str(), X_OK) == 0 ? 0755 : 0644;
    payload.File(relpath, fx::ReadBytes(source), mode);
    payload.table().mutable_files()->rbegin()->set_mode(mode);
  }
  char archive_path[] = "/tmp/zub-update-site-XXXXXX";
  // mkstemp creates the file and fills in the X's in place. Only the name is needed: the payload
  // is written and read back by path, then the file is removed.
  const int fd = ::mkstemp(archive_path);
  if (fd < 0) return 1;
  ::close(fd);
  payload.Write(archive_path);
  const std::string archive = fx::ReadBytes(archive_path);
  ::unlink(archive_path);

  zub::release_server::ReleaseServer server;
  std::string error;
  // The server starts first because the UpdateSite constructor already asks it for URLs.
  if (!server.Start({}, &error)) {
    std::fprintf(stderr, "update_site: %s\n", error.c_str());
    return 1;
  }
  zub::update_site::UpdateSite site(server);
  const zub::update_site::Release release{version, code, "Test release " + version,
                                          "zub-console-" + version + ".zip", archive};
  // The default code 1014000 lies above this installed code; a `--code` of 1013099 or less would
  // not be an upgrade.
  for (const char* channel : {"stable", "dev"}) site.publish(channel, 1013099, {release});
  std::ofstream(config_out) << site.config_json();

  std::printf("port %d\n", server.port());
  // Piped stdout is buffered, so without the flush a parent could wait for the port while this
  // process blocks in read.
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}

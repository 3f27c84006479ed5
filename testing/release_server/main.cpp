// The release server as a program, for benchmarks: serves one file at one
// path on 127.0.0.1 until stdin closes or a signal ends it, and prints the
// port it bound as "port <n>".
//
//   release_server --file PATH [--at /artifact.bin] [--no-ranges] [--port N]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing/release_server/release_server.h"

int main(int argc, char** argv) {
  std::string file, at = "/artifact.bin";
  bool ranges = true;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--at" && i + 1 < argc) {
      at = argv[++i];
    } else if (a == "--no-ranges") {
      ranges = false;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: release_server --file PATH [--at PATH] [--no-ranges] [--port N]\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "release_server: --file is required\n");
    return 2;
  }
  zub::release_server::ReleaseServer server;
  zub::release_server::Resource r;
  r.file = file;
  r.ranges = ranges;
  server.Set(at, r);
  std::string error;
  if (!server.Start({}, &error, port)) {
    std::fprintf(stderr, "release_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  // Block until stdin reaches its end or a signal ends the process.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}

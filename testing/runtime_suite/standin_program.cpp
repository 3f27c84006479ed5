// A stand-in program of the runtime suite (zub-exec, zub-host-setup): it
// answers "--version" with its name, the suite version and a note, as the
// real programs do, and does nothing else.
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << ZUB_PROGRAM_NAME << " v" << ZUB_SUITE_VERSION << " (stand-in)\n";
    return 0;
  }
  std::cerr << ZUB_PROGRAM_NAME << ": stand-in of the runtime suite; only --version\n";
  return 2;
}

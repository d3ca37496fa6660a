// "kestrune-bridge": the companion that must be installed beside the service.
// The desktop never starts it; it only answers "--version".

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrune-bridge 0.2.12\n");
    return 0;
  }
  std::fprintf(stderr,
               "kestrune-bridge: this companion has nothing to do here; only --version is "
               "supported\n");
  return 2;
}

// Process entry of Kestrune Desktop.
#include <csignal>
#include <string>
#include <vector>

#include "main/main.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe (the service's standard input) must fail with an
  // error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  kestrune::desktop_main(std::move(arguments));
}

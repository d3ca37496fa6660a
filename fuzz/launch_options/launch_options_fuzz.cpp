// The command line and the data directory through the launch options, against
// a scratch tree made afresh for every input: directories, a regular file and
// links where a path may point. Nothing is written outside the tree: absolute
// paths of the input are taken below it, the working directory is inside it,
// and an input whose ".." steps could climb out of it is skipped.
//
// Input: one letter choosing the data directory ("d" a directory, "m" a
// missing one, "f" a regular file, "l" a link to a directory, "r" a relative
// path), then the arguments separated by NUL bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "launch_options/launch_options.hpp"

namespace {

namespace fs = std::filesystem;

// How many levels the base lies below the tree's root.
constexpr int kBaseDepth = 4;

// False when the path's ".." steps, read from the base, leave the tree.
bool stays_in_tree(std::string_view path) {
  int depth = 0;
  for (const std::string& part : fuzz::split_all(path, '/')) {
    if (part == "..") {
      if (--depth < 1 - kBaseDepth) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

fs::path make_tree() {
  const fs::path root = fuzz::scratch() / "tree";
  fuzz::reset_dir(root);
  const fs::path base = root / "a" / "b" / "c" / "d";
  fs::create_directories(base / "data");
  fs::create_directories(base / "elsewhere" / "state");
  fs::create_directories(root / "tmp");
  fuzz::write_file(base / "file", "not a directory");
  fs::create_directory_symlink(base / "data", base / "link");
  fs::create_directory_symlink(base / "elsewhere" / "state", base / "state-link");
  fs::create_symlink(base / "nowhere", base / "dangling");
  if (::chdir(base.c_str()) != 0) fuzz::broken("cannot enter the scratch tree");
  // A smoke run makes its root in TMPDIR.
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  return base;
}

void check(const kestrune::LaunchOptions& options) {
  struct stat status {};
  fuzz::require(::lstat(options.private_state.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
                    (status.st_mode & 0777) == 0700,
                "a private-state directory that is not a private directory");
  fuzz::require(options.workspace.is_absolute() && fs::is_directory(options.workspace),
                "a workspace that is not a directory");
  fuzz::require(kestrune::is_valid_identifier(options.project, 64), "an invalid project");
  fuzz::require(options.agent_config_root.is_absolute(), "an agent directory that is not absolute");
  for (const auto& part : options.agent_config_root) {
    fuzz::require(part != "..", "an agent directory that climbs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  std::vector<std::string> arguments =
      input.empty() ? std::vector<std::string>() : fuzz::split_all(input, '\0');
  if (arguments.size() > 12) return 0;
  for (const std::string& argument : arguments) {
    if (!stays_in_tree(argument)) return 0;
  }
  const fs::path base = make_tree();
  for (std::string& argument : arguments) {
    if (!argument.empty() && argument.front() == '/') argument = base.native() + argument;
  }
  fs::path data_dir;
  switch (data[0]) {
    case 'd':
      data_dir = base / "data";
      break;
    case 'm':
      data_dir = base / "missing" / "deeper";
      break;
    case 'f':
      data_dir = base / "file";
      break;
    case 'l':
      data_dir = base / "link";
      break;
    case 'r':
      data_dir = "data";
      break;
    default:
      return 0;
  }
  auto options = kestrune::resolve_launch_options(arguments, data_dir);
  if (options) {
    check(*options);
    if (options->smoke) {
      fuzz::require(options->smoke_root != nullptr, "a smoke run without its root");
      const fs::path smoke_root = options->smoke_root->path();
      options = platform::fail(std::string("released"));
      fuzz::require(!fs::exists(smoke_root), "a smoke root left behind");
    }
  }
  return 0;
}

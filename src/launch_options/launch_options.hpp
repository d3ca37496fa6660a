// Launch options, private directories and the paths of the service files.
//
// Every failure is a ready-to-show message; the underlying system error is dropped.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kestrune {

// A temporary directory that is removed, with everything in it, when released.
class TemporaryDirectory {
 public:
  // Creates <parent>/<prefix><6 random characters>; path() is its canonical
  // absolute path, even when `parent` is relative.
  static platform::Result<std::unique_ptr<TemporaryDirectory>> create(
      const std::filesystem::path& parent, std::string_view prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Removes the directory and everything in it now, once, whoever else still
  // holds it: the process may end before the last holder lets go.
  void remove_now();

 private:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::atomic<bool> removed_{false};
};

struct LaunchOptions {
  std::filesystem::path workspace;  // canonical
  std::filesystem::path private_state;  // canonical
  std::string project;
  std::filesystem::path agent_config_root;  // absolute, as given or derived
  std::shared_ptr<TemporaryDirectory> smoke_root;  // smoke mode only
  bool smoke = false;
};

struct SidecarPaths {
  std::filesystem::path web_executable;  // joined, not canonical
  std::filesystem::path web_dir;  // joined, not canonical
};

// `arguments` are those after the program name, as byte strings.
platform::Result<LaunchOptions> resolve_launch_options(const std::vector<std::string>& arguments,
                                                       const std::filesystem::path& data_dir);

std::filesystem::path default_workspace_dir(const std::filesystem::path& root,
                                            std::string_view project);
std::filesystem::path default_private_state_dir(const std::filesystem::path& root,
                                                std::string_view project);

// Forces an existing real directory to mode 0700 through a descriptor opened
// without following links. Returns the given message on any failure.
platform::Result<void> secure_private_dir(const std::filesystem::path& path,
                                          const std::string& message);

bool is_valid_identifier(std::string_view text, std::size_t max_length);

// `program_dir` is the directory of the running executable; empty when unknown.
platform::Result<SidecarPaths> resolve_sidecar_paths(const std::filesystem::path& program_dir,
                                                     const std::filesystem::path& resource_dir);

std::string resources_missing_error();

// True only for a regular file; a symbolic link is never one. Call it qualified:
// argument lookup also finds std::filesystem::is_regular_file, which follows links.
bool is_regular_file(const std::filesystem::path& path);

std::string title_without_version(std::string_view text);

}  // namespace kestrune

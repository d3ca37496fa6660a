// Shared helpers of the connection tests: a temporary root laid out like a
// launch (canonical workspace and private-state directory), and small writers.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launch_options/launch_options.hpp"

namespace connection_test {

namespace fs = std::filesystem;

inline const std::string kToken(64, 'a');

// <tmp>/kestrune-connection-XXXXXX with workspace/ and state/ inside; removed
// with everything in it when the test ends.
class TempRoot {
 public:
  TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") +
                          "/kestrune-connection-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "workspace");
    fs::create_directories(root_ / "state");
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const fs::path& path() const { return root_; }
  fs::path workspace() const { return root_ / "workspace"; }
  fs::path state() const { return root_ / "state"; }

  kestrune::LaunchOptions options(const std::string& project = "demo-project") const {
    kestrune::LaunchOptions options;
    options.workspace = workspace();
    options.private_state = state();
    options.project = project;
    options.agent_config_root = root_ / "agent-config";
    return options;
  }

 private:
  fs::path root_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ready_url(int port, const std::string& token = kToken) {
  return "http://127.0.0.1:" + std::to_string(port) + "/#token=" + token;
}

// A ready record of service "svc-1" for the root's project and workspace.
inline nlohmann::json ready_record(const TempRoot& root, const std::string& url) {
  return {{"url", url},
          {"service_id", "svc-1"},
          {"project_id", "demo-project"},
          {"workspace", root.workspace().string()}};
}

// A loopback port on which nothing listens (bound once, then released).
inline int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace connection_test

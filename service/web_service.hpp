// The HTTP side of the service: the loopback listener, the bearer-token check
// and the endpoints the desktop shell uses, plus the web directory's files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hand_off.hpp"
#include "platform/result.hpp"
#include "service_files.hpp"
#include "test_options.hpp"

namespace kestrune::web {

struct ServiceIdentity {
  std::string service_id;
  std::string token;  // 64 lower-case hex digits; never logged
  std::string project;
  std::string workspace;  // as given on the command line, reported as such
  std::filesystem::path canonical_workspace;  // where attachments go
  std::filesystem::path canonical_web_dir;
};

// Compares "Bearer <token>" with an Authorization header in time that does
// not depend on where they differ.
bool bearer_matches(std::string_view header, std::string_view token);

class WebService {
 public:
  // `on_finish_accepted` runs (on a request thread) once the finish of a
  // shutdown has been accepted and journaled; the owner then stops the service.
  WebService(ServiceIdentity identity, TestOptions options, LifecycleJournal& journal,
             std::function<void()> on_finish_accepted);
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Listens on 127.0.0.1 on a port the kernel picks; returns the port.
  platform::Result<int> bind();
  // Serves requests until stop(); returns false when serving failed. Every
  // request has been answered when it returns.
  bool run();
  // True once run() has started accepting connections.
  bool running() const;
  // Closes the listener; run() then returns. Call it once, after running()
  // turned true.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::web

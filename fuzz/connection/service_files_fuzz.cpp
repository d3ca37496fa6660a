// The service's files in the private-state directory as the shell reads them:
// the ready file (checked against this launch's project and workspace) and the
// tail of the lifecycle journal.
//
// Input: "r" then the ready file's bytes, or "j" then the journal's bytes.
// "@WORKSPACE@" and "@STATE@" stand for the scratch workspace and private-state
// paths, so that seeds can name this launch.
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/journal.hpp"
#include "connection/ready_file.hpp"
#include "fuzz_support.hpp"

namespace {

const kestrune::LaunchOptions& scratch_launch() {
  static const kestrune::LaunchOptions options = [] {
    kestrune::LaunchOptions made;
    made.workspace = fuzz::scratch() / "workspace";
    made.private_state = fuzz::scratch() / "state";
    made.project = "demo-project";
    made.agent_config_root = fuzz::scratch() / "agent-config";
    fuzz::reset_dir(made.workspace);
    fuzz::reset_dir(made.private_state);
    return made;
  }();
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& options = scratch_launch();
  std::string bytes(fuzz::as_text(data + 1, size - 1));
  bytes = fuzz::substitute(std::move(bytes), "@WORKSPACE@", options.workspace.native());
  bytes = fuzz::substitute(std::move(bytes), "@STATE@", options.private_state.native());
  switch (data[0]) {
    case 'r': {
      const auto path = options.private_state / "web-ready.json";
      fuzz::write_file(path, bytes);
      const auto read = kestrune::read_ready_file(path, options);
      if (read && *read) {
        const kestrune::ServiceConnection& connection = **read;
        fuzz::require(connection.token.size() == 64, "a connection without its token");
        fuzz::require(
            connection.url.rfind("http://127.0.0.1", 0) == 0 && connection.url.size() > 70 &&
                connection.url.compare(connection.url.size() - 64, 64, connection.token) == 0,
            "a connection url that is not the loopback address with the token");
        const std::string origin = kestrune::url_origin_string(connection);
        fuzz::require(origin.find('#') == std::string::npos &&
                          origin.find(connection.token) == std::string::npos,
                      "an origin that carries the token");
      }
      (void)kestrune::read_ready_file(path, options, std::string("svc-1"));
      break;
    }
    case 'j': {
      fuzz::write_file(options.private_state / std::string(kestrune::kLifecycleJournalName), bytes);
      if (const auto tail = kestrune::read_lifecycle_tail(options.private_state)) {
        fuzz::require(tail->size() <= kestrune::kJournalTailLimit, "a journal tail over its limit");
      }
      (void)kestrune::lifecycle_listener_closed(options, "svc-1");
      (void)kestrune::lifecycle_finish_accepted(options, "svc-1");
      break;
    }
    default:
      break;
  }
  return 0;
}

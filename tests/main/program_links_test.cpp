// The supervisor thread as the setup starts it, with the program's links,
// against a running stand-in service on loopback.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_test_support.hpp"
#include "lifecycle/supervisor_thread.hpp"
#include "main/program_links.hpp"
#include "service/stand_in.hpp"
#include "shell_state/shell_state.hpp"
#include "webview_policy/webview_policy.hpp"

using namespace std::chrono_literals;
namespace command = kestrune::supervisor_command;

namespace {

// The thread body the setup starts, with the program's links: the
// supervisor's reports become lifecycle updates of a complete shell state,
// the probe for an existing service is the real one (here it finds a running
// stand-in of the same build and attaches), and once the supervisor is done
// the receiver is gone. When the program is exiting by then, the body asks
// for the exit itself (the attached service's end is dropped then).
TEST(SupervisorThread, RunsTheSupervisorWithTheProgramsLinks) {
  struct Case {
    std::string what;
    bool exiting_first;  // the program is exiting before the supervisor is done
    bool exit_requested;
  };
  const std::vector<Case> cases = {
      {"a quit while attached: the tray keeps the program", false, false},
      {"the attached service ends while the program is exiting", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto running = stand_in::StandIn::start_ready();
    ASSERT_TRUE(running.ok()) << running.error();
    stand_in::StandIn& service = *running.value();
    kestrune::LaunchOptions options;
    options.workspace = service.workspace();
    options.private_state = service.private_state();
    options.project = service.project();
    options.agent_config_root = service.agent_config_root();
    kestrune::SidecarPaths sidecars;
    sidecars.web_executable = KESTRUNE_STAND_IN_TEST_EXE;
    sidecars.web_dir = service.web_dir();

    ipc_test::StateFixture fixture;
    auto cells = kestrune::new_webview_policy_cells();
    auto context = std::make_unique<kestrune::LifecycleContext>();
    context->command_tx = fixture.state->command_tx;
    context->window_close = fixture.window_close;
    context->pending_prompt_id = fixture.prompt;
    context->service_origin = cells.service_origin;
    context->connection = cells.connection;
    context->navigation_origin = cells.navigation_origin;
    context->app_state = fixture.state;
    context->reveal = fixture.state->reveal;
    context->exiting = fixture.exiting;
    std::promise<void> returned;
    auto done = returned.get_future();
    auto links = kestrune::new_program_links(std::move(context), options,
                                             platform::Result<kestrune::SidecarPaths>(sidecars));
    std::thread thread([&, links = std::move(links)]() mutable {
      kestrune::supervisor_thread(options, platform::Result<kestrune::SidecarPaths>(sidecars),
                                  std::move(*fixture.receiver),
                                  fixture.window_close->quit_started(), platform::App{},
                                  std::move(links));
      returned.set_value();
    });
    auto state = [&] { return kestrune::to_json(kestrune::connection_state_snapshot(*fixture.state)); };
    for (int i = 0; i < 500 && state().value("state", "") != "connected"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state().value("state", ""), "connected");
    EXPECT_EQ(state().value("mode", ""), "existing");
    EXPECT_EQ(state().value("serviceId", ""), service.service_id());
    EXPECT_EQ(cells.service_origin->value, service.origin());
    EXPECT_TRUE(fixture.window_close->is_attached_service(service.service_id()));

    if (c.exiting_first) {
      fixture.exiting->store(true);
      service.close_stdin();  // it closes its listener and says so in its journal
    } else {
      fixture.window_close->quit_started()->store(true);
      (void)fixture.state->command_tx.send(command::Shutdown{});
    }
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    if (!ended) (void)fixture.state->command_tx.send(command::Shutdown{});
    thread.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(fixture.window_close->exit_started(), c.exit_requested);
    EXPECT_EQ(state().value("state", ""), "connected");
    // The receiver went with the thread: a later command finds no supervisor.
    EXPECT_TRUE(fixture.state->command_tx.send(command::Shutdown{}).has_value());
    if (!c.exiting_first) {
      EXPECT_FALSE(service.exit_status()) << "an attached service is never stopped";
    }
  }
}
}  // namespace

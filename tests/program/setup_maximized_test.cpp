// A normal start under a window manager with a saved geometry that was
// maximized: the window is created hidden and not yet maximized, and its
// first reveal maximizes it.
#include <chrono>
#include <fstream>

#include "main_window/main_window.hpp"
#include "program_harness.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

TEST(MaximizedStart, TheSavedMaximizedWindowIsMaximizedWhenItIsRevealed) {
  const auto private_state = ProgramEnvironment::data() / "Kestrune" / "state" / "first-trune";
  std::filesystem::create_directories(private_state);
  WindowState saved;
  saved.x = 120;
  saved.y = 90;
  saved.width = 1000;
  saved.height = 700;
  saved.maximized = true;
  saved.scale_factor = 1.0;
  std::ofstream(private_state / "desktop-window-state.json") << serialize_window_state(saved);

  Program p = start_program({});
  ASSERT_TRUE(p.main);
  EXPECT_FALSE(p.main->is_visible().value_or(true)) << "created hidden";
  EXPECT_TRUE(p.app.state<RevealState>()->maximize_on_reveal.load());

  // No service lies beside the test program: the supervisor's error notice
  // reveals the window, which the reveal maximizes.
  ASSERT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(spin_until([&] { return p.main->is_maximized().value_or(false); },
                         std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kestrune::test

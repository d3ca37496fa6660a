// A smoke start: the main window is shown at once at its default size, with
// no tray icon, no geometry store and no reveal fallback, and the page sees a
// smoke run that is still connecting.
#include "launch_options/launch_options.hpp"
#include "main_window/main_window.hpp"
#include "program_harness.hpp"
#include "tray/tray_state.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

TEST(SmokeStart, ShownAtOnceWithoutTrayOrGeometryAndStillConnecting) {
  Program p = start_program({"--smoke"});
  ASSERT_TRUE(p.main);
  EXPECT_EQ(p.main->is_visible().value_or(false), true) << "shown by the setup itself";
  EXPECT_EQ(p.main->is_maximized().value_or(true), false);
  EXPECT_EQ(p.main->inner_size().value_or(platform::PhysicalSize{}),
            (platform::PhysicalSize{1280, 800}));
  EXPECT_FALSE(p.app.state<WindowStateStore>());
  EXPECT_FALSE(p.app.state<RevealState>()->maximize_on_reveal.load());
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->has_tray_icon());
  // Defaults: no appearance file in the fresh smoke root.
  EXPECT_EQ(web_view_background(p), (platform::Rgba{0xFC, 0xFC, 0xFD, 0xFF}));

  auto options = p.app.state<LaunchOptions>();
  ASSERT_TRUE(options && options->smoke_root);
  EXPECT_EQ(options->smoke_root->path().parent_path(),
            std::filesystem::canonical(std::getenv("TMPDIR")));
  EXPECT_TRUE(std::filesystem::is_directory(options->private_state / "desktop-webview"));

  ASSERT_TRUE(page_ready(p));
  // No service lies beside the test program: the supervisor tells the page
  // why, as an error state, instead of failing the setup.
  Json reply;
  spin_until([&] {
    reply = p.invoke("desktop_bootstrap_state");
    return reply.contains("ok") && reply["ok"]["connection"]["state"] == "error";
  }, std::chrono::seconds(10));
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["smoke"], true);
  EXPECT_EQ(reply["ok"]["connection"]["state"], "error") << reply.dump();
  EXPECT_EQ(reply["ok"]["connection"]["message"],
            "桌面服务或 Web 资源缺失，请先运行 npm --prefix desktop run prepare:app。");
  EXPECT_EQ(reply["ok"]["capabilities"]["drop"], false);

  // Last, as it begins the quit: a close request is vetoed (the window
  // stays) and, in smoke mode, the close protocol quits at once; with no
  // supervisor to stop, the exit follows. (No event loop runs here to end.)
  ASSERT_TRUE(p.main->close());
  EXPECT_TRUE(spin_until([&] { return p.window_close->exit_started(); }));
  EXPECT_TRUE(p.window_close->exiting()->load());
  EXPECT_EQ(p.app.get_window("main"), p.main) << "the close was vetoed";
  EXPECT_EQ(p.main->is_visible().value_or(true), false);
}

}  // namespace
}  // namespace kestrune::test

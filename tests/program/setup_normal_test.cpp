// A normal start under a window manager: the main window is created hidden
// with the saved look, revealed by the fallback, and the page's commands and
// the window-state event reach the real window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "launch_options/launch_options.hpp"
#include "main_window/main_window.hpp"
#include "program_harness.hpp"
#include "tray/tray_state.hpp"
#include "window_state/window_geometry.hpp"
// Last: X11's macros (None, Bool) would clobber names in the headers above.
#include <gdk/gdkx.h>

namespace kestrune::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

std::filesystem::path private_state() {
  return ProgramEnvironment::data() / "Kestrune" / "state" / "first-trune";
}

struct Started {
  Program program;
  std::chrono::steady_clock::time_point set_up_at;
};

// One program for the whole binary, as there is one per process.
Started& started() {
  static Started* once = [] {
    std::filesystem::create_directories(private_state());
    std::ofstream(private_state() / "desktop-appearance.json")
        << R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.25})";
    auto* s = new Started{start_program({}), std::chrono::steady_clock::now()};
    return s;
  }();
  return *once;
}

const Program& program() { return started().program; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void pause_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

TEST(NormalStart, HiddenWithTheSavedLookThenRevealedByTheFallback) {
  const Program& p = program();
  ASSERT_TRUE(p.main);
  EXPECT_EQ(p.main->is_visible().value_or(true), false) << "created hidden";
  EXPECT_TRUE(prefers_dark());
  EXPECT_EQ(web_view_background(p), (platform::Rgba{0x0E, 0x0E, 0x10, 0xFF}));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(p.view()), 1.25);
  EXPECT_EQ(p.main->title().value_or(""), "Kestrune");
  EXPECT_TRUE(p.app.state<WindowStateStore>());
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->has_tray_icon());

  // No service lies beside the test program: the supervisor's error notice
  // reveals the window (the real program's fallback reveal is tested with
  // the program itself).
  ASSERT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); },
                         std::chrono::seconds(5)));
  EXPECT_TRUE(p.app.state<RevealState>()->revealed.load());
  EXPECT_EQ(p.main->is_maximized().value_or(true), false);
}

TEST(NormalStart, BootstrapStateShowsTheMissingServiceWithTheSavedAppearance) {
  const Program& p = program();
  ASSERT_TRUE(page_ready(p));
  Json reply;
  spin_until([&] {
    reply = p.invoke("desktop_bootstrap_state");
    return reply.contains("ok") && reply["ok"]["connection"]["state"] == "error";
  }, std::chrono::seconds(10));
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json& state = reply["ok"];
  EXPECT_EQ(state["smoke"], false);
  EXPECT_EQ(state["connection"]["state"], "error") << state.dump();
  EXPECT_EQ(state["connection"]["message"],
            "桌面服务或 Web 资源缺失，请先运行 npm --prefix desktop run prepare:app。");
  EXPECT_EQ(state["appearance"]["preference"], "dark") << state.dump();
  EXPECT_EQ(state["appearance"]["resolved"], "dark");
  EXPECT_EQ(state["appearance"]["zoom"], 1.25);
  EXPECT_EQ(state["capabilities"]["tray"], false);
  EXPECT_EQ(state["capabilities"]["keepAwake"], false) << state["capabilities"].dump();
  EXPECT_EQ(state["closeBehavior"]["behavior"], "ask") << state["closeBehavior"].dump();
}

TEST(NormalStart, SetAppearanceReachesTheRealWindowAndTheFile) {
  const Program& p = program();
  ASSERT_TRUE(page_ready(p));
  Json reply = p.invoke("desktop_set_appearance",
                        {{"preference", "light"}, {"resolved", "light"}, {"uiZoom", 1.1}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(p.view()), 1.1);
  EXPECT_FALSE(prefers_dark());
  EXPECT_EQ(web_view_background(p), (platform::Rgba{0xFC, 0xFC, 0xFD, 0xFF}));
  EXPECT_EQ(read_file(private_state() / "desktop-appearance.json"),
            R"({"appearance":{"preference":"light","resolved":"light"},"zoom":1.1})");

  reply = p.invoke("desktop_set_appearance",
                   {{"preference", "system"}, {"resolved", "dark"}, {"uiZoom", 1.0}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(p.view()), 1.0);
  EXPECT_EQ(web_view_background(p), (platform::Rgba{0x0E, 0x0E, 0x10, 0xFF}));
}

TEST(NormalStart, ToggleMaximizeAndAlwaysOnTopUnderAWindowManager) {
  const Program& p = program();
  ASSERT_TRUE(page_ready(p));
  ASSERT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); },
                         std::chrono::seconds(5)));
  ASSERT_EQ(p.run("window.__toggleStates = [];"
                  "await window.__KESTRUNE_IPC__.listen('desktop:window-state',"
                  "  (e) => window.__toggleStates.push(e.payload));"
                  "return true;"),
            Json(true));
  auto toggle_states = [&] { return p.run("return window.__toggleStates;"); };
  // Until the events of what went before (the debounced one after a resize
  // among them) have all arrived.
  auto quiet = [&] {
    for (int i = 0; i < 20; ++i) {
      const auto seen = toggle_states().size();
      pause_for(std::chrono::milliseconds(250));
      if (toggle_states().size() == seen) return;
    }
  };
  // The window manager carries the request out after it was made: the reply
  // is the state the window then has, and the first event the page gets
  // after the call says the same.
  for (const bool maximized : {true, false}) {
    SCOPED_TRACE(maximized ? "maximize" : "restore");
    quiet();
    ASSERT_EQ(p.run("window.__toggleStates.length = 0; return true;"), Json(true));
    const Json reply = p.invoke("kestrune_window_toggle_maximize");
    ASSERT_EQ(reply, (Json{{"ok", maximized}})) << reply.dump();
    EXPECT_EQ(p.main->is_maximized().value_or(!maximized), maximized);
    Json states;
    EXPECT_TRUE(spin_until(
        [&] {
          states = toggle_states();
          return states.is_array() && !states.empty();
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(states.is_array() && !states.empty()) << states.dump();
    EXPECT_EQ(states.front()["maximized"], maximized) << states.dump();
  }

  // What the window manager itself says of the window.
  auto above = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(p.gtk_window()));
    if (!gdk) return false;
    const std::string command =
        "xprop -id " + std::to_string(gdk_x11_window_get_xid(gdk)) + " _NET_WM_STATE";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  };
  Json reply = p.invoke("desktop_set_window_prefs", {{"alwaysOnTop", true}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["alwaysOnTop"], true);
  EXPECT_TRUE(spin_until(above, std::chrono::seconds(5)));
  reply = p.invoke("desktop_set_window_prefs", {{"alwaysOnTop", false}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_TRUE(spin_until([&] { return !above(); }, std::chrono::seconds(5)));
}

TEST(NormalStart, WindowStateAtOnceOnFocusAndOnceAfterABurstOfResizes) {
  const Program& p = program();
  ASSERT_TRUE(page_ready(p));
  const Json listening = p.run(
      "window.__states = [];"
      "await window.__KESTRUNE_IPC__.listen('desktop:window-state',"
      "  (e) => window.__states.push(e.payload));"
      "return true;");
  ASSERT_EQ(listening, Json(true)) << listening.dump();
  auto states = [&] { return p.run("return window.__states;"); };
  auto clear = [&] { p.run("window.__states.length = 0; return true;"); };

  // Another window takes the focus, then the main window gets it back.
  ASSERT_TRUE(spin_until([&] { return p.main->is_focused().value_or(false); },
                         std::chrono::seconds(5)));
  clear();
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  const Json focus_in{{"maximized", false}, {"focused", true}};
  const Json focus_out{{"maximized", false}, {"focused", false}};
  EXPECT_TRUE(spin_until(
      [&] {
        const Json s = states();
        return std::find(s.begin(), s.end(), focus_out) != s.end();
      },
      std::chrono::seconds(5)))
      << states().dump();
  // Only the event of the main window's own first focus may come before it:
  // on a loaded machine it can still be on its way when the list is cleared.
  for (const Json& state : states()) {
    if (state == focus_out) break;
    EXPECT_EQ(state, focus_in) << states().dump();
  }
  clear();
  ASSERT_TRUE(p.main->set_focus());
  EXPECT_TRUE(spin_until(
      [&] {
        const Json s = states();
        return !s.empty() && s.back() == focus_in;
      },
      std::chrono::seconds(5)))
      << states().dump();
  gtk_widget_destroy(other);
  pause_for(std::chrono::milliseconds(300));

  // Five resizes in a row: the debouncer waits for 40 ms of quiet and sends
  // one event. (They are asked for back to back: with pauses between them a
  // loaded machine may let 40 ms pass between two of their configure events,
  // and then two events are right.)
  clear();
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.main->set_inner_size(platform::PhysicalSize{900 + 20 * i, 640}));
  }
  pause_for(std::chrono::milliseconds(400));
  const Json after_burst = states();
  ASSERT_EQ(after_burst.size(), 1u) << after_burst.dump();
  EXPECT_EQ(after_burst[0]["maximized"], false);
  EXPECT_EQ(p.main->inner_size().value_or(platform::PhysicalSize{}),
            (platform::PhysicalSize{980, 640}));

  // The geometry store saw the resizes too and writes the last size once
  // the window has been still for its own, longer pause.
  EXPECT_TRUE(spin_until(
      [&] {
        const std::string text = read_file(private_state() / "desktop-window-state.json");
        const Json saved = Json::parse(text, nullptr, false);
        return saved.is_object() && saved.value("width", 0) == 980 &&
               saved.value("height", 0) == 640;
      },
      std::chrono::seconds(5)))
      << read_file(private_state() / "desktop-window-state.json");
}

}  // namespace
}  // namespace kestrune::test

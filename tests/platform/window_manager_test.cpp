// What needs a window manager: maximizing, minimizing, focus and the window
// events that follow them, from the native side and from the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"

// Last: X11's macros (None, Bool) would clobber names in the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace platform {
namespace {

using test::spin_until;

constexpr const char* kIndexHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/app.js"></script></head><body>page</body></html>)";

// The page asks the built-in for a toggle as soon as it loads. It then invokes "toggled" on
// success or on failure, with the error text on failure, so the test sees that the page ran either
// way.
constexpr const char* kAppJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
ipc.invoke("window:toggle_maximize", {}).then(
  () => ipc.invoke("toggled", {}),
  (error) => ipc.invoke("toggled", { error: String(error) }));
)JS";

// One App serves the whole binary. The security policy lets the page reach ipc:, and the invoke
// handler records every command's name before answering only "toggled".
struct Fixture : ::testing::Test {
  static App& app() {
    static App* app = [] {
      AppContext context;
      context.config.content_security_policy =
          "default-src 'none'; script-src 'self'; connect-src 'self' ipc:";
      context.assets = std::make_shared<test::MapAssets>(
          std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/app.js", kAppJs}});
      // The built-in is granted only to windows whose label matches "main", which is the label
      // open() gives, and only in the local context.
      context.grant.grant("window:toggle_maximize",
                          {CommandGrant{*WindowPattern::compile("main"), ExecutionContext::Local}});
      AppBuilder builder;
      builder.invoke_handler([](IpcCall call) {
        // Every command is recorded, including the built-in and commands this handler returns
        // false for.
        calls().push_back(call.command);
        if (call.command != "toggled") return false;
        call.resolver->resolve(nullptr);
        return true;
      });
      auto built = builder.build(std::move(context));
      if (!built) std::abort();
      return new App(std::move(built).value());
    }();
    return *app;
  }
  // This is a function-local static, so the capture-less handler can reach it. Because it outlives
  // each test, TearDown clears it.
  static std::vector<std::string>& calls() {
    static std::vector<std::string> seen;
    return seen;
  }

  std::shared_ptr<Window> open(const std::string& url) {
    WindowSettings settings;
    settings.label = "main";
    settings.url = url;
    settings.inner_width = 640;
    settings.inner_height = 480;
    // The window is visible, so the window manager maps it and gives it focus, which the tests
    // below wait for.
    settings.visible = true;
    auto window = app().create_window(std::move(settings));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    window_ = *window;
    // Every window event is appended to this test's events_, in the order it arrives.
    window_->on_event([this](const WindowEvent& event) { events_.push_back(event); });
    return window_;
  }

  // Only window_ is destroyed here. Windows from extra_window and GTK widgets must be destroyed by
  // the test that made them.
  void TearDown() override {
    if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)) gtk->destroy_now();
    calls().clear();
  }

  // Copies out the events of one variant alternative, keeping their order.
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& event : events_) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }

  std::shared_ptr<Window> window_;
  std::vector<WindowEvent> events_;
};

// The window manager carries out a maximize or restore after the request:
// right after it the window still reads as before, and a wait for the new
// state ends when the state arrives, well before its bound.
TEST_F(Fixture, WaitForTheMaximizedStateEndsWhenTheWindowManagerSetsIt) {
  auto window = open("");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] { return window->is_focused().value_or(false); }));

  bool at_once = false;
  // When the wanted state already holds, the callback runs before when_maximized returns.
  window->when_maximized(false, std::chrono::seconds(10), [&] { at_once = true; });
  EXPECT_TRUE(at_once) << "the window is not maximized already";

  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "maximize" : "restore");
    ASSERT_TRUE(wanted ? window->maximize() : window->unmaximize());
    // The fallback value_or(wanted) makes a failed read fail this expectation too, instead of
    // passing as the old state.
    EXPECT_EQ(window->is_maximized().value_or(wanted), !wanted)
        << "the window manager has not acted yet";
    std::optional<bool> seen;
    int calls = 0;
    const auto asked = std::chrono::steady_clock::now();
    window->when_maximized(wanted, std::chrono::seconds(10), [&] {
      ++calls;
      seen = window->is_maximized().value_or(!wanted);
    });
    ASSERT_TRUE(spin_until([&] { return seen.has_value(); }, std::chrono::seconds(15)));
    EXPECT_EQ(*seen, wanted);
    // Ten seconds is the wait's own bound. Ending sooner shows that the state change ended it, not
    // the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10))
        << "ended by its bound, not by the state";
    // Nothing more comes, not even when the bound passes.
    spin_until([] { return false; }, std::chrono::milliseconds(200));
    // The 200 ms spin gives a second callback time to arrive; exactly one call must have happened.
    EXPECT_EQ(calls, 1);
  }

  // A window destroyed during the wait ends it.
  ASSERT_TRUE(window->maximize());
  bool ended = false;
  window->when_maximized(true, std::chrono::seconds(10), [&] { ended = true; });
  EXPECT_FALSE(ended);
  // Destroying the window ends the pending wait at once, so `ended` is already true on the next
  // line.
  std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now();
  EXPECT_TRUE(ended);
}

TEST_F(Fixture, MaximizeMinimizeFocusAndTheirEvents) {
  auto window = open("");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] {
    auto focused = events_of<window_event::Focused>();
    return !focused.empty() && focused.back().focused;
  })) << "the window manager focuses a new window";
  EXPECT_TRUE(window->is_focused().value_or(false));

  ASSERT_TRUE(window->maximize());
  ASSERT_TRUE(spin_until([&] { return window->is_maximized().value_or(false); }));
  // A width above the 640 it opened with shows that the Resized event belongs to the maximize.
  ASSERT_TRUE(spin_until([&] {
    auto resized = events_of<window_event::Resized>();
    return !resized.empty() && resized.back().size.width > 640;
  })) << "a maximized window reports its new physical size";
  auto size = window->inner_size();
  ASSERT_TRUE(size);
  // The last Resized event must agree with what inner_size reads now.
  EXPECT_EQ(events_of<window_event::Resized>().back().size, *size);

  ASSERT_TRUE(window->unmaximize());
  ASSERT_TRUE(spin_until([&] { return !window->is_maximized().value_or(true); }));

  // Moved events counted before the move are ignored, so moves from the maximize and restore
  // cannot satisfy the wait.
  const auto moves_before = events_of<window_event::Moved>().size();
  ASSERT_TRUE(window->set_outer_position(PhysicalPosition{100, 120}));
  ASSERT_TRUE(spin_until([&] {
    const auto moves = events_of<window_event::Moved>();
    auto position = window->outer_position();
    // The 200 bounds accept a position near the requested (100, 120) without needing it exactly,
    // but it must match the last Moved event.
    return moves.size() > moves_before && position && moves.back().position == *position &&
           position->x < 200 && position->y < 200;
  })) << "a move is reported where the window now is";

  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(spin_until([&] { return window->is_minimized().value_or(false); }));
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(spin_until([&] { return !window->is_minimized().value_or(true); }));
}

TEST_F(Fixture, PageTogglesMaximizeThroughTheGrantedBuiltin) {
  auto window = open("index.html");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] {
    return std::find(calls().begin(), calls().end(), "toggled") != calls().end();
  }));
  ASSERT_TRUE(spin_until([&] { return window->is_maximized().value_or(false); }));
}

// These windows are not kept in windows_ or window_, so the caller must destroy them.
std::shared_ptr<Window> extra_window(const std::string& label, bool visible) {
  WindowSettings settings;
  settings.label = label;
  settings.inner_width = 640;
  settings.inner_height = 480;
  settings.visible = visible;
  auto window = Fixture::app().create_window(std::move(settings));
  EXPECT_TRUE(window) << (window ? "" : window.error());
  return window ? *window : nullptr;
}

// The urgency flag as the window manager reads it, from the X window's hints.
bool urgent_on_x(const std::shared_ptr<Window>& window) {
  // The web view's toplevel is the native window. When it has no GdkWindow yet, the window counts
  // as not urgent.
  auto* gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->web_view();
  GdkWindow* gdk_window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(gtk)));
  if (!gdk_window) return false;
  // XGetWMHints gives null when no hints are set. Any hints it gives are released with XFree.
  XWMHints* hints = XGetWMHints(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window)),
                                GDK_WINDOW_XID(gdk_window));
  const bool urgent = hints && (hints->flags & XUrgencyHint) != 0;
  if (hints) XFree(hints);
  return urgent;
}

TEST_F(Fixture, AttentionRequestMarksAnUnfocusedWindowUntilItIsFocused) {
  auto window = open("");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] { return window->is_focused().value_or(false); }));
  // A request while the window has focus must leave the urgency hint unset.
  ASSERT_TRUE(window->request_user_attention());
  ASSERT_TRUE(test::drain(app()));
  EXPECT_FALSE(urgent_on_x(window)) << "the focused window has the user's attention";

  // A second visible window takes the focus, so the next request is made while unfocused.
  auto other = extra_window("other", true);
  ASSERT_TRUE(other);
  ASSERT_TRUE(spin_until([&] { return !window->is_focused().value_or(true); }));
  ASSERT_TRUE(window->request_user_attention());
  EXPECT_TRUE(spin_until([&] { return urgent_on_x(window); }));
  EXPECT_FALSE(window->is_focused().value_or(true)) << "the request does not take the focus";

  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(spin_until([&] { return window->is_focused().value_or(false); }));
  EXPECT_TRUE(spin_until([&] { return !urgent_on_x(window); })) << "answered by the focus";
  // The other window is destroyed here, since TearDown destroys only window_.
  std::dynamic_pointer_cast<detail::GtkWebWindow>(other)->destroy_now();
}

// A panel along the top edge takes its height from the work area; a hidden
// window is centred in what is left.
TEST_F(Fixture, WorkAreaLeavesOutPanels) {
  // A dock-type window that reserves a strut acts as a desktop panel for the window manager.
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_default_size(GTK_WINDOW(panel), 1920, 40);
  gtk_widget_realize(panel);
  // left, right, top, bottom, then the start and end of each edge's span.
  const gulong strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 1919, 0, 0};
  // For format 32, GDK takes the property data as an array of longs, hence gulong.
  gdk_property_change(gtk_widget_get_window(panel), gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE),
                      gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(strut), 12);
  gtk_widget_show(panel);

  auto window = extra_window("centred", false);
  ASSERT_TRUE(window);
  // The window manager applies the strut after the panel is shown, so the test waits until the
  // work area starts at y = 40.
  ASSERT_TRUE(spin_until([&] {
    auto monitor = window->primary_monitor();
    return monitor && monitor->has_value() && (*monitor)->work_area_position.y == 40;
  })) << "the window manager took the panel from the work area";
  auto monitor = *window->primary_monitor();
  EXPECT_EQ(monitor->work_area_position, (PhysicalPosition{0, 40}));
  EXPECT_EQ(monitor->work_area_size, (PhysicalSize{1920, 1040}));
  EXPECT_EQ(monitor->size, (PhysicalSize{1920, 1080}));

  ASSERT_TRUE(window->center());
  // Centring 640 x 480 in the 1920 x 1040 area at y 40 gives (640, 40 + 280) = (640, 320).
  EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{}),
            (PhysicalPosition{(1920 - 640) / 2, 40 + (1040 - 480) / 2}));
  // Both the extra window and the panel are destroyed here; neither is tracked by the fixture.
  std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now();
  gtk_widget_destroy(panel);
}

}  // namespace
}  // namespace platform

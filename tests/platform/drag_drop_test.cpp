// Files dragged onto the web view: a real drag between two windows of this
// process, driven by the X server's test extension (pointer moves and button
// presses as a person would make them), with no window manager.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"

// Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace platform {
namespace {

using test::spin_until;
using Kind = window_event::DragDrop::Kind;

constexpr const char* kIndexHtml =
    "<!doctype html><html><head><script src=\"/drop.js\"></script></head>"
    "<body style=\"height:100vh\">drop here</body></html>";

// The page takes drops, as the program's page does, so the engine accepts the drag.
constexpr const char* kDropJs = R"JS(
for (const type of ["dragenter", "dragover", "drop"]) {
  document.addEventListener(type, (event) => event.preventDefault());
}
)JS";

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer) {
  const gchar* uris[] = {"file:///tmp/dropped%20file.txt", "https://example.com/not-a-file",
                         "file:///tmp/second", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

class DragDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::open_drop_target({{"/index.html", kIndexHtml}, {"/drop.js", kDropJs}},
                                       "default-src 'none'; script-src 'self'", app_, window_,
                                       drags_));
    bool loaded = false;

    // The drag source: a box in a second window beside the first.
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(source_), 800, 100);
    gtk_window_set_default_size(GTK_WINDOW(source_), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
    gtk_widget_show_all(source_);

    auto* view = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)->web_view();
    ASSERT_TRUE(spin_until([&] {
      loaded = !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
      return loaded && gtk_widget_get_mapped(source_) &&
             gtk_widget_get_mapped(GTK_WIDGET(view));
    }));
    display_ = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  }

  void TearDown() override {
    if (display_) {
      XTestFakeButtonEvent(display_, 1, False, CurrentTime);
      XFlush(display_);
    }
    if (source_) gtk_widget_destroy(source_);
    if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)) gtk->destroy_now();
    (void)test::drain(app_);
  }

  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    (void)test::drain(app_);
  }
  void button(bool pressed) {
    XTestFakeButtonEvent(display_, 1, pressed ? True : False, CurrentTime);
    XFlush(display_);
    (void)test::drain(app_);
  }
  // Moves in small steps, as a hand would, so that every widget on the way sees motion.
  void glide(int from_x, int to_x, int y) {
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) pointer_to(from_x + (to_x - from_x) * i / steps, y);
  }
  // The source sends a new position only when the pointer moves and the last
  // one was answered, so the pointer keeps stirring around (x, y) meanwhile.
  bool wait_for(Kind kind, int x, int y) {
    int turn = 0;
    return spin_until([&] {
      if (saw(kind)) return true;
      ++turn;
      pointer_to(x + turn % 2, y);
      return saw(kind);
    });
  }
  bool saw(Kind kind) const {
    for (const auto& drag : drags_) {
      if (drag.kind == kind) return true;
    }
    return false;
  }

  App app_;
  std::shared_ptr<Window> window_;
  GtkWidget* source_ = nullptr;
  Display* display_ = nullptr;
  std::vector<window_event::DragDrop> drags_;
};

TEST_F(DragDropTest, FilesEnteringTheViewArriveAsLocalPaths) {
  const std::vector<std::filesystem::path> expected = {"/tmp/dropped file.txt", "/tmp/second"};
  pointer_to(900, 200);
  button(true);
  glide(900, 300, 200);
  ASSERT_TRUE(wait_for(Kind::Enter, 300, 200)) << "the drag reached the web view";
  auto position = window_->outer_position();
  ASSERT_TRUE(position);
  const auto& enter = drags_.front();
  EXPECT_EQ(enter.kind, Kind::Enter);
  EXPECT_EQ(enter.paths, expected) << "remote URIs are left out";
  EXPECT_GE(enter.position.x, 0);
  EXPECT_LT(enter.position.x, 640);

  // Whether the engine takes the drop or the source gives up, the drag ends
  // with exactly one of the two, never both.
  button(false);
  ASSERT_TRUE(spin_until([&] { return saw(Kind::Drop) || saw(Kind::Leave); }));
  ASSERT_TRUE(test::drain(app_));
  EXPECT_NE(saw(Kind::Drop), saw(Kind::Leave));
  const auto& last = drags_.back();
  EXPECT_TRUE(last.kind == Kind::Drop || last.kind == Kind::Leave);
  if (last.kind == Kind::Drop) {
    EXPECT_EQ(last.paths, expected);
  }
  for (std::size_t i = 1; i + 1 < drags_.size(); ++i) EXPECT_EQ(drags_[i].kind, Kind::Over);
}

}  // namespace
}  // namespace platform

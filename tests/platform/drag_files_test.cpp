// Drags of files and folders onto the web view, one after another, made for
// real: a source window of the test offers a text/uri-list of real temporary
// files and the X server's test extension moves and presses the pointer.
// There is no window manager; the windows stay where they were put.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"
#include "xtest_drag.hpp"

namespace platform {
namespace {

using Kind = window_event::DragDrop::Kind;
using Paths = std::vector<std::filesystem::path>;

// The page has no drop handling of its own: were a file drop left to the
// engine, it would open the file as the page.
constexpr const char* kIndexHtml =
    "<!doctype html><html><body style=\"height:100vh;margin:0\">drop here</body></html>";

// Where the pointer goes over the web view, in root coordinates.
constexpr int kViewX = 320, kViewY = 240;
// A spot of the bare root window, where no one takes drops.
constexpr int kNowhereX = 1500, kNowhereY = 800;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Enter: return "Enter";
    case Kind::Over: return "Over";
    case Kind::Drop: return "Drop";
    case Kind::Leave: return "Leave";
  }
  return "?";
}

class DragFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::open_drop_target({{"/index.html", kIndexHtml}}, "default-src 'none'", app_,
                                       window_, events_));
    source_ = std::make_unique<test::FileDragSource>(800, 100);
    ASSERT_TRUE(source_->started());
    ASSERT_TRUE(drag_.available()) << "the X server has the test extension";

    auto* view = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)->web_view();
    ASSERT_TRUE(test::spin_until([&] {
      return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) &&
             source_->mapped() && gtk_widget_get_mapped(GTK_WIDGET(view));
    }));
    auto url = window_->url();
    ASSERT_TRUE(url) << url.error();
    page_url_ = *url;
  }

  void TearDown() override {
    source_.reset();
    if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)) gtk->destroy_now();
    (void)test::drain(app_);
  }

  std::filesystem::path make_file(const std::string& name) {
    const auto path = root_.path() / name;
    std::ofstream(path) << "content of " << name;
    return path;
  }
  std::filesystem::path make_folder(const std::string& name) {
    const auto path = root_.path() / name;
    std::filesystem::create_directories(path);
    return path;
  }

  bool saw_since(std::size_t first, Kind kind) const {
    for (std::size_t i = first; i < events_.size(); ++i) {
      if (events_[i].kind == kind) return true;
    }
    return false;
  }
  // The kinds of the events from `first` on, Overs left out, as one text.
  std::string kinds_since(std::size_t first) const {
    std::string out;
    for (std::size_t i = first; i < events_.size(); ++i) {
      if (events_[i].kind == Kind::Over) continue;
      if (!out.empty()) out += ",";
      out += kind_name(events_[i].kind);
    }
    return out;
  }
  const window_event::DragDrop* first_since(std::size_t first, Kind kind) const {
    for (std::size_t i = first; i < events_.size(); ++i) {
      if (events_[i].kind == kind) return &events_[i];
    }
    return nullptr;
  }
  // The URL after the engine has had time to start any navigation a drop
  // might have caused.
  std::string url_after_drop() {
    test::spin_for(std::chrono::milliseconds(300));
    auto url = window_->url();
    return url ? *url : "(" + url.error() + ")";
  }

  test::TempDir root_;
  App app_;
  std::shared_ptr<Window> window_;
  std::unique_ptr<test::FileDragSource> source_;
  test::XTestDrag drag_;
  std::vector<window_event::DragDrop> events_;
  std::string page_url_;
};

// The engine may hand a new drag the address of the one before it; every drag
// must still be told with its own paths, whether the one before was dropped
// or left.
TEST_F(DragFilesTest, EachDragIsToldWithItsOwnPaths) {
  const Paths three = {make_file("one.txt"), make_file("报告 two.txt"), make_file("a%20b#3.txt")};
  const Paths folder = {make_folder("project folder")};
  const Paths two = {make_file("four.md"), make_file("five.md")};
  const Paths other_folder = {make_folder("other")};
  struct Row {
    const char* what;
    Paths paths;
    std::vector<std::string> extra_uris;  // offered too, never paths
    bool drop;
  };
  const std::vector<Row> rows = {
      {"three files with a web link among them", three, {"https://example.com/x.png"}, true},
      {"one folder, left without a drop", folder, {}, false},
      {"two files", two, {}, true},
      {"another folder", other_folder, {"file://elsewhere/share/x"}, true},
      {"the first folder again, dropped this time", folder, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> uris;
    for (const auto& path : row.paths) {
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      uris.emplace_back(uri);
      g_free(uri);
    }
    uris.insert(uris.begin() + 1, row.extra_uris.begin(), row.extra_uris.end());
    ASSERT_TRUE(source_->set_uris(uris));
    const std::size_t first = events_.size();

    ASSERT_TRUE(drag_.begin(*source_));
    ASSERT_TRUE(drag_.hover(kViewX, kViewY, [&] { return saw_since(first, Kind::Enter); }))
        << "the drag reached the web view";
    // A few more moves over the view before the drag ends.
    ASSERT_TRUE(drag_.hover(kViewX + 40, kViewY + 30, [&] { return true; }));
    const auto* enter = first_since(first, Kind::Enter);
    EXPECT_EQ(enter->paths, row.paths);
    EXPECT_GE(enter->position.x, 0);
    EXPECT_LT(enter->position.x, 640);

    if (row.drop) {
      ASSERT_TRUE(drag_.drop(*source_, [&] { return saw_since(first, Kind::Drop); }))
          << "events: " << kinds_since(first);
      EXPECT_EQ(kinds_since(first), "Enter,Drop");
      EXPECT_EQ(first_since(first, Kind::Drop)->paths, row.paths);
      EXPECT_EQ(url_after_drop(), page_url_) << "the web view did not open the dropped file";
    } else {
      ASSERT_TRUE(drag_.cancel_on(*source_, kNowhereX, kNowhereY,
                                  [&] { return saw_since(first, Kind::Leave); }))
          << "events: " << kinds_since(first);
      EXPECT_EQ(kinds_since(first), "Enter,Leave");
      EXPECT_TRUE(first_since(first, Kind::Leave)->paths.empty());
    }
    for (std::size_t i = first; i < events_.size(); ++i) {
      if (events_[i].kind == Kind::Over) {
        EXPECT_TRUE(events_[i].paths.empty());
      }
    }
  }
}

// The data may not be there when the drop comes (here the source fails the
// first requests): the drop asks again and is told when the data arrives, or,
// when it never does, is refused without a word. Each row drags files of its
// own: the engine tends to give the second drag the first one's address, and
// nothing of the first may come with it.
TEST_F(DragFilesTest, ADropAsksForDataTheDragDidNotGet) {
  struct Row {
    const char* what;
    Paths files;
    int refused;  // data requests the source fails
    const char* events;
  };
  const std::vector<Row> rows = {
      {"the data comes at the drop", {make_file("late one.txt"), make_file("late two.txt")}, 1,
       "Drop"},
      {"the data never comes", {make_file("never.txt")}, 100, ""},
      {"the data comes at the drop again", {make_file("late three.txt")}, 1, "Drop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Paths& files = row.files;
    ASSERT_TRUE(source_->set_paths(files));
    ASSERT_TRUE(source_->refuse_data_requests(row.refused));
    const std::size_t first = events_.size();
    const int asked = source_->data_requests();
    ASSERT_TRUE(drag_.begin(*source_));
    ASSERT_TRUE(drag_.hover(kViewX, kViewY, [&] { return source_->data_requests() > asked; }))
        << "the view asked for the data while the drag was over it";
    EXPECT_TRUE(drag_.hover(kViewX + 30, kViewY, [] { return true; }));
    EXPECT_EQ(kinds_since(first), "") << "a drag whose paths are unknown is not told";
    ASSERT_TRUE(drag_.drop(*source_));
    ASSERT_TRUE(test::spin_until([&] { return kinds_since(first) == row.events; },
                                 std::chrono::seconds(3)))
        << "events: " << kinds_since(first);
    EXPECT_EQ(source_->data_requests(), asked + 2) << "asked again at the drop, once";
    if (const auto* drop = first_since(first, Kind::Drop)) {
      EXPECT_EQ(drop->paths, files);
    }
    EXPECT_EQ(url_after_drop(), page_url_);
    EXPECT_EQ(kinds_since(first), row.events);
  }
}

// A drag that names no local file is not one of files: the view neither
// tells of it nor takes it, and a drop of it changes nothing.
TEST_F(DragFilesTest, ADragWithoutLocalFilesIsIgnored) {
  ASSERT_TRUE(source_->set_uris({"https://example.com/page.html", "file://elsewhere/share/x"}));
  ASSERT_TRUE(drag_.begin(*source_));
  EXPECT_FALSE(drag_.hover(kViewX, kViewY, [&] { return !events_.empty(); },
                           std::chrono::milliseconds(600)))
      << "events: " << kinds_since(0);
  ASSERT_TRUE(drag_.drop(*source_));
  EXPECT_EQ(url_after_drop(), page_url_);
  EXPECT_EQ(kinds_since(0), "");
}

}  // namespace
}  // namespace platform

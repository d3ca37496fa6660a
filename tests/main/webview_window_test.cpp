// The main web view's hooks on a real window under a virtual display: what a
// page may navigate to, what an allowed new document resets, and which of
// the page's new-window requests reach the desktop's browser. There is no
// browser here: a recorder script, registered as the default handler of
// http and https in temporary XDG directories, stands in for it.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "main/loopback_page.hpp"
#include "main/web_view_hooks.hpp"
#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "platform/window_test_support.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {
namespace {

using platform::test::spin_until;

// GLib reads the XDG directories once, so they are set before anything asks.
class XdgEnvironment : public ::testing::Environment {
 public:
  // Builds throwaway XDG data, config and home directories, a recorder script, a desktop entry
  // that registers the script for http and https, and a mimeapps.list that makes it the default
  // for both; the environment variables then point GLib there.
  void SetUp() override {
    root_ = std::make_unique<platform::test::TempDir>();
    const auto& root = root_->path();
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "home");
    record_ = root / "record.txt";
    const auto recorder = root / "recorder.sh";
    // printf appends its first argument as one line, and ">>" keeps earlier lines, so every URL
    // the desktop hands over becomes one line of the record.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string()
                            << "'\n";
    // owner_all includes the execute bit; without it the desktop entry's Exec could not run the
    // script.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    // The %u field code passes the opened URL to the script as its first argument.
    std::ofstream(root / "data/applications/kestrune-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kestrune-test-recorder.desktop\n"
        << "x-scheme-handler/http=kestrune-test-recorder.desktop\n";
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override { root_.reset(); }

  // Static so that the free function recorded() can read the path without holding the environment;
  // defined below.
  static std::filesystem::path record_;

 private:
  std::unique_ptr<platform::test::TempDir> root_;
};

std::filesystem::path XdgEnvironment::record_;

// Registered during static initialization, so its SetUp runs before any test and before GLib first
// reads the XDG paths; gtest owns and deletes the object.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new XdgEnvironment());

// Before any URL has been recorded the file does not exist yet: the stream fails, the loop never
// runs and the result is empty.
std::vector<std::string> recorded() {
  std::ifstream in(XdgEnvironment::record_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kIndexHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";

using test::LoopbackPage;

class WebViewPolicyWindowTest : public ::testing::Test {
 protected:
  // Unlike the shared harness, this application gets an opener, so new-window requests that pass
  // the hook really reach the recorder.
  void SetUp() override {
    platform::AppContext context;
    context.config.product_name = "PolicyTest";
    context.assets = std::make_shared<platform::test::MapAssets>(
        std::map<std::string, std::string>{{"/index.html", kIndexHtml}});
    platform::AppBuilder builder;
    builder.opener();
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(built).value();

    auto channel = platform::channel<SupervisorCommand>();
    sender_ = channel.first;
    window_close_ = new_window_close(sender_, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<PromptIdCell>());
    cells_ = new_webview_policy_cells();
    {
      auto guard = cells_.service_origin->mutex.lock();
      // With a service origin named, the link to it in the first script shows that even that
      // origin is not handed to the browser.
      cells_.service_origin->value = "http://127.0.0.1:4100";
    }
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url = "index.html";
    settings.visible = false;
    settings.hooks = make_main_web_view_hooks(app_, cells_, window_close_,
                                              std::make_shared<ExternalLinkLimiter>(), false);
    auto window = app_.create_window(std::move(settings));
    ASSERT_TRUE(window) << window.error();
    window_ = *window;
    // Waiting for the first load here is what leaves the page generation at 1 when each test
    // starts.
    ASSERT_TRUE(spin_until([&] { return loaded(); }));
  }
  void TearDown() override {
    if (auto gtk = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(window_)) {
      gtk->destroy_now();
    }
    (void)platform::test::drain(app_);
  }

  // Counts as loaded only once WebKit has stopped loading and the window reports a URL.
  bool loaded() {
    auto* view = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(window_)->web_view();
    return !webkit_web_view_is_loading(view) && window_->url().ok();
  }

  // Runs a script in the page and waits for it to be done.
  void run_script(const std::string& script) {
    auto* view = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(window_)->web_view();
    bool done = false;
    // The callback releases the result value and any error, ignoring both; only its completion,
    // flagged through the pointer to done, is awaited.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          *static_cast<bool*>(data) = true;
        },
        &done);
    ASSERT_TRUE(spin_until([&] { return done; }));
  }

  platform::App app_;
  CommandSender sender_;
  std::shared_ptr<WindowClose> window_close_;
  WebViewPolicyCells cells_;
  std::shared_ptr<platform::Window> window_;
};

// The first script's six requests must all be refused silently; in the second, a token in the
// query still passes while the earlier token in a fragment did not, and the fourth open inside
// five seconds meets the limit.
TEST_F(WebViewPolicyWindowTest, OnlyPlainLinksReachTheBrowserAndAtMostThreeAtOnce) {
  testing::internal::CaptureStderr();
  // None of these may leave the web view, and none prints anything.
  run_script(
      "window.open('https://example.com/#/route?token=x');"
      "window.open('http://127.0.0.1:4100/settings');"
      "window.open('HTTP://127.0.0.1:4100/');"
      "window.open('mailto:someone@example.com');"
      "window.open('https://user@example.com/');"
      "window.open('https://example.com/#a=1&Token=2');");
  // Three pass; the fourth within 5 s is limited.
  run_script(
      "window.open('https://example.com/one?token=query');"
      "window.open('https://example.com/two#section');"
      "window.open('http://example.org/three');"
      "window.open('https://example.com/four');");
  // The recorder runs as separate processes, so its lines arrive late and in any order.
  ASSERT_TRUE(spin_until([] { return recorded().size() >= 3; }));
  // Give a stray fourth opening the time to show up.
  spin_until([] { return recorded().size() > 3; }, std::chrono::milliseconds(500));
  const std::string err = testing::internal::GetCapturedStderr();

  auto lines = recorded();
  // Sorted because the order in which the recorder processes finish is not fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"http://example.org/three",
                                             "https://example.com/one?token=query",
                                             "https://example.com/two#section"}));
  std::size_t limited = 0;
  // Finds every line that starts with the product prefix and checks each one is the rate-limit
  // line: 18 bytes of prefix plus 33 of message, newline included, make the 51 compared.
  for (std::size_t at = 0; (at = err.find("Kestrune Desktop: ", at)) != std::string::npos; ++at) {
    EXPECT_EQ(err.compare(at, 51, "Kestrune Desktop: rate-limited external link open.\n"), 0)
        << err;
    ++limited;
  }
  EXPECT_EQ(limited, 1u) << err;
  EXPECT_EQ(err.find("example"), std::string::npos) << "no URL is printed";
  // The window opens nothing itself and stays on the application page.
  EXPECT_EQ(window_->url().value_or(""), "kestrune-app://localhost/index.html");
}

TEST_F(WebViewPolicyWindowTest, NavigationsAwayAreRefusedAndANewAppDocumentResetsThePage) {
  EXPECT_EQ(cells_.page_generation->load(), 1u) << "the first load is a new document";
  LoopbackPage service;

  run_script("location.href = '" + service.origin() + "/#token=abc';");
  // A predicate that never holds makes this a plain half-second wait, time enough for a navigation
  // that was wrongly allowed to land.
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(window_->url().value_or(""), "kestrune-app://localhost/index.html")
      << "not while no origin is named";
  EXPECT_EQ(cells_.page_generation->load(), 1u);

  // A fragment change stays within the same document, so the hook does not count a new one.
  run_script("location.hash = 'section';");
  ASSERT_TRUE(spin_until(
      [&] { return window_->url().value_or("") == "kestrune-app://localhost/index.html#section"; }));
  EXPECT_EQ(cells_.page_generation->load(), 1u) << "a fragment is no new document";

  {
    auto guard = window_close_->close_mutex.lock();
    window_close_->close.pending = PendingClose{};
  }
  // A path with a new query on the application's origin is a new document: the generation goes
  // from 1 to 2 and the pending close question set just before is cleared.
  run_script("location.href = '/index.html?again';");
  ASSERT_TRUE(spin_until([&] {
    return window_->url().value_or("") == "kestrune-app://localhost/index.html?again" && loaded();
  }));
  EXPECT_EQ(cells_.page_generation->load(), 2u);
  {
    auto guard = window_close_->close_mutex.lock();
    EXPECT_FALSE(window_close_->close.pending.has_value()) << "the question was withdrawn";
  }

  // Once the lifecycle names the service's origin, its page may be shown.
  {
    auto guard = cells_.navigation_origin->mutex.lock();
    cells_.navigation_origin->value = service.origin();
  }
  // The same URL that was refused at the start now passes once the origin is named, and the new
  // document takes the generation to 3.
  run_script("location.href = '" + service.origin() + "/#token=abc';");
  ASSERT_TRUE(spin_until(
      [&] { return window_->url().value_or("") == service.origin() + "/#token=abc" && loaded(); }));
  EXPECT_EQ(cells_.page_generation->load(), 3u);
}

}  // namespace
}  // namespace kestrune

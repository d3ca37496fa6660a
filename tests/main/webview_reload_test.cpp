// The main web view's hooks when its web process is killed under a real
// window (virtual display): the page that comes back passes the navigation
// policy like any other new document, the service's own page of a legacy
// navigation included, with the address it was opened with.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "main/loopback_page.hpp"
#include "main/web_view_hooks.hpp"
#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "platform/web_process_support.hpp"
#include "platform/window_test_support.hpp"
#include "program/page_script.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using platform::test::kill_web_processes;
using platform::test::spin_until;

constexpr const char* kIndexHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";

using test::LoopbackPage;

class WebViewReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AppContext context;
    context.config.product_name = "ReloadTest";
    context.assets = std::make_shared<platform::test::MapAssets>(
        std::map<std::string, std::string>{{"/index.html", kIndexHtml}});
    auto built = platform::AppBuilder().build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(built).value();

    auto channel = platform::channel<SupervisorCommand>();
    sender_ = channel.first;
    window_close_ = new_window_close(sender_, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<PromptIdCell>());
    cells_ = new_webview_policy_cells();
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url = "index.html";
    settings.visible = false;
    settings.hooks = make_main_web_view_hooks(app_, cells_, window_close_,
                                              std::make_shared<ExternalLinkLimiter>(), false);
    // What the shell's own hook is told, kept on the way.
    settings.hooks.on_web_process_ended =
        [this, shell = settings.hooks.on_web_process_ended](platform::Window& window,
                                                            const platform::WebProcessEnded& end) {
          ends_.push_back(end);
          shell(window, end);
        };
    auto window = app_.create_window(std::move(settings));
    ASSERT_TRUE(window) << window.error();
    window_ = *window;
    ASSERT_TRUE(spin_until([&] { return href() == "kestrune-app://localhost/index.html"; }));
  }
  void TearDown() override {
    if (auto gtk = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(window_)) {
      gtk->destroy_now();
    }
    (void)platform::test::drain(app_);
  }

  // Where the page that runs now is; empty while none runs.
  std::string href() {
    auto* view = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(window_)->web_view();
    const Json answer = test::run_page_script(view, "return location.href;", 2s);
    return answer.is_string() ? answer.get<std::string>() : std::string();
  }

  platform::App app_;
  CommandSender sender_;
  std::shared_ptr<WindowClose> window_close_;
  WebViewPolicyCells cells_;
  std::shared_ptr<platform::Window> window_;
  std::vector<platform::WebProcessEnded> ends_;
};

TEST_F(WebViewReloadTest, TheApplicationsPageComesBackAsANewDocument) {
  ASSERT_EQ(cells_.page_generation->load(), 1u);
  {
    auto guard = window_close_->close_mutex.lock();
    window_close_->close.pending = PendingClose{};
  }
  testing::internal::CaptureStderr();
  const std::size_t killed = kill_web_processes();
  // The new process shows an empty document until the page commits.
  const bool back = spin_until(
      [&] { return ends_.size() == 1 && href() == "kestrune-app://localhost/index.html"; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GE(killed, 1u);
  ASSERT_TRUE(back) << "now at: " << href();
  EXPECT_TRUE(ends_[0].reloaded);
  EXPECT_EQ(cells_.page_generation->load(), 2u) << "the reload passed the navigation policy";
  {
    auto guard = window_close_->close_mutex.lock();
    EXPECT_FALSE(window_close_->close.pending.has_value())
        << "a question the dead page was asked is withdrawn";
  }
  EXPECT_EQ(err, "") << "a page that came back is no fault to report";
}

TEST_F(WebViewReloadTest, TheServicesPageOfALegacyNavigationComesBackWithItsAddress) {
  LoopbackPage service;
  const std::string legacy = service.origin() + "/#token=0123456789abcdef";
  {
    auto guard = cells_.navigation_origin->mutex.lock();
    cells_.navigation_origin->value = service.origin();
  }
  ASSERT_TRUE(window_->navigate(legacy));
  ASSERT_TRUE(spin_until([&] { return href() == legacy; }));
  const auto generation = cells_.page_generation->load();

  testing::internal::CaptureStderr();
  const std::size_t killed = kill_web_processes();
  const bool back = spin_until([&] { return ends_.size() == 1 && href() == legacy; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GE(killed, 1u);
  ASSERT_TRUE(back) << "now at: " << href();
  EXPECT_TRUE(ends_[0].reloaded);
  EXPECT_EQ(cells_.page_generation->load(), generation + 1);
  EXPECT_EQ(err.find("token"), std::string::npos) << err;

  // Without the origin named any more, the same page may not come back: the
  // reload is decided like every other navigation.
  {
    auto guard = cells_.navigation_origin->mutex.lock();
    cells_.navigation_origin->value.reset();
  }
  ASSERT_GE(kill_web_processes(), 1u);
  ASSERT_TRUE(spin_until([&] { return ends_.size() == 2; }));
  platform::test::spin_for(1000ms);
  EXPECT_NE(href(), legacy);
  EXPECT_EQ(cells_.page_generation->load(), generation + 1);
}

}  // namespace
}  // namespace kestrune

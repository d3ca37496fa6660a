// A real window whose web process ends under it, under a virtual display: the
// engine's web process is killed from outside as a crash or the kernel's
// out-of-memory killer would end it, and the window must bring its page back,
// within its bound, and tell the program each time.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "web_process_support.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::kill_web_processes;
using test::web_processes;
using test::spin_for;
using test::spin_until;

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body>page</body></html>)";

// Each load of the page moves its fragment on by one ("#load=1", "#load=2",
// ...), a same-document change, and then reports where it is: a reload of the
// current history item reports the next number, a load of the first address
// "#load=1" again.
constexpr const char* kAppJs = R"JS(
"use strict";
const previous = Number((location.hash.match(/^#load=(\d+)$/) || [0, 0])[1]);
location.hash = "load=" + (previous + 1);
window.__KESTRUNE_IPC__.invoke("ready", { href: location.href });
)JS";

// One application for the whole binary; each test opens a window of its own.
struct Harness {
  App app;
  std::vector<std::string> ready;  // the hrefs the page reported, in order

  static Harness& get() {
    static Harness* harness = [] {
      auto* h = new Harness();
      AppContext context;
      context.config.product_name = "WebProcessTest";
      context.assets = std::make_shared<test::MapAssets>(
          std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/app.js", kAppJs}});
      AppBuilder builder;
      builder.invoke_handler([h](IpcCall call) {
        if (call.command != "ready") return false;
        h->ready.push_back(std::get<Json>(call.payload).value("href", ""));
        call.resolver->resolve(nullptr);
        return true;
      });
      auto built = builder.build(std::move(context));
      if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
      }
      h->app = std::move(built).value();
      return h;
    }();
    return *harness;
  }
};

class WebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = &Harness::get();
    harness_->ready.clear();
  }
  void TearDown() override {
    if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)) gtk->destroy_now();
    window_.reset();
    (void)drain(harness_->app);
  }

  // The window "main" with the page, the hook keeping what it is told; true
  // once the page has reported its first load.
  bool open() {
    WindowSettings settings;
    settings.label = "main";
    settings.url = "index.html";
    settings.inner_width = 640;
    settings.inner_height = 480;
    settings.visible = false;
    settings.hooks.on_page_load = [this](Window&, const std::string&, LoadEvent event) {
      if (event == LoadEvent::Started) ++load_starts_;
    };
    settings.hooks.on_web_process_ended = [this](Window& window, const WebProcessEnded& end) {
      EXPECT_EQ(window.label(), "main");
      ends_.push_back(end);
    };
    auto created = harness_->app.create_window(std::move(settings));
    EXPECT_TRUE(created) << (created ? "" : created.error());
    if (!created) return false;
    window_ = *created;
    return spin_until([&] { return harness_->ready.size() == 1; });
  }

  WebKitWebView* view() const {
    return std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)->web_view();
  }
  const std::vector<std::string>& ready() const { return harness_->ready; }

  Harness* harness_ = nullptr;
  std::shared_ptr<Window> window_;
  std::vector<WebProcessEnded> ends_;
  std::size_t load_starts_ = 0;
};

const std::string kPage = std::string(kAppOrigin) + "/index.html";

TEST_F(WebProcessTest, AKilledWebProcessBringsThePageBackAsItWasThenGivesUpWhenItKeepsEnding) {
  ASSERT_TRUE(open());
  EXPECT_EQ(ready().front(), kPage + "#load=1");

  // Killed once: the page comes back in a new process, at the address it had
  // last (its fragment included), and answers over IPC again.
  ASSERT_EQ(kill_web_processes(), 1u);
  ASSERT_TRUE(spin_until([&] { return ready().size() == 2; }))
      << "the page did not come back; ends told: " << ends_.size();
  EXPECT_EQ(ready()[1], kPage + "#load=2");
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].reason, WebProcessEnded::Reason::Crashed);
  EXPECT_TRUE(ends_[0].reloaded);
  EXPECT_EQ(window_->url().value_or(""), kPage + "#load=2");

  // A page that brings its process down as soon as it runs: each new process
  // is killed as soon as its page starts to load (not before: the engine
  // itself cannot take a process that is killed before it has even told the
  // program its identity). Reloaded up to the bound, then given up.
  std::optional<std::size_t> killed_at;
  const bool gave_up = spin_until(
      [&] {
        if (!killed_at || load_starts_ > *killed_at) {
          killed_at = load_starts_;
          (void)kill_web_processes();
        }
        return !ends_.empty() && !ends_.back().reloaded;
      },
      30s);
  ASSERT_TRUE(gave_up) << "ends told: " << ends_.size();
  ASSERT_EQ(ends_.size(), kWebProcessReloadLimit + 1);
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    EXPECT_EQ(ends_[i].reason, WebProcessEnded::Reason::Crashed) << i;
    EXPECT_EQ(ends_[i].reloaded, i < kWebProcessReloadLimit) << i;
  }
  // Left as it is: no new process, no new load, nothing more told.
  const std::size_t loads = ready().size();
  spin_for(1500ms);
  EXPECT_TRUE(web_processes().empty());
  EXPECT_EQ(ready().size(), loads);
  EXPECT_EQ(ends_.size(), kWebProcessReloadLimit + 1);
}

TEST_F(WebProcessTest, AnEndTheProgramAskedForIsToldAndNotReloaded) {
  ASSERT_TRUE(open());
  webkit_web_view_terminate_web_process(view());
  ASSERT_TRUE(spin_until([&] { return !ends_.empty(); }, 10s));
  spin_for(1000ms);
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].reason, WebProcessEnded::Reason::Terminated);
  EXPECT_FALSE(ends_[0].reloaded);
  EXPECT_EQ(ready().size(), 1u);
  EXPECT_TRUE(web_processes().empty());
}

TEST_F(WebProcessTest, AWindowBeingDestroyedIsNotReloaded) {
  ASSERT_TRUE(open());
  ASSERT_FALSE(web_processes().empty());
  // The program's own end destroys its windows before the engine's helpers
  // are ended; a process that ends then brings nothing back.
  std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)->destroy_now();
  (void)kill_web_processes();
  spin_for(1000ms);
  EXPECT_TRUE(ends_.empty());
  EXPECT_TRUE(web_processes().empty());
  EXPECT_EQ(ready().size(), 1u);
}

}  // namespace
}  // namespace platform

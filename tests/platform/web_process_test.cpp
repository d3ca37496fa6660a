// A real window whose web process ends under it, under a virtual display: the
// engine's web process is killed from outside as a crash or the kernel's
// out-of-memory killer would end it, and the window must bring its page back,
// within its bound, and tell the program each time.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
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
using Clock = std::chrono::steady_clock;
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

  // Kills the page's process once; true when the end was told as reloaded
  // and the page answered again from its new process.
  bool kill_and_wait_back() {
    const std::size_t ends = ends_.size();
    const std::size_t loads = ready().size();
    if (kill_web_processes() != 1u) return false;
    return spin_until([&] { return ends_.size() > ends && ready().size() > loads; }) &&
           ends_.size() == ends + 1 && ends_.back().reloaded;
  }

  // A page that brings its process down as soon as it runs: each new process
  // is killed as soon as its page starts to load (not before: the engine
  // itself cannot take a process that is killed before it has even told the
  // program its identity). True once an end was not reloaded.
  bool kill_until_given_up() {
    std::optional<std::size_t> killed_at;
    return spin_until(
        [&] {
          if (!killed_at || load_starts_ > *killed_at) {
            killed_at = load_starts_;
            (void)kill_web_processes();
          }
          return !ends_.empty() && !ends_.back().reloaded;
        },
        30s);
  }

  // Which of the ends told so far were reloaded, in order.
  std::vector<bool> reloaded() const {
    std::vector<bool> out;
    for (const WebProcessEnded& end : ends_) out.push_back(end.reloaded);
    return out;
  }

  Harness* harness_ = nullptr;
  std::shared_ptr<Window> window_;
  std::vector<WebProcessEnded> ends_;
  std::size_t load_starts_ = 0;
};

const std::string kPage = std::string(kAppOrigin) + "/index.html";

// When the engine reported each end of a view's web process, for as long as
// it lives. Its handler runs right after the window's own, which counts a
// reload (or not) as it starts: so these are the times of the counts, to
// within the microseconds of the window's handler.
class EndReports {
 public:
  explicit EndReports(WebKitWebView* view)
      : view_(view),
        handler_(g_signal_connect_after(
            view, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer times) {
              static_cast<std::vector<Clock::time_point>*>(times)->push_back(Clock::now());
            }),
            &times_)) {}
  ~EndReports() { g_signal_handler_disconnect(view_, handler_); }
  EndReports(const EndReports&) = delete;
  EndReports& operator=(const EndReports&) = delete;

  Clock::time_point at(std::size_t i) const { return times_.at(i); }
  // Milliseconds from the i-th report to the j-th, for messages.
  long long ms_between(std::size_t i, std::size_t j) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at(j) - at(i)).count();
  }

 private:
  WebKitWebView* view_;
  std::vector<Clock::time_point> times_;
  gulong handler_;
};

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

  // A page whose process keeps ending is reloaded three times within 30 s
  // (the first end above among them); the fourth end is given up.
  ASSERT_TRUE(kill_until_given_up()) << "ends told: " << ends_.size();
  EXPECT_EQ(reloaded(), (std::vector<bool>{true, true, true, false}));
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    EXPECT_EQ(ends_[i].reason, WebProcessEnded::Reason::Crashed) << i;
  }
  // Left as it is: no new process, no new load, nothing more told.
  const std::size_t loads = ready().size();
  spin_for(1500ms);
  EXPECT_TRUE(web_processes().empty());
  EXPECT_EQ(ready().size(), loads);
  EXPECT_EQ(ends_.size(), 4u);
}

// The bound's 30 s at their real times: each case runs half a minute or more,
// as an entry of its own (tests/platform/CMakeLists.txt). Each wait counts
// from the engine's report of an end, when the window counted its reload,
// and keeps seconds away from the 30 s edge: a busy machine can take seconds
// to report a killed process's end.

TEST_F(WebProcessTest, RealTimesAReloadUnderThirtySecondsOldStillCounts) {
  ASSERT_TRUE(open());
  const EndReports reports(view());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kill_and_wait_back()) << "ends told: " << ends_.size();
  }
  // 25 s after the first reload, the process of the page that is up is
  // killed: the first reload still counts, with the two after it, so this end
  // is given up. The three reloaded ends come before the wait, as each waits
  // for a new process to start, which a busy machine stretches to seconds.
  spin_for(std::chrono::ceil<std::chrono::milliseconds>(reports.at(0) + 25s - Clock::now()));
  ASSERT_EQ(kill_web_processes(), 1u);
  ASSERT_TRUE(spin_until([&] { return ends_.size() == 4; }, 10s)) << "ends told: " << ends_.size();
  EXPECT_EQ(reloaded(), (std::vector<bool>{true, true, true, false}))
      << "the last end counted " << reports.ms_between(0, 3) << " ms after the first";
}

TEST_F(WebProcessTest, RealTimesReloadsMoreThanThirtySecondsOldNoLongerCount) {
  ASSERT_TRUE(open());
  const EndReports reports(view());
  ASSERT_TRUE(kill_and_wait_back()) << "ends told: " << ends_.size();
  ASSERT_TRUE(kill_and_wait_back()) << "ends told: " << ends_.size();
  // 33 s after the second reload: both have left the span, so three more ends
  // in quick succession are reloaded again, and the fourth is given up.
  spin_for(std::chrono::ceil<std::chrono::milliseconds>(reports.at(1) + 33s - Clock::now()));
  ASSERT_TRUE(kill_until_given_up()) << "ends told: " << ends_.size();
  EXPECT_EQ(reloaded(), (std::vector<bool>{true, true, true, true, true, false}))
      << "the third end counted " << reports.ms_between(1, 2) << " ms after the second";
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

// The main web view's navigation hook without a display: which navigations
// it allows, and what an allowed one resets (the page generation, a pending
// close question, the page's drop context).
#include "main/web_view_hooks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drag_drop/drag_drop.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {
namespace {

// Builds the hook on the same origin and generation cells the tests then read, so every effect of
// allow_navigation shows through those cells; the window close is built on a fresh channel and an
// exiting flag of false.
class NavigationTest : public ::testing::Test {
 protected:
  NavigationTest()
      : channel_(platform::channel<SupervisorCommand>()),
        window_close_(new_window_close(channel_.first, std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<PromptIdCell>())),
        cells_(new_webview_policy_cells()),
        hook_{cells_.navigation_origin, cells_.page_generation, window_close_} {}

  // Writes under the cell's own mutex, as the hook reads it; passing std::nullopt leaves no
  // origin, and then only the application's page passes.
  void set_navigation_origin(std::optional<std::string> origin) {
    auto guard = cells_.navigation_origin->mutex.lock();
    cells_.navigation_origin->value = std::move(origin);
  }

  // Members are initialized in the order they are declared here, not in the order of the
  // constructor's list: window_close_ needs channel_ and hook_ needs both cells_ and
  // window_close_, so moving these declarations would hand them unbuilt members.
  std::pair<CommandSender, CommandReceiver> channel_;
  std::shared_ptr<WindowClose> window_close_;
  WebViewPolicyCells cells_;
  NavigationHook hook_;
};

// Each allowed application-page navigation counts once, whatever its path, query or fragment: the
// generation goes 0 to 1 to 2, and the pending close set beforehand is cleared by the first one.
TEST_F(NavigationTest, TheApplicationPageIsAlwaysAllowedAndResetsThePage) {
  {
    auto guard = window_close_->close_mutex.lock();
    window_close_->close.pending = PendingClose{};
  }
  EXPECT_TRUE(allow_navigation(hook_, "kestrune-app://localhost/index.html"));
  EXPECT_EQ(cells_.page_generation->load(), 1u);
  {
    auto guard = window_close_->close_mutex.lock();
    EXPECT_FALSE(window_close_->close.pending.has_value()) << "the question was withdrawn";
  }
  EXPECT_TRUE(allow_navigation(hook_, "kestrune-app://localhost/other?x=1#y"));
  EXPECT_EQ(cells_.page_generation->load(), 2u);
}

TEST_F(NavigationTest, OtherPagesOnlyAtTheStoredOriginByteForByte) {
  // The last three application-scheme entries show that only the bare localhost host passes: with
  // a port or a user part it is refused like any foreign page.
  const std::vector<std::string> refused_without_origin = {
      "http://127.0.0.1:4100/#token=abc", "https://example.com/", "about:blank",
      "kestrune-app://localhost:8080/index.html", "kestrune-app://user@localhost/",
      "file:///index.html", "not a url"};
  for (const auto& url : refused_without_origin) {
    EXPECT_FALSE(allow_navigation(hook_, url)) << url;
  }

  set_navigation_origin("http://127.0.0.1:4100");
  EXPECT_TRUE(allow_navigation(hook_, "http://127.0.0.1:4100/#token=abc"));
  EXPECT_EQ(cells_.page_generation->load(), 1u);
  // Each one differs from the stored origin in only its port, a missing port, its scheme or its
  // host name.
  for (const std::string url : {"http://127.0.0.1:4101/", "http://127.0.0.1/",
                                "https://127.0.0.1:4100/", "http://localhost:4100/"}) {
    EXPECT_FALSE(allow_navigation(hook_, url)) << url;
  }
  set_navigation_origin("http://LocalHost:4100");
  EXPECT_FALSE(allow_navigation(hook_, "http://localhost:4100/")) << "letter case counts";
  EXPECT_EQ(cells_.page_generation->load(), 1u) << "refusals change nothing";

  set_navigation_origin("http://127.0.0.1:4100");
  // With the origin's lock poisoned, an origin check refuses, while the application's page is
  // still decided without taking that lock.
  cells_.navigation_origin->mutex.poison();
  EXPECT_FALSE(allow_navigation(hook_, "http://127.0.0.1:4100/"));
  EXPECT_TRUE(allow_navigation(hook_, "kestrune-app://localhost/index.html"))
      << "the application's page needs no lock";
}

// Returns a copy taken under the cell's lock.
std::optional<DropContext> stored_context(DragDropState& state) {
  auto guard = state.context->mutex.lock();
  return state.context->value;
}

// The hook is given the drag-and-drop state and shares one generation counter with it, so an
// allowed navigation both clears the drop context and moves the generation from 0 to 1.
TEST(DropContext, ClearedByAnAllowedNavigationOnly) {
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto drops = new_drag_drop_state(generation, std::make_shared<ConnectionCell>(),
                                   std::make_shared<std::atomic<bool>>(false));
  const DropContext context{"p1", "/w", true};

  auto [tx, rx] = platform::channel<SupervisorCommand>();
  auto close = new_window_close(tx, std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<PromptIdCell>());
  NavigationHook hook{std::make_shared<NavigationOriginCell>(), generation, close, drops};
  store_drop_context(*drops, context);
  EXPECT_FALSE(allow_navigation(hook, "https://example.com/"));
  EXPECT_EQ(stored_context(*drops), context) << "a refused navigation changes nothing";
  EXPECT_TRUE(allow_navigation(hook, "kestrune-app://localhost/index.html"));
  EXPECT_EQ(stored_context(*drops), std::nullopt);
  EXPECT_EQ(generation->load(), 1u);
}

}  // namespace
}  // namespace kestrune

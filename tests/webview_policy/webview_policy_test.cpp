// The web-view policy without a display: which requests the main web view
// may send before their frame is known, which new-window links may go to the
// browser, and the external-link rate limit.
#include "webview_policy/webview_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(FragmentToken, KeysAreFoundAfterARouteAndInAnyLetterCase) {
  struct Case {
    std::string fragment;
    bool token;
  };
  const std::vector<Case> cases = {
      {"token=", true},
      {"token=abc", true},
      {"/route?token=x", true},
      {"a=1&Token=2", true},
      {"a=1&TOKEN=2&b=3", true},
      {"x?y?token=1", false},  // only the first "?" starts the pairs
      {"token", false},         // no "=": no key
      {"tokens=1", false},
      {"my-token=1", false},
      {"=token", false},
      {"", false},
      {"route&token", false},
      {"section-2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fragment_carries_token(c.fragment), c.token) << c.fragment;
  }
}

TEST(ExternalLinkCandidate, OnlyPlainWebLinksOutsideTheServiceGoToTheBrowser) {
  const std::string service = "http://127.0.0.1:4100";
  struct Case {
    std::string url;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"https://example.com/docs", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/", true},
      {"https://example.com/?token=abc", true},  // a query token is not looked for
      {"https://example.com/#section", true},
      {"https://example.com/#token=abc", false},
      {"https://example.com/#/route?token=x", false},
      {"https://example.com/#a=1&Token=2", false},
      {"http://127.0.0.1:4100/settings", false},
      {"http://127.0.0.1:4100/", false},
      {"http://127.0.0.1:4101/", true},  // another port is another origin
      {"HTTP://127.0.0.1:4100/", false},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"https://user@example.com/", false},
      {"https://user:secret@example.com/", false},
      {"https://:secret@example.com/", false},
      {"kestrune-app://localhost/index.html", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_external_link_candidate(c.url, service), c.candidate) << c.url;
  }
  // The stored origin is compared ignoring letter case too.
  EXPECT_FALSE(is_external_link_candidate("http://LOCALHOST:4100/x", "http://localhost:4100"));
  EXPECT_FALSE(is_external_link_candidate("http://localhost:4100/x", "HTTP://LocalHost:4100"));
  // Without a service origin a loopback link is an ordinary link.
  EXPECT_TRUE(is_external_link_candidate("http://127.0.0.1:4100/", ""));
}

TEST(ExternalLinkLimiter, ThreeWithinFiveSecondsThenAgainOnceTheFirstIsOld) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ExternalLinkLimiter limiter(std::chrono::seconds(5), 3, [&now] { return now; });
  const auto first = now;
  EXPECT_TRUE(limiter.try_acquire());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(limiter.try_acquire());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(limiter.try_acquire());
  now += std::chrono::seconds(1);
  EXPECT_FALSE(limiter.try_acquire()) << "the fourth within the window";
  now = first + std::chrono::seconds(5) - std::chrono::milliseconds(1);
  EXPECT_FALSE(limiter.try_acquire()) << "the first is not yet 5 s old";
  now = first + std::chrono::seconds(5);
  EXPECT_TRUE(limiter.try_acquire()) << "the first left the window at exactly 5 s";
  EXPECT_FALSE(limiter.try_acquire()) << "refusals are not counted, the new one is";
}

TEST(ExternalLinkLimiter, APoisonedLockCountsAsLimited) {
  ExternalLinkLimiter limiter;
  limiter.mutex().poison();
  EXPECT_FALSE(limiter.try_acquire());
}

// Before the engine names a navigation's frame, only requests that some frame
// could show may leave: nothing goes out to another host for a page that
// would be refused once its response arrived.
TEST(NavigationRequest, OnlyRequestsSomeFrameCouldShowAreSent) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kestrune-app://localhost/index.html", true},
      {"kestrune-app://localhost/other#section", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"http://127.0.0.1:4100/#token=abc", true},
      {"http://127.0.0.1/", true},
      {"https://example.com/leak?data=1", false},
      {"http://10.0.0.1/", false},
      {"http://localhost:4100/", false},
      {"https://127.0.0.1:4100/", false},
      {"http://user@127.0.0.1:4100/", false},
      {"http://127.0.0.1.example.com/", false},
      {"kestrune-app://localhost:8080/index.html", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"about:config", false},
      {"not a url", false},
  };
  for (const auto& [url, sent] : cases) {
    EXPECT_EQ(may_request_navigation(url), sent) << url;
  }
}

}  // namespace
}  // namespace kestrune

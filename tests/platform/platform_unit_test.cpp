// The display-free parts of the platform layer: URLs and origins, window
// patterns and the permission grant, the channel, the IPC resolver, the XDG
// data directory, threads and the fatal exit, managed records, uri-lists, the
// settings portal's messages and the tray menu's method calls.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/channel.hpp"
#include "platform/gtk_window.hpp"
#include "platform/ipc.hpp"
#include "platform/permission.hpp"
#include "platform/settings_portal.hpp"
#include "platform/thread.hpp"
#include "platform/tray_menu_calls.hpp"
#include "platform/uri_list.hpp"
#include "platform/url.hpp"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// URLs

struct OriginCase {
  const char* url;
  const char* origin;
};

TEST(Url, OriginSerialization) {
  const std::vector<OriginCase> cases = {
      {"http://Example.COM/a?b#c", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"kestrune-app://LOCALHOST/index.html", "kestrune-app://localhost"},
      {"ipc://localhost/cmd", "ipc://localhost"},
      {"file:///etc/passwd", "null"},
      {"data:text/html,hello", "null"},
      {"about:blank", "null"},
      {"mailto:someone@example.com", "null"},
      {"blob:https://example.com/0b9e-11", "https://example.com"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(origin_ascii(*url), c.origin) << c.url;
  }
}

TEST(Url, ComponentsKeepTheirEncodingAndExplicitParts) {
  auto url = parse_url("HTTPS://user:secret@Host.example:8443/a%20b/c?q=1#frag%2F");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a%20b/c");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag%2F");

  auto bare = parse_url("http://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->user, "");
  EXPECT_FALSE(bare->password);
  EXPECT_FALSE(bare->port);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);

  // A scheme other than the web's keeps the host's letters as written.
  auto other = parse_url("custom://MixedCase/x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->host, "MixedCase");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  // A host that would serialize into another origin: "@" (also decoded from
  // "%40"), a space, or a ":" outside an IPv6 literal.
  for (const char* text : {"", "index.html", "/path/only", "://x", "http://[::1/", "http://a%40b/",
                           "http://u:p@x@y/", "http://a b/", "http://a%3Ab/"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
}

TEST(Url, PercentDecode) {
  const std::vector<std::pair<const char*, const char*>> good = {
      {"event%3Alisten", "event:listen"}, {"a%2fb", "a/b"}, {"plain", "plain"}, {"", ""},
      {"%E4%BD%A0", "\xE4\xBD\xA0"},       {"100%25", "100%"}};
  for (const auto& [in, out] : good) {
    auto decoded = percent_decode(in);
    ASSERT_TRUE(decoded) << in;
    EXPECT_EQ(*decoded, out);
  }
  for (const char* bad : {"%", "%4", "%zz", "abc%g1"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

// ---------------------------------------------------------------------------
// Window patterns and the permission grant

TEST(WindowPattern, Wildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"main", "main", true},       {"main", "main2", false},   {"main", "Main", false},
      {"main", "", false},          {"*", "", true},            {"*", "anything", true},
      {"main-*", "main-1", true},   {"main-*", "main", false},  {"?ain", "main", true},
      {"?ain", "ain", false},       {"*a*b", "xxaxxb", true},   {"*a*b", "xxaxxbc", false},
      {"a*b*c", "abbbc", true},     {"a*b*c", "acb", false},    {"**", "x", true},
  };
  for (const auto& c : cases) {
    auto pattern = WindowPattern::compile(c.pattern);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(WindowPattern::compile(""));
}

TEST(PermissionGrant, ChecksCommandLabelAndOrigin) {
  PermissionGrant grant;
  grant.grant("window:minimize", {CommandGrant{*WindowPattern::compile("main"), ExecutionContext::Local}});
  grant.grant("event:emit", {CommandGrant{*WindowPattern::compile("tool-*"), ExecutionContext::Remote},
                             CommandGrant{*WindowPattern::compile("main"), ExecutionContext::Local}});
  struct Case {
    const char* command;
    const char* label;
    bool from_app;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"window:minimize", "main", true, true},
      {"window:minimize", "main", false, false},  // local only
      {"window:minimize", "other", true, false},
      {"window:set_title", "main", true, false},  // never granted
      {"event:emit", "tool-1", false, true},      // remote grant
      {"event:emit", "main", false, false},
      {"event:emit", "main", true, true},
      {"window:minimiz", "main", true, false},    // exact command names
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grant.allows(c.command, c.label, c.from_app), c.allowed)
        << c.command << " " << c.label << " " << c.from_app;
  }
  // A second grant of the same command replaces the first.
  grant.grant("window:minimize", {CommandGrant{*WindowPattern::compile("other"), ExecutionContext::Local}});
  EXPECT_FALSE(grant.allows("window:minimize", "main", true));
  EXPECT_TRUE(grant.allows("window:minimize", "other", true));
  EXPECT_EQ(grant.commands(), (std::vector<std::string>{"event:emit", "window:minimize"}));
}

// ---------------------------------------------------------------------------
// Channel

TEST(Channel, OrderDisconnectAndReturnedMessages) {
  auto [tx, rx] = channel<int>();
  EXPECT_FALSE(tx.send(1));
  auto tx2 = tx;
  EXPECT_FALSE(tx2.send(2));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_FALSE(rx.try_recv());
  int out = 0;
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1), out), RecvStatus::Timeout);

  // Queued messages are still read after every sender is gone.
  EXPECT_FALSE(tx.send(3));
  { auto gone = std::move(tx); }
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5), out), RecvStatus::Disconnected);

  // A send after the receiver is gone hands the message back.
  auto [tx3, rx3] = channel<std::string>();
  { auto gone = std::move(rx3); }
  auto back = tx3.send("kept");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "kept");
}

TEST(Channel, ManySendersOneReceiverAcrossThreads) {
  auto [tx, rx] = channel<int>();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(sender.send(t * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(kThreads, -1);
  int count = 0;
  while (auto value = rx.recv()) {
    const int thread = *value / kEach;
    EXPECT_GT(*value, last[static_cast<std::size_t>(thread)]) << "per-sender order";
    last[static_cast<std::size_t>(thread)] = *value;
    ++count;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, kThreads * kEach);
}

// ---------------------------------------------------------------------------
// IPC resolver

struct Answer {
  bool ok;
  std::string body;
};

TEST(IpcResolver, AnswersExactlyOnce) {
  std::vector<Answer> answers;
  {
    IpcResolver resolver([&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); });
    resolver.resolve(Json{{"b", 1}, {"a", 2}});
    resolver.reject(Json("late"));
    resolver.resolve(Json(3));
    EXPECT_TRUE(resolver.answered());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].body, R"({"b":1,"a":2})") << "keys keep their order";
}

TEST(IpcResolver, DroppedUnansweredRejects) {
  std::vector<Answer> answers;
  { IpcResolver resolver([&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); }); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].body, "\"the command ended without an answer\"");
}

TEST(IpcResolver, InvalidUtf8IsReplacedNotThrown) {
  std::vector<Answer> answers;
  IpcResolver resolver([&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); });
  resolver.reject(Json(std::string("bad \xff byte")));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].body, "\"bad \xEF\xBF\xBD byte\"");
}

TEST(IpcResolver, RacingThreadsAnswerOnce) {
  std::atomic<int> finished{0};
  auto resolver = std::make_shared<IpcResolver>([&](bool, std::string) { ++finished; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([resolver, i] {
      if (i % 2) {
        resolver->resolve(Json(i));
      } else {
        resolver->reject(Json(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  resolver.reset();
  EXPECT_EQ(finished.load(), 1);
}

// The body of an IPC request: read whole across chunks, refused past the
// limit, and refused when the stream fails part of the way instead of
// reaching a command cut short.
TEST(IpcRequestBody, WholeOrAnError) {
  EXPECT_EQ(detail::read_request_body(nullptr).value_or(RawBytes{1}), RawBytes{}) << "no body";

  RawBytes large(40000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  GBytes* bytes = g_bytes_new(large.data(), large.size());
  auto memory = detail::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto read = detail::read_request_body(memory.get());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, large);

  // A limit: exactly that many bytes pass, one more is refused.
  for (std::size_t limit : {large.size(), large.size() - 1, std::size_t{100}}) {
    SCOPED_TRACE(limit);
    GBytes* again = g_bytes_new(large.data(), large.size());
    auto stream = detail::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(again));
    g_bytes_unref(again);
    auto bounded = detail::read_request_body(stream.get(), limit);
    if (limit >= large.size()) {
      ASSERT_TRUE(bounded) << bounded.error();
      EXPECT_EQ(*bounded, large);
    } else {
      ASSERT_FALSE(bounded);
      EXPECT_EQ(bounded.error(), detail::ipc_body_too_large(limit));
    }
  }

  // Reading a directory fails with EISDIR: a stream that breaks on its first read.
  const int fd = open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto broken = detail::GObjectPtr<GInputStream>::adopt(g_unix_input_stream_new(fd, TRUE));
  auto refused = detail::read_request_body(broken.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("could not read the IPC request's body: ", 0), 0u)
      << refused.error();
}

TEST(IpcErrors, NameTheCommandAndKey) {
  EXPECT_NE(ipc_command_not_found("nope").find("nope"), std::string::npos);
  const std::string invalid = ipc_invalid_argument("desktop_app_ready", "uiZoom", "expected f64");
  for (const char* part : {"desktop_app_ready", "uiZoom", "expected f64"}) {
    EXPECT_NE(invalid.find(part), std::string::npos) << part;
  }
  const std::string missing = ipc_missing_argument("cmd", "key");
  EXPECT_NE(missing.find("missing required key key"), std::string::npos);
  EXPECT_NE(ipc_not_allowed("window:set_title", "main").find("window:set_title"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// XDG data directory

TEST(XdgDataDir, Rule) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // null: "unknown path"
  };
  const std::vector<Case> cases = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/dir", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"/data/xdg", nullptr, "/data/xdg"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto dir = xdg_data_dir(c.xdg, c.home);
    if (c.expected) {
      ASSERT_TRUE(dir) << (c.xdg ? c.xdg : "(null)");
      EXPECT_EQ(*dir, std::filesystem::path(c.expected));
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), "unknown path");
    }
  }
}

// ---------------------------------------------------------------------------
// Threads and the fatal exit

TEST(Thread, JoinedThreadGetsItsStackAndName) {
  std::size_t stack = 0;
  char name[32] = {};
  auto joined = run_on_thread_and_join(
      [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
      },
      "a-rather-long-thread-name", 8 * 1024 * 1024);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "a-rather-long-t");  // cut to the kernel's 15 bytes
}

TEST(Thread, DetachedThreadRuns) {
  auto [tx, rx] = channel<std::string>();
  auto spawned = spawn_detached([tx = tx] { (void)tx.send("ran"); }, "worker");
  ASSERT_TRUE(spawned) << spawned.error();
  { auto gone = std::move(tx); }
  std::string out;
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(10), out), RecvStatus::Message);
  EXPECT_EQ(out, "ran");
}

using ThreadDeathTest = ::testing::Test;

TEST(ThreadDeathTest, FatalAndEscapingExceptionsEndWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("something broke"), ::testing::ExitedWithCode(101), "something broke");
  EXPECT_EXIT(
      {
        auto joined = run_on_thread_and_join([] { throw std::runtime_error("thrown inside"); },
                                             "thrower", 0);
        (void)joined;
      },
      ::testing::ExitedWithCode(101), "thrown inside");
}

// ---------------------------------------------------------------------------
// Managed records and building without a display

struct RecordA {
  int value = 0;
};
struct RecordB {
  std::string text;
};

TEST(AppBuilderDeathTest, RegisteringATypeTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.manage(std::make_shared<RecordA>());
        builder.manage(std::make_shared<RecordB>());
        builder.manage(std::make_shared<RecordA>());
      },
      ::testing::ExitedWithCode(101), "RecordA is already managed");
}

TEST(AppBuilder, BuildFailsWithoutADisplay) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  AppBuilder builder;
  auto app = builder.build(AppContext{});
  ASSERT_FALSE(app);
  EXPECT_FALSE(app.error().empty());
}

// ---------------------------------------------------------------------------
// Dropped uri-lists

TEST(UriList, OnlyLocalFilesBecomePaths) {
  const auto paths = detail::paths_from_uri_list({
      "file:///home/u/report%20final.pdf",
      "https://example.com/x.png",
      "file:///tmp/%E4%BD%A0%E5%A5%BD",
      "file://remotehost/share/x",
      "not a uri",
  });
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/home/u/report final.pdf",
                                                        "/tmp/\xE4\xBD\xA0\xE5\xA5\xBD"}));
}

// One entry at a time: what a drop source may offer, and the path it names
// (none for an entry that names no local file).
struct UriEntryCase {
  const char* uri;
  const char* path;  // nullptr: no path
};

TEST(UriList, EachEntryGivesAnAbsoluteLocalPathOrNone) {
  const UriEntryCase cases[] = {
      {"file:///a/b", "/a/b"},
      {"file://localhost/etc/hosts", "/etc/hosts"},
      {"file:///with%25percent", "/with%percent"},
      {"file:/one/slash", "/one/slash"},
      {"FILE:///upper/scheme", "/upper/scheme"},
      {"file:///keeps/../dots/./as/given", "/keeps/../dots/./as/given"},
      {"file://remotehost/share/x", nullptr},
      {"http://localhost/a", nullptr},
      {"ftp:///a", nullptr},
      {"relative/path", nullptr},
      {"/absolute/without/scheme", nullptr},
      {"file:relative", nullptr},
      {"", nullptr},
      // Broken escapes; an escaped NUL would cut the path short, an escaped
      // slash would join names.
      {"file:///slash%2Finside", nullptr},
      {"file:///with#fragment", nullptr},
      {"file:///bad%zz", nullptr},
      {"file:///bad%2", nullptr},
      {"file:///nul%00after", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto paths = detail::paths_from_uri_list({c.uri});
    if (c.path == nullptr) {
      EXPECT_TRUE(paths.empty());
    } else {
      ASSERT_EQ(paths.size(), 1u);
      EXPECT_EQ(paths[0], std::filesystem::path(c.path));
      EXPECT_TRUE(paths[0].is_absolute());
    }
  }
}

TEST(UriList, KeepsTheOrderOfTheLocalEntries) {
  EXPECT_EQ(detail::paths_from_uri_list({"file:///z", "https://e.com/", "file:///a", "file:///m"}),
            (std::vector<std::filesystem::path>{"/z", "/a", "/m"}));
  EXPECT_TRUE(detail::paths_from_uri_list({}).empty());
}

// ---------------------------------------------------------------------------
// The settings portal's messages

// Takes a floating or new value and drops it at the end of the scope.
struct OwnedVariant {
  explicit OwnedVariant(GVariant* v) : value(g_variant_ref_sink(v)) {}
  ~OwnedVariant() { g_variant_unref(value); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  GVariant* value;
};

TEST(SettingsPortalMessages, OnlyTheColourSchemeSettingGivesAScheme) {
  struct Case {
    const char* what;
    GVariant* parameters;
    std::optional<std::uint32_t> scheme;
  };
  const char* ns = detail::kAppearanceNamespace;
  const char* key = detail::kColorSchemeKey;
  const Case cases[] = {
      {"dark", g_variant_new("(ssv)", ns, key, g_variant_new_uint32(1)), 1u},
      {"light, wrapped once more", g_variant_new("(ssv)", ns, key,
                                                 g_variant_new_variant(g_variant_new_uint32(2))),
       2u},
      {"an unknown scheme is no preference", g_variant_new("(ssv)", ns, key, g_variant_new_uint32(9)),
       0u},
      {"another key", g_variant_new("(ssv)", ns, "accent-color", g_variant_new_uint32(1)),
       std::nullopt},
      {"another namespace", g_variant_new("(ssv)", "org.gnome.desktop.interface", key,
                                          g_variant_new_uint32(1)),
       std::nullopt},
      {"a signed value", g_variant_new("(ssv)", ns, key, g_variant_new_int32(1)), std::nullopt},
      {"a text value", g_variant_new("(ssv)", ns, key, g_variant_new_string("prefer-dark")),
       std::nullopt},
      {"parameters of another type", g_variant_new("(ssu)", ns, key, 1u), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedVariant parameters(c.parameters);
    EXPECT_EQ(detail::color_scheme_of_setting_changed(parameters.value), c.scheme);
  }
}

TEST(SettingsPortalMessages, ReadsTheSchemeOfAReadAnswer) {
  struct Case {
    const char* what;
    GVariant* reply;
    std::optional<std::uint32_t> scheme;
  };
  const Case cases[] = {
      {"wrapped once more, as Read answers",
       g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))), 1u},
      {"not wrapped, as ReadOne answers", g_variant_new("(v)", g_variant_new_uint32(2)), 2u},
      {"an unknown scheme", g_variant_new("(v)", g_variant_new_uint32(3)), 0u},
      {"no number", g_variant_new("(v)", g_variant_new_string("dark")), std::nullopt},
      {"an answer of another type", g_variant_new("(u)", 1u), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedVariant reply(c.reply);
    EXPECT_EQ(detail::color_scheme_of_read_reply(reply.value), c.scheme);
  }
}

// ---------------------------------------------------------------------------
// The tray menu's method calls

// The limits of an eight-line menu, as the tray has.
const detail::MenuCallLimits kEightLines = detail::menu_call_limits(8);

TEST(TrayMenuCalls, ReadEveryIdNameAndEventInOrderEachOnce) {
  const char* names[] = {"label", "enabled", "label", nullptr};
  OwnedVariant layout(g_variant_new("(ii^as)", 3, -1, names));
  const auto layout_call = detail::menu_layout_call(layout.value, kEightLines);
  ASSERT_TRUE(layout_call);
  EXPECT_EQ(layout_call->parent, 3);
  EXPECT_EQ(layout_call->depth, -1);
  EXPECT_EQ(layout_call->names, (std::set<std::string>{"enabled", "label"}));

  const gint32 ids[] = {4, -1, 4, 0, -1};
  OwnedVariant group(g_variant_new(
      "(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 5, sizeof(gint32)), names));
  const auto group_call = detail::menu_group_properties_call(group.value, kEightLines);
  ASSERT_TRUE(group_call);
  EXPECT_EQ(group_call->ids, (std::vector<gint32>{4, -1, 0}));
  OwnedVariant no_ids(g_variant_new(
      "(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 0, sizeof(gint32)), names));
  ASSERT_TRUE(detail::menu_group_properties_call(no_ids.value, kEightLines));
  EXPECT_TRUE(detail::menu_group_properties_call(no_ids.value, kEightLines)->ids.empty());

  OwnedVariant shown(g_variant_new(
      "(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 5, sizeof(gint32))));
  const auto shown_call = detail::menu_about_to_show_group_call(shown.value, kEightLines);
  ASSERT_TRUE(shown_call);
  EXPECT_EQ(*shown_call, (std::vector<gint32>{4, -1, 0}));

  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_int32(0), 1u);
  g_variant_builder_add(&events, "(isvu)", 1, "hovered", g_variant_new_string("data"), 2u);
  g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_int32(0), 3u);
  g_variant_builder_add(&events, "(isvu)", 2, "hovered", g_variant_new_int32(0), 4u);
  OwnedVariant event_group(g_variant_new("(a(isvu))", &events));
  const auto event_call = detail::menu_event_group_call(event_group.value, kEightLines);
  ASSERT_TRUE(event_call);
  EXPECT_EQ(*event_call,
            (std::vector<detail::MenuEventCall>{{2, "clicked"}, {1, "hovered"}, {2, "hovered"}}));
}

TEST(TrayMenuCalls, RefuseParametersOfAnotherType) {
  OwnedVariant strings(g_variant_new("(ss)", "1", "clicked"));
  OwnedVariant one_string(g_variant_new("(s)", "x"));
  OwnedVariant unsigned_ids(
      g_variant_new("(@au)", g_variant_new_array(G_VARIANT_TYPE_UINT32, nullptr, 0)));
  for (GVariant* wrong : {strings.value, one_string.value, unsigned_ids.value}) {
    SCOPED_TRACE(g_variant_get_type_string(wrong));
    const auto layout = detail::menu_layout_call(wrong, kEightLines);
    EXPECT_FALSE(layout);
    EXPECT_FALSE(layout.too_long);
    const auto group = detail::menu_group_properties_call(wrong, kEightLines);
    EXPECT_FALSE(group);
    EXPECT_FALSE(group.too_long);
    EXPECT_FALSE(detail::menu_property_call(wrong));
    EXPECT_FALSE(detail::menu_event_call(wrong));
    const auto events = detail::menu_event_group_call(wrong, kEightLines);
    EXPECT_FALSE(events);
    EXPECT_FALSE(events.too_long);
    EXPECT_FALSE(detail::menu_about_to_show_call(wrong));
    const auto shown = detail::menu_about_to_show_group_call(wrong, kEightLines);
    EXPECT_FALSE(shown);
    EXPECT_FALSE(shown.too_long);
  }
}

// A list one longer than the limit is refused as too long, whatever it holds
// (repeats of one id too); one of exactly the limit is read.
TEST(TrayMenuCalls, RefuseListsLongerThanAMenuCouldNeed) {
  const detail::MenuCallLimits limits = kEightLines;
  ASSERT_EQ(limits.ids, 36u);
  ASSERT_EQ(limits.events, 36u);
  ASSERT_EQ(limits.names, 64u);
  auto ids_of = [](std::size_t count) {
    std::vector<gint32> ids(count, 1);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
  };
  auto names_of = [](std::size_t count) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (std::size_t i = 0; i < count; ++i) g_variant_builder_add(&names, "s", "label");
    return g_variant_builder_end(&names);
  };
  auto events_of = [](std::size_t count) {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (std::size_t i = 0; i < count; ++i) {
      g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
    }
    return g_variant_builder_end(&events);
  };
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const bool refused = extra > 0;
    OwnedVariant layout(g_variant_new("(ii@as)", 0, -1, names_of(limits.names + extra)));
    const auto layout_call = detail::menu_layout_call(layout.value, limits);
    EXPECT_EQ(!layout_call, refused);
    EXPECT_EQ(layout_call.too_long, refused);

    OwnedVariant many_ids(g_variant_new("(@ai@as)", ids_of(limits.ids + extra), names_of(1)));
    const auto by_ids = detail::menu_group_properties_call(many_ids.value, limits);
    EXPECT_EQ(by_ids.too_long, refused);
    if (!refused) {
      ASSERT_TRUE(by_ids);
      EXPECT_EQ(by_ids->ids, std::vector<gint32>{1});
    }
    OwnedVariant many_names(g_variant_new("(@ai@as)", ids_of(1), names_of(limits.names + extra)));
    EXPECT_EQ(detail::menu_group_properties_call(many_names.value, limits).too_long, refused);

    OwnedVariant events(g_variant_new("(@a(isvu))", events_of(limits.events + extra)));
    const auto event_call = detail::menu_event_group_call(events.value, limits);
    EXPECT_EQ(event_call.too_long, refused);
    if (!refused) {
      ASSERT_TRUE(event_call);
      EXPECT_EQ(event_call->size(), 1u);
    }

    OwnedVariant shown(g_variant_new("(@ai)", ids_of(limits.ids + extra)));
    EXPECT_EQ(detail::menu_about_to_show_group_call(shown.value, limits).too_long, refused);
  }
}

}  // namespace
}  // namespace platform

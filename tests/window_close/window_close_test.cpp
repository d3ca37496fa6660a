// The close coordinator's records without a display: sessions, page
// generations, titles, the poisoned-lock fallbacks and the page's two close
// commands. The application handle is an unbuilt one, so nothing can be
// posted: a decision that cannot reach the GUI thread withdraws its request.
#include <gtest/gtest.h>

#include "closing/closing.hpp"
#include "launch_options/launch_options.hpp"
#include "window_close/fake_window.hpp"
#include "window_close/window_close.hpp"
#include "window_close/window_title.hpp"

namespace kestrune {
namespace {

struct Fixture {
  std::pair<CommandSender, CommandReceiver> channel = platform::channel<SupervisorCommand>();
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PromptIdCell> prompt = std::make_shared<PromptIdCell>();
  std::shared_ptr<WindowClose> close = new_window_close(channel.first, exiting, prompt);
  platform::App app;  // unbuilt: posts fail, no windows, no managed records
};

ServiceConnection service(std::string id, int port = 4100) {
  return ServiceConnection{"http://127.0.0.1:" + std::to_string(port) + "/#token=" + std::string(64, 'a'),
                           std::string(64, 'a'), std::move(id)};
}

// A pending request as the first close leaves it, with a waiter.
platform::Receiver<bool> ask(WindowClose& close, std::string id, CloseAck ack = CloseAck::Asked) {
  auto [sender, receiver] = platform::channel<bool>();
  auto guard = close.close_mutex.lock();
  const auto& session = *close.close.session;
  close.close.pending = PendingClose{sender, CloseRequestedPayload{std::move(id), 0, session.ownership, true},
                                     session.session_number, session.page_generation, ack,
                                     std::chrono::steady_clock::now()};
  return std::move(receiver);
}

bool woken(platform::Receiver<bool>& receiver) {
  bool value = false;
  return receiver.recv_timeout(std::chrono::milliseconds(0), value) != platform::RecvStatus::Timeout;
}

std::optional<CloseAck> pending_ack(WindowClose& close) {
  auto guard = close.close_mutex.lock();
  if (!close.close.pending) return std::nullopt;
  return close.close.pending->ack;
}

TEST(WindowClose, StartsEmptyAndAttachNumbersEachSession) {
  Fixture f;
  EXPECT_FALSE(f.close->close_to_tray_allowed());
  EXPECT_FALSE(f.close->is_attached_service("svc-1"));
  EXPECT_EQ(f.close->window_title_with_status("x"), std::nullopt);
  EXPECT_EQ(f.close->active_agents.load(), 0u);
  EXPECT_FALSE(f.close->exit_started());
  EXPECT_FALSE(f.close->quit_started()->load());

  ASSERT_TRUE(f.close->attach_service_session(service("svc-1", 4100), ConnectionMode::Owned));
  EXPECT_TRUE(f.close->close_to_tray_allowed());
  EXPECT_TRUE(f.close->is_attached_service("svc-1"));
  EXPECT_FALSE(f.close->is_attached_service("svc-"));
  EXPECT_FALSE(f.close->is_attached_service("svc-1 "));
  {
    auto guard = f.close->close_mutex.lock();
    EXPECT_EQ(f.close->close.service_origin, "http://127.0.0.1:4100");
    EXPECT_EQ(f.close->close.session->session_number, 1u);
    EXPECT_EQ(f.close->close.session->ownership, ServiceOwnership::Owned);
  }

  // A new service withdraws a question asked for the previous one.
  auto waiter = ask(*f.close, std::string(32, 'b'));
  ASSERT_TRUE(f.close->attach_service_session(service("svc-2", 4200), ConnectionMode::Existing));
  EXPECT_TRUE(woken(waiter));
  EXPECT_EQ(pending_ack(*f.close), std::nullopt);
  {
    auto guard = f.close->close_mutex.lock();
    EXPECT_EQ(f.close->close.session->session_number, 2u);
    EXPECT_EQ(f.close->close.session->ownership, ServiceOwnership::Attached);
    EXPECT_EQ(f.close->close.service_origin, "http://127.0.0.1:4200");
  }
  EXPECT_FALSE(f.close->is_attached_service("svc-1"));

  // Smoke mode never keeps the program in the tray.
  f.close->set_smoke_mode(true);
  EXPECT_TRUE(f.close->smoke_mode());
  EXPECT_FALSE(f.close->close_to_tray_allowed());

  // Nothing attaches once the program is exiting.
  f.exiting->store(true);
  EXPECT_FALSE(f.close->attach_service_session(service("svc-3"), ConnectionMode::Owned));
  EXPECT_TRUE(f.close->is_attached_service("svc-2"));
}

// The titles byte for byte: as made here (with the version) and as the title
// bar shows them (without it).
TEST(WindowClose, TitleWithStatusByMode) {
  struct Case {
    ConnectionMode mode;
    std::optional<std::string> status;
    std::string made;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {ConnectionMode::Owned, std::nullopt, "Kestrune 0.2.12", "Kestrune"},
      {ConnectionMode::Existing, std::nullopt, "Kestrune 0.2.12 — 已连接现有后台",
       "Kestrune — 已连接现有后台"},
      {ConnectionMode::ExistingUnverified, std::nullopt,
       "Kestrune 0.2.12 — 使用版本未匹配的现有后台", "Kestrune — 使用版本未匹配的现有后台"},
      {ConnectionMode::Owned, "后台已结束，页面保留", "Kestrune 0.2.12 — 后台已结束，页面保留",
       "Kestrune — 后台已结束，页面保留"},
      // A plain existing service reads like our own once a status follows.
      {ConnectionMode::Existing, "后台已结束，页面保留", "Kestrune 0.2.12 — 后台已结束，页面保留",
       "Kestrune — 后台已结束，页面保留"},
      {ConnectionMode::ExistingUnverified, "后台已结束，页面保留",
       "Kestrune 0.2.12 — 使用版本未匹配的现有后台 — 后台已结束，页面保留",
       "Kestrune — 使用版本未匹配的现有后台 — 后台已结束，页面保留"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    std::string made = window_title(c.mode);
    if (c.status) {
      Fixture f;
      ASSERT_TRUE(f.close->attach_service_session(service("svc"), c.mode));
      made = f.close->window_title_with_status(*c.status).value_or("(none)");
    }
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(title_without_version(made), c.shown);
  }
}

TEST(WindowClose, NavigationRaisesThePageGenerationAndWithdrawsTheQuestion) {
  Fixture f;
  f.close->reset_close_for_navigation();  // before any session
  ASSERT_TRUE(f.close->attach_service_session(service("svc"), ConnectionMode::Owned));
  const std::string id(32, 'c');
  auto waiter = ask(*f.close, id);
  f.close->reset_close_for_navigation();
  EXPECT_TRUE(woken(waiter));
  EXPECT_EQ(pending_ack(*f.close), std::nullopt);
  auto guard = f.close->close_mutex.lock();
  EXPECT_EQ(f.close->close.page_generation, 2u);
  EXPECT_EQ(f.close->close.session->page_generation, 2u);
  EXPECT_EQ(f.close->close.session->session_number, 1u);
}

TEST(WindowClose, PoisonedLockFallsBackAndQuitStillQuits) {
  Fixture f;
  ASSERT_TRUE(f.close->attach_service_session(service("svc"), ConnectionMode::Existing));
  auto waiter = ask(*f.close, std::string(32, 'd'));
  f.prompt->value = "prompt";
  f.close->close_mutex.poison();

  EXPECT_FALSE(f.close->attach_service_session(service("other"), ConnectionMode::Owned));
  EXPECT_FALSE(f.close->close_to_tray_allowed());
  EXPECT_FALSE(f.close->is_attached_service("svc"));
  EXPECT_EQ(f.close->window_title_with_status("s"), std::nullopt);
  f.close->set_smoke_mode(true);
  f.close->reset_close_for_navigation();
  ack_close(*f.close, std::string(32, 'd'));

  f.close->request_quit(f.app);
  EXPECT_TRUE(f.exiting->load());
  EXPECT_FALSE(f.prompt->value.has_value());  // the prompt cell has its own lock
  EXPECT_FALSE(woken(waiter));                // the request is left as it was
  EXPECT_EQ(pending_ack(*f.close), CloseAck::Asked);
  EXPECT_FALSE(f.close->smoke_mode());
}

TEST(WindowClose, QuitWithdrawsTheQuestionAndClearsThePrompt) {
  Fixture f;
  ASSERT_TRUE(f.close->attach_service_session(service("svc"), ConnectionMode::Owned));
  auto waiter = ask(*f.close, std::string(32, 'e'));
  f.prompt->value = "prompt";
  f.close->request_quit(f.app);
  EXPECT_TRUE(f.exiting->load());
  EXPECT_TRUE(woken(waiter));
  EXPECT_EQ(pending_ack(*f.close), std::nullopt);
  EXPECT_FALSE(f.prompt->value.has_value());

  // A prompt poisoned by a failed holder is left alone.
  Fixture g;
  g.prompt->value = "kept";
  g.prompt->mutex.poison();
  g.close->request_quit(g.app);
  EXPECT_EQ(g.prompt->value, "kept");
}

TEST(WindowClose, TrayKeepsTheProgramOnlyOnceAttachedOutsideSmokeAndExit) {
  struct Case {
    bool attach, smoke, exiting, exits;
  };
  for (const Case& c : {Case{true, false, false, false}, Case{false, false, false, true},
                        Case{true, true, false, true}, Case{true, false, true, true}}) {
    Fixture f;
    if (c.attach) {
      ASSERT_TRUE(f.close->attach_service_session(service("svc"), ConnectionMode::Owned));
    }
    f.close->set_smoke_mode(c.smoke);
    f.exiting->store(c.exiting);
    f.close->exit_unless_tray_keeps_running(f.app, 1);
    EXPECT_EQ(f.close->exit_started(), c.exits);
    EXPECT_EQ(f.exiting->load(), c.exits || c.exiting);
  }
}

TEST(WindowClose, MainPageTrustedOnlyForTheMainWindowOnTheAppOrigin) {
  struct Case {
    std::string label, url;
    bool readable, trusted;
  };
  const std::vector<Case> cases = {
      {"main", "kestrune-app://localhost/index.html", true, true},
      {"main", "kestrune-app://localhost/", true, true},
      {"main", "kestrune-app://localhost/index.html", false, false},
      {"other", "kestrune-app://localhost/index.html", true, false},
      {"main", "http://127.0.0.1:4100/#token=x", true, false},
      {"main", "kestrune-app://localhost:99/index.html", true, false},
      {"main", "about:blank", true, false},
  };
  for (const auto& c : cases) {
    test::FakeWindow window(c.label, c.url);
    window.url_readable = c.readable;
    EXPECT_EQ(main_page_trusted(window), c.trusted) << c.label << " " << c.url;
  }
}

TEST(CloseCommands, AckAndAnswerMatchOnlyTheCurrentRequest) {
  Fixture f;
  const std::string id(32, 'f');
  ack_close(*f.close, id);  // no session, no request: nothing
  ASSERT_TRUE(f.close->attach_service_session(service("svc"), ConnectionMode::Owned));
  auto waiter = ask(*f.close, id);

  // A foreign or prefix id changes nothing.
  ack_close(*f.close, std::string(32, '0'));
  ack_close(*f.close, id.substr(0, 31));
  EXPECT_EQ(pending_ack(*f.close), CloseAck::Asked);
  EXPECT_FALSE(woken(waiter));

  ack_close(*f.close, id);
  EXPECT_EQ(pending_ack(*f.close), CloseAck::Acknowledged);
  EXPECT_TRUE(woken(waiter));
  ack_close(*f.close, id);  // again: still acknowledged
  EXPECT_EQ(pending_ack(*f.close), CloseAck::Acknowledged);

  // A request the shell already decided accepts neither command.
  {
    auto guard = f.close->close_mutex.lock();
    f.close->close.pending->ack = CloseAck::TimedOut;
  }
  ack_close(*f.close, id);
  respond_close(f.app, f.close, id, CloseAction::Quit, true);
  EXPECT_EQ(pending_ack(*f.close), CloseAck::TimedOut);

  // An answer to the current request: the decision cannot be posted here,
  // so the request is withdrawn rather than left waiting.
  {
    auto guard = f.close->close_mutex.lock();
    f.close->close.pending->ack = CloseAck::Acknowledged;
  }
  respond_close(f.app, f.close, id, CloseAction::Cancel, true);
  EXPECT_EQ(pending_ack(*f.close), std::nullopt);
  EXPECT_FALSE(f.exiting->load());

  // While exiting, both commands do nothing.
  auto later = ask(*f.close, id);
  f.exiting->store(true);
  ack_close(*f.close, id);
  respond_close(f.app, f.close, id, CloseAction::Quit, false);
  EXPECT_EQ(pending_ack(*f.close), CloseAck::Asked);
}

TEST(CloseCommands, RequestMadeForAnEarlierPageIsStale) {
  Fixture f;
  ASSERT_TRUE(f.close->attach_service_session(service("svc"), ConnectionMode::Owned));
  const std::string id(32, '1');
  auto waiter = ask(*f.close, id);
  {
    // The page moved on while the request stayed (as if set before the
    // navigation's removal had run).
    auto guard = f.close->close_mutex.lock();
    f.close->close.session->page_generation += 1;
  }
  ack_close(*f.close, id);
  respond_close(f.app, f.close, id, CloseAction::Quit, false);
  EXPECT_EQ(pending_ack(*f.close), CloseAck::Asked);
  PendingClose pending;
  pending.payload.request_id = id;
  pending.session_number = 3;
  pending.page_generation = 4;
  EXPECT_TRUE(close_request_matches(pending, 3, 4, id));
  EXPECT_FALSE(close_request_matches(pending, 3, 5, id));
  EXPECT_FALSE(close_request_matches(pending, 2, 4, id));
  EXPECT_FALSE(close_request_matches(pending, 3, 4, id + "0"));
}

}  // namespace
}  // namespace kestrune

/*
 * Carries out the main window's close protocol. on_close_requested reads the close preference and
 * either hides to the tray, quits, or records a PendingClose under close_mutex and asks the page.
 * Every later step (the acknowledgement timer thread, ack_close, respond_close, and the quits for
 * an unavailable page or a repeated close) takes the lock again and acts only while same_request
 * still matches the identity and id. Every decision is a CloseDecision passed to
 * dispatch_close_decision, which posts apply_close_decision to the GUI thread.
 * apply_close_decision removes the pending request before acting, so a second decision for the
 * same request finds no match.
 */
#include "closing/closing.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "close_preference/close_preference.hpp"
#include "config/app_configuration.hpp"
#include "connection/identifiers.hpp"
#include "main_window/main_window.hpp"
#include "platform/thread.hpp"
#include "shell_state/page_events.hpp"
#include "tray/tray_state.hpp"

namespace kestrune {

namespace {

// The shell's own decision: quit, never remembered as a preference, and marked as coming from the
// shell. It is therefore carried out even when the page is not trusted, and a trusted page is told
// its question was cancelled.
constexpr CloseDecision kShellQuit{false, CloseAction::Quit, true};

std::shared_ptr<platform::Window> main_window(const platform::App& app) {
  return app.get_window(std::string(kMainWindowLabel));
}

// Asked and Acknowledged are the states in which the page may still answer. TimedOut and Answered
// mean a decision has already been dispatched.
bool still_open(CloseAck ack) { return ack == CloseAck::Asked || ack == CloseAck::Acknowledged; }

// False when nothing is pending; otherwise both the identity and the id must match the pending
// request.
bool same_request(const CloseState& close, CloseIdentity identity, std::string_view request_id) {
  return close.pending && close_request_matches(*close.pending, identity.session_number,
                                                identity.page_generation, request_id);
}

// The close threads are detached; a program that cannot start one cannot
// keep its promise to end, so that is fatal.
void spawn_close_thread(std::function<void()> body) {
  if (!platform::spawn_detached(std::move(body)).ok()) platform::fatal("failed to spawn thread");
}

// Waits for the page's acknowledgement; without one in time the shell
// decides "quit" by itself.
void close_ack_timer_thread(platform::Receiver<bool> waiter, const platform::App& app,
                            const std::shared_ptr<WindowClose>& window_close,
                            const CloseRequestedPayload& payload, CloseIdentity identity) {
  bool woken = false;
  // A wake-up, or every sender gone (the request was dropped), ends the wait
  // with nothing done.
  if (waiter.recv_timeout(window_close->close_ack_wait, woken) != platform::RecvStatus::Timeout) {
    return;
  }
  // A timeout that races with an ack or an answer does nothing, because marking needs the request
  // to be in Asked.
  if (!mark_close_ack_timed_out(*window_close, identity, payload.request_id)) return;
  auto main = main_window(app);
  // With no main window there is no one to tell and nothing to decide for, so the request is
  // simply dropped.
  if (!main) {
    clear_pending_close(*window_close, identity, payload.request_id);
    return;
  }
  emit_close_cancelled(app, *main, payload.request_id);
  dispatch_close_decision(app, window_close, identity, payload, kShellQuit);
}

// Asks the page about the first close of a request (the close lock released).
void ask_page(const platform::App& app, const std::shared_ptr<WindowClose>& window_close,
              const CloseRequestedPayload& payload, CloseIdentity identity) {
  auto main = main_window(app);
  if (!main) {
    clear_pending_close(*window_close, identity, payload.request_id);
    return;
  }
  show_main_window(app, main);  // a hidden or minimized window comes to the front
  // A page that is not trusted cannot answer. The quit is decided on a detached thread, which
  // checks the request again under the lock.
  if (!main_page_trusted(*main)) {
    spawn_close_thread([app, window_close, payload, identity] {
      quit_when_page_unavailable(app, window_close, payload, identity);
    });
    return;
  }
  auto [sender, receiver] = platform::channel<bool>();
  // Nothing is emitted once the request has been withdrawn or acknowledged, or once the program is
  // exiting.
  if (!install_close_waiter(*window_close, identity, payload.request_id, std::move(sender))) {
    return;
  }
  emit_close_requested(app, *main, payload);
  // std::function needs a copyable callable. The shared_ptr makes the lambda copyable, and the
  // receiver itself is moved out once, on the thread.
  spawn_close_thread([receiver = std::make_shared<platform::Receiver<bool>>(std::move(receiver)),
                      app, window_close, payload, identity] {
    close_ack_timer_thread(std::move(*receiver), app, window_close, payload, identity);
  });
}

}  // namespace

bool close_request_matches(const PendingClose& pending, std::uint64_t session_number,
                           std::uint64_t page_generation, std::string_view request_id) {
  return pending.session_number == session_number && pending.page_generation == page_generation &&
         pending.payload.request_id == request_id;
}

void on_close_requested(WindowClose& window_close, const platform::App& app) {
  // Once exiting, a close only hides the window; no question is asked.
  if (window_close.exiting()->load()) {
    if (auto main = main_window(app)) (void)main->hide();
    return;
  }
  auto tray = app.state<TrayState>();
  auto store = app.state<ClosePreferenceStore>();
  // Without a store the behaviour is "ask".
  const CloseBehavior behavior = store ? close_preference(*store).behavior : CloseBehavior::Ask;

  // Only an icon a desktop shows can stand in for the window; without one a
  // close quits, as without a tray.
  if (!tray || !tray->tray_icon_shown() || !window_close.close_to_tray_allowed()) {
    window_close.request_quit(app);
    return;
  }
  if (behavior == CloseBehavior::Tray) {
    if (auto main = main_window(app)) hide_to_tray(*tray, *main);
    return;
  }
  if (behavior == CloseBehavior::Quit) {
    window_close.request_quit(app);
    return;
  }

  // The time is taken before the lock and becomes asked_at, the start of the acknowledgement wait.
  const auto now = std::chrono::steady_clock::now();
  const std::uint32_t active_agents = window_close.active_agents.load();
  std::shared_ptr<WindowClose> shared = window_close.shared_from_this();
  CloseRequestedPayload payload;
  CloseIdentity identity;
  std::string cancelled_id;  // set for a repeated close
  {
    auto guard = window_close.close_mutex.lock();
    CloseState& close = window_close.close;
    // The window stays open: nothing here can be decided safely.
    if (guard.poisoned() || window_close.exiting()->load()) return;
    // No service session means no page to ask, so the window quits. The lock is dropped before
    // quitting.
    if (!close.session) {
      guard.unlock();
      window_close.request_quit(app);
      return;
    }
    const ServiceSession& session = *close.session;
    identity = CloseIdentity{session.session_number, session.page_generation};
    // First close: a fresh random id, in state Asked, stamped now.
    if (!close.pending) {
      auto id = new_random_hex_id();
      if (!id.ok()) return;  // no id, no question: the window stays open
      payload = CloseRequestedPayload{std::move(id).value(), active_agents, session.ownership, true};
      close.pending = PendingClose{std::nullopt, payload, identity.session_number,
                                   identity.page_generation, CloseAck::Asked, now};
    } else {
      PendingClose& pending = *close.pending;
      if (!still_open(pending.ack)) return;  // a decision is already on its way
      // The subtraction is clamped so it never goes below zero. Example with the 1.5 s wait: a
      // close 1.0 s after the question is ignored, while one 2.0 s after replaces the request and
      // quits.
      const auto asked_for =
          now > pending.asked_at ? now - pending.asked_at : std::chrono::steady_clock::duration{};
      if (asked_for < window_close.close_ack_wait) return;  // impatience, not "quit"
      // Closing again after the wait means "quit".
      cancel_close_waiter(pending);
      cancelled_id = pending.payload.request_id;
      auto id = new_random_hex_id();
      if (!id.ok()) {
        // Without a new id the old request is dropped entirely and the window stays open.
        close.pending.reset();
        return;
      }
      payload = CloseRequestedPayload{std::move(id).value(), active_agents, session.ownership, true};
      // The replacing request starts in TimedOut. The timer, ack_close and respond_close all
      // ignore it, so only quit_after_repeated_close acts on it.
      close.pending = PendingClose{std::nullopt, payload, identity.session_number,
                                   identity.page_generation, CloseAck::TimedOut, now};
    }
  }

  // Only the repeated-close path fills cancelled_id.
  if (cancelled_id.empty()) {
    ask_page(app, shared, payload, identity);
    return;
  }
  if (auto main = main_window(app)) {
    emit_close_cancelled(app, *main, cancelled_id);
    show_main_window(app, main);
  }
  spawn_close_thread([app, shared, payload, identity] {
    quit_after_repeated_close(app, shared, payload, identity);
  });
}

// exiting is checked again after the lock is taken, since an exit may begin while the lock is
// awaited.
bool install_close_waiter(WindowClose& window_close, CloseIdentity identity,
                          std::string_view request_id, platform::Sender<bool> waiter) {
  if (window_close.exiting()->load()) return false;
  auto guard = window_close.close_mutex.lock();
  CloseState& close = window_close.close;
  if (guard.poisoned() || window_close.exiting()->load()) return false;
  if (!same_request(close, identity, request_id) || close.pending->ack != CloseAck::Asked) {
    return false;
  }
  close.pending->waiter = std::move(waiter);
  return true;
}

// Moves Asked to TimedOut, so a late ack or answer finds the request no longer open.
bool mark_close_ack_timed_out(WindowClose& window_close, CloseIdentity identity,
                              std::string_view request_id) {
  if (window_close.exiting()->load()) return false;
  auto guard = window_close.close_mutex.lock();
  CloseState& close = window_close.close;
  if (guard.poisoned()) return false;
  if (!same_request(close, identity, request_id) || close.pending->ack != CloseAck::Asked) {
    return false;
  }
  close.pending->ack = CloseAck::TimedOut;
  return true;
}

// Unlike the other steps, this does not look at exiting.
void clear_pending_close(WindowClose& window_close, CloseIdentity identity,
                         std::string_view request_id) {
  auto guard = window_close.close_mutex.lock();
  CloseState& close = window_close.close;
  if (guard.poisoned() || !same_request(close, identity, request_id)) return;
  cancel_close_waiter(*close.pending);
  close.pending.reset();
}

void quit_when_page_unavailable(const platform::App& app,
                                const std::shared_ptr<WindowClose>& window_close,
                                const CloseRequestedPayload& payload, CloseIdentity identity) {
  if (window_close->exiting()->load()) return;
  {
    auto guard = window_close->close_mutex.lock();
    CloseState& close = window_close->close;
    if (guard.poisoned()) return;
    // An acknowledged request is also decided here. TimedOut then blocks the page's later answer
    // and the timer.
    if (!same_request(close, identity, payload.request_id) || !still_open(close.pending->ack)) {
      return;
    }
    cancel_close_waiter(*close.pending);
    close.pending->ack = CloseAck::TimedOut;
  }
  dispatch_close_decision(app, window_close, identity, payload, kShellQuit);
}

void quit_after_repeated_close(const platform::App& app,
                               const std::shared_ptr<WindowClose>& window_close,
                               const CloseRequestedPayload& payload, CloseIdentity identity) {
  // The request is already in TimedOut from on_close_requested, so only its presence is checked.
  if (window_close->exiting()->load()) return;
  {
    auto guard = window_close->close_mutex.lock();
    if (guard.poisoned() || !same_request(window_close->close, identity, payload.request_id)) {
      return;
    }
  }
  // With no main window there is nothing to quit through; the request is dropped.
  if (!main_window(app)) {
    clear_pending_close(*window_close, identity, payload.request_id);
    return;
  }
  dispatch_close_decision(app, window_close, identity, payload, kShellQuit);
}

// Arguments are taken by value because the posted lambda copies them for the GUI thread.
void dispatch_close_decision(const platform::App& app, std::shared_ptr<WindowClose> window_close,
                             CloseIdentity identity, CloseRequestedPayload payload,
                             CloseDecision decision) {
  const bool posted = app.post([app, window_close, identity, payload, decision] {
    apply_close_decision(app, window_close, identity, payload, decision);
  });
  // Without this, the request would stay in TimedOut or Answered, and on_close_requested would
  // ignore every later close as "already on its way".
  if (!posted) clear_pending_close(*window_close, identity, payload.request_id);
}

void apply_close_decision(const platform::App& app,
                          const std::shared_ptr<WindowClose>& window_close,
                          CloseIdentity identity, const CloseRequestedPayload& payload,
                          CloseDecision decision) {
  auto main = main_window(app);
  if (!main) {
    clear_pending_close(*window_close, identity, payload.request_id);
    return;
  }
  // Trust is read before the lock is taken.
  const bool trusted = main_page_trusted(*main);
  if (window_close->exiting()->load()) return;
  {
    auto guard = window_close->close_mutex.lock();
    CloseState& close = window_close->close;
    if (guard.poisoned() || !same_request(close, identity, payload.request_id)) return;
    // Removing the request first makes any duplicate decision for this id fail same_request.
    cancel_close_waiter(*close.pending);
    close.pending.reset();
  }
  // A page's answer counts only while the page that answered is still shown.
  if (!decision.from_shell && !trusted) return;
  if (decision.from_shell && trusted) emit_close_cancelled(app, *main, payload.request_id);

  auto tray = app.state<TrayState>();
  // Only tray and quit are remembered. respond_close already clears remember for a cancel.
  if (decision.remember && decision.action != CloseAction::Cancel) {
    const CloseBehavior behavior =
        decision.action == CloseAction::Tray ? CloseBehavior::Tray : CloseBehavior::Quit;
    if (auto store = app.state<ClosePreferenceStore>()) {
      auto saved = set_close_preference(*store, behavior);
      // A failed save is only reported; the action below is still carried out.
      if (!saved.ok()) {
        std::fprintf(stderr, "Kestrune Desktop: could not save close preference: %s\n",
                     saved.error().c_str());
        std::fflush(stderr);
      } else {
        // Reread after the save so that the page and the tray receive the raised revision.
        const ClosePrefs prefs = close_preference(*store);
        if (trusted) {
          emit_prefs_changed(app, *main, PrefsChangedPayload{std::nullopt, prefs.behavior,
                                                             prefs.revision});
        }
        if (tray) sync_close_behavior_checks(*tray, prefs.behavior);
      }
    }
  }

  switch (decision.action) {
    case CloseAction::Cancel:
      return;  // the window stays as it is
    case CloseAction::Quit:
      window_close->request_quit(app);
      return;
    case CloseAction::Tray:
      // The tray icon may have gone since the question was asked, or an exit may have begun.
      // Either way the window quits instead of hiding.
      if (tray && tray->tray_icon_shown() && !window_close->exiting()->load()) {
        hide_to_tray(*tray, *main);
      } else {
        window_close->request_quit(app);
      }
      return;
  }
}

// The identity comes from the current session. A request made under an earlier session or page
// generation therefore no longer matches.
void ack_close(WindowClose& window_close, std::string_view request_id) {
  if (window_close.exiting()->load()) return;
  auto guard = window_close.close_mutex.lock();
  CloseState& close = window_close.close;
  if (guard.poisoned() || !close.session || !close.pending) return;
  PendingClose& pending = *close.pending;
  if (!close_request_matches(pending, close.session->session_number,
                             close.session->page_generation, request_id) ||
      !still_open(pending.ack)) {
    return;  // stale or foreign: not an error
  }
  pending.ack = CloseAck::Acknowledged;
  // Waking the timer makes recv_timeout return without a timeout, so the request stays open with
  // no time limit.
  cancel_close_waiter(pending);  // the timer ends without effect
}

void respond_close(const platform::App& app, const std::shared_ptr<WindowClose>& window_close,
                   std::string_view request_id, CloseAction action, bool remember) {
  if (window_close->exiting()->load()) return;
  CloseRequestedPayload payload;
  CloseIdentity identity;
  {
    auto guard = window_close->close_mutex.lock();
    CloseState& close = window_close->close;
    if (guard.poisoned() || !close.session || !close.pending) return;
    PendingClose& pending = *close.pending;
    identity = CloseIdentity{close.session->session_number, close.session->page_generation};
    if (!close_request_matches(pending, identity.session_number, identity.page_generation,
                               request_id) ||
        !still_open(pending.ack)) {
      return;
    }
    // Answered makes any second answer, the timer and a repeated close leave this request alone.
    pending.ack = CloseAck::Answered;
    cancel_close_waiter(pending);
    payload = pending.payload;
  }
  dispatch_close_decision(app, window_close, identity, std::move(payload),
                          CloseDecision{remember && action != CloseAction::Cancel, action, false});
}

}  // namespace kestrune

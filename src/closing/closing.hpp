// The close-request protocol of the main window.
//
// A close of the main window hides it to the tray, quits, or asks the page
// ("desktop:close-requested"). The page acknowledges within the wait
// (WindowClose::close_ack_wait, 1.5 s) and answers whenever the user decides;
// the shell quits by itself when the page does not acknowledge, cannot answer
// (it is not the application's own page), or the user closes again once the
// wait has passed.
//
// Each request carries the identity (session number, page generation) and
// the id it was made with; every later step acts only while the pending
// request still carries both, so a request withdrawn by a navigation, a new
// service or a quit is never acted on.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/app.hpp"
#include "platform/channel.hpp"
#include "window_close/close_types.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {

// GUI thread, after the close was vetoed.
void on_close_requested(WindowClose& window_close, const platform::App& app);

// The request carries this identity and id (same bytes).
bool close_request_matches(const PendingClose& pending, std::uint64_t session_number,
                           std::uint64_t page_generation, std::string_view request_id);

// Gives the request its timer's waiter, only while it is still the same
// request, still unacknowledged, and the program is not exiting.
bool install_close_waiter(WindowClose& window_close, CloseIdentity identity,
                          std::string_view request_id, platform::Sender<bool> waiter);

// The timer ran out: marks the same, still unacknowledged request as decided
// by the shell. False when there is nothing to decide any more.
bool mark_close_ack_timed_out(WindowClose& window_close, CloseIdentity identity,
                              std::string_view request_id);

// Removes the request if it is still the same one, waking its timer. No event.
void clear_pending_close(WindowClose& window_close, CloseIdentity identity,
                         std::string_view request_id);

// The page cannot answer: the shell decides "quit" at once.
void quit_when_page_unavailable(const platform::App& app,
                                const std::shared_ptr<WindowClose>& window_close,
                                const CloseRequestedPayload& payload, CloseIdentity identity);

// The user closed again after the wait: "quit" for the replacing request.
void quit_after_repeated_close(const platform::App& app,
                               const std::shared_ptr<WindowClose>& window_close,
                               const CloseRequestedPayload& payload, CloseIdentity identity);

// Posts apply_close_decision to the GUI thread; when that fails, the request
// is removed instead.
void dispatch_close_decision(const platform::App& app, std::shared_ptr<WindowClose> window_close,
                             CloseIdentity identity, CloseRequestedPayload payload,
                             CloseDecision decision);

// GUI thread: removes the request if it is still the same one and carries out
// the decision (remembering tray or quit as the close preference when asked).
// An answer of the page counts only while the main window still shows the
// application's own page.
void apply_close_decision(const platform::App& app,
                          const std::shared_ptr<WindowClose>& window_close,
                          CloseIdentity identity, const CloseRequestedPayload& payload,
                          CloseDecision decision);

// The page has shown the question ("desktop_ack_close", after its caller
// check): the request stays open without a time limit. A stale or foreign id
// changes nothing.
void ack_close(WindowClose& window_close, std::string_view request_id);

// The page's answer ("desktop_respond_close", after its caller check and the
// action's parsing). A cancel is never remembered; a stale or foreign id
// changes nothing.
void respond_close(const platform::App& app, const std::shared_ptr<WindowClose>& window_close,
                   std::string_view request_id, CloseAction action, bool remember);

}  // namespace kestrune

/*
 * Builds the handler that the platform calls for each IPC invoke. The handler looks up the command
 * name in a fixed table of wrappers. Each wrapper reads the calling window, then the
 * ShellAppState, then the named arguments, runs the body, and resolves with the value as JSON or
 * rejects with the error text. The application handle sits in a shared binding that can be bound
 * after the handler exists, and every call reads it afresh. Picker commands do all of this reading
 * and running as tasks on a runtime that each handler owns.
 */
#include "ipc/invoke_handler.hpp"

#include <array>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/arguments.hpp"
#include "ipc/command_arguments.hpp"
#include "ipc/desktop_commands.hpp"
#include "ipc/task_runtime.hpp"
#include "ipc/window_commands.hpp"
#include "shell_state/shell_state.hpp"

namespace kestrune {

void InvokeAppBinding::bind(const platform::App& app) {
  // The lock lets bind run while wrappers on runtime workers are reading app().
  std::lock_guard lock(mutex_);
  app_ = app;
}

platform::App InvokeAppBinding::app() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so a bind that happens later does not change a call that has already read
  // the handle.
  return app_;
}

namespace {

// Used only inside the "state not managed" rejection text.
constexpr std::string_view kStateTypeName = "kestrune::ShellAppState";

// Copied into every wrapper call and every spawned task. The shared pointers keep the binding and
// the runtime alive for as long as any of those copies exists.
struct Dispatch {
  std::shared_ptr<InvokeAppBinding> binding;
  std::shared_ptr<TaskRuntime> runtime;
};

using Wrapper = std::function<void(const Dispatch&, platform::IpcCall&)>;

void reject(const platform::IpcCall& call, const std::string& text) {
  call.resolver->reject(platform::Json(text));
}

// A bool result answers as a JSON boolean. For bool, this non-template overload is chosen over the
// template below, which sends every other value through its to_json.
platform::Json answer_json(bool value) { return platform::Json(value); }
template <class Record>
platform::Json answer_json(const Record& value) {
  return to_json(value);
}

// Serialises the body's value, or rejects with its text unchanged.
template <class T>
void answer(const platform::IpcCall& call, const platform::Result<T>& result) {
  if (!result) {
    reject(call, result.error());
    return;
  }
  if constexpr (std::is_void_v<T>) {
    // A void body answers JSON null, so the page's promise still resolves.
    call.resolver->resolve(platform::Json(nullptr));
  } else {
    call.resolver->resolve(answer_json(result.value()));
  }
}

// The injected window: the one whose web view made the call.
std::optional<CommandCaller> read_caller(const Dispatch& dispatch, const platform::IpcCall& call) {
  if (!call.window) {
    // A call that did not come from a window is rejected at this point, before state or arguments
    // are read.
    reject(call, platform::ipc_not_a_window(call.command));
    return std::nullopt;
  }
  // The app is taken from the binding at call time, so it may be an unbuilt handle if bind has not
  // run yet.
  return CommandCaller{dispatch.binding->app(), call.window, call.from_app_origin};
}

// Reads window, state and the named arguments in this order, then runs the body.
template <class Body, class... Specs>
void run_with_state(const Dispatch& dispatch, const platform::IpcCall& call, const Body& body,
                    const Specs&... specs) {
  auto caller = read_caller(dispatch, call);
  if (!caller) return;
  // State is checked before arguments. A call that fails both therefore reports the missing state,
  // and argument errors appear only once state exists.
  auto state = caller->app.template state<ShellAppState>();
  if (!state) {
    reject(call, platform::ipc_state_not_managed(call.command, kStateTypeName));
    return;
  }
  auto arguments = read_arguments(call, specs...);
  if (!arguments) {
    reject(call, arguments.error());
    return;
  }
  // Each argument value is moved into the body, so bodies that take strings or optionals by value
  // receive them without another copy.
  answer(call, std::apply(
                   [&](auto&... values) { return body(*caller, *state, std::move(values)...); },
                   arguments.value()));
}

template <class Body, class... Specs>
Wrapper with_state(Body body, std::tuple<Specs...> specs) {
  // The specs tuple is copied into the closure once and unpacked again on every call.
  return [body, specs](const Dispatch& dispatch, platform::IpcCall& call) {
    std::apply([&](const auto&... spec) { run_with_state(dispatch, call, body, spec...); }, specs);
  };
}

// The window commands read neither the state nor any argument.
template <class Body>
Wrapper window_only(Body body) {
  return [body](const Dispatch& dispatch, platform::IpcCall& call) {
    auto caller = read_caller(dispatch, call);
    if (!caller) return;
    answer(call, body(*caller));
  };
}

// A window command whose body answers through a callback, which it may call
// after it has returned.
template <class Body>
Wrapper window_answered_later(Body body) {
  return [body](const Dispatch& dispatch, platform::IpcCall& call) {
    auto caller = read_caller(dispatch, call);
    if (!caller) return;
    // The callback holds its own copy of the call, so its resolver stays usable after the wrapper
    // has returned.
    body(*caller, [call](auto result) { answer(call, result); });
  };
}

// Runs the whole wrapper, reading included, as a task of the runtime.
template <class Body, class... Specs>
Wrapper as_task(Body body, std::tuple<Specs...> specs) {
  return [body, specs](const Dispatch& dispatch, platform::IpcCall& call) {
    // The call is moved into the task. The reading and the rejections then happen on the worker,
    // which is why the binding is read under its mutex.
    dispatch.runtime->spawn([dispatch, call = std::move(call), body, specs] {
      std::apply([&](const auto&... spec) { run_with_state(dispatch, call, body, spec...); },
                 specs);
    });
  };
}

struct Command {
  std::string_view name;
  Wrapper wrapper;
};

std::array<Command, command_arguments::kCount> command_table() {
  using namespace command_arguments;
  // std::to_array sizes the array from the number of rows written here. A row left out or added
  // makes the size differ from kCount, and the static_assert below then fails at compile time.
  auto table = std::to_array<Command>({
      {kBootstrapState.name, with_state(&desktop_bootstrap_state, kBootstrapState.specs)},
      {kAppReady.name, with_state(&desktop_app_ready, kAppReady.specs)},
      {kChooseExistingService.name,
       with_state(&desktop_choose_existing_service, kChooseExistingService.specs)},
      {kSetAppearance.name, with_state(&desktop_set_appearance, kSetAppearance.specs)},
      {kSetShellMetrics.name, with_state(&desktop_set_shell_metrics, kSetShellMetrics.specs)},
      {kSetWindowPrefs.name, with_state(&desktop_set_window_prefs, kSetWindowPrefs.specs)},
      {kSendNotification.name,
       with_state(
           [](const CommandCaller& caller, ShellAppState& state, std::string id, std::string body,
              std::string project_id, std::string conversation_id, std::string category,
              std::optional<std::string> task_id) {
             // The six arguments arrive in spec order and fill NotificationRequest's fields in
             // that same order.
             return desktop_send_notification(
                 caller, state,
                 NotificationRequest{std::move(id), std::move(body), std::move(project_id),
                                     std::move(conversation_id), std::move(category),
                                     std::move(task_id)});
           },
           kSendNotification.specs)},
      {kAckClose.name, with_state(&desktop_ack_close, kAckClose.specs)},
      {kRespondClose.name, with_state(&desktop_respond_close, kRespondClose.specs)},
      {kSetDropContext.name, with_state(&desktop_set_drop_context, kSetDropContext.specs)},
      {kSetSnapMaximizeRect.name,
       // Every argument is read and type-checked; the body uses none.
       with_state(
           [](const CommandCaller& caller, ShellAppState&, bool, std::optional<SnapRect>, double,
              double, double) { return desktop_set_snap_maximize_rect(caller); },
           kSetSnapMaximizeRect.specs)},
      {kWindowMinimize.name, window_only(&kestrune_window_minimize)},
      {kWindowToggleMaximize.name, window_answered_later(&kestrune_window_toggle_maximize)},
      {kWindowClose.name, window_only(&kestrune_window_close)},
      {kWindowStartDragging.name, window_only(&kestrune_window_start_dragging)},
      {kWindowIsMaximized.name, window_only(&kestrune_window_is_maximized)},
      {kPickDirectory.name, as_task(&desktop_pick_directory, kPickDirectory.specs)},
      {kPickExecutable.name, as_task(&desktop_pick_executable, kPickExecutable.specs)},
  });
  static_assert(std::tuple_size_v<decltype(table)> == kCount, "a command without its row");
  return table;
}

}  // namespace

platform::InvokeHandler make_invoke_handler(std::shared_ptr<InvokeAppBinding> binding) {
  auto table = std::make_shared<const std::array<Command, command_arguments::kCount>>(
      command_table());
  // Each handler gets its own task runtime.
  Dispatch dispatch{std::move(binding), std::make_shared<TaskRuntime>()};
  return [table, dispatch](platform::IpcCall call) {
    for (const Command& command : *table) {
      // Exact bytes: no trimming, no case folding, no prefixes.
      if (command.name == call.command) {
        command.wrapper(dispatch, call);
        // true means a wrapper took the call; false is returned for a name no row has.
        return true;
      }
    }
    return false;
  };
}

platform::InvokeHandler make_invoke_handler() {
  // The binding starts empty; until bind is called, callers receive the unbuilt app handle.
  return make_invoke_handler(std::make_shared<InvokeAppBinding>());
}

}  // namespace kestrune

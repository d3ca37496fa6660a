// A peer of the tests' own on a message bus, living on a thread and main
// context of its own: the desktop services the program talks to (a
// status-notifier watcher, a screen saver) answer there, so that a program
// that calls them from its GUI thread, synchronously or not, is answered
// while the test's own thread is busy or blocked.
//
//   BusPeerThread peer(address, [&](GDBusConnection* c) { ...export, own names...; return ""; },
//                      [&](GDBusConnection* c) { ...unexport, unsubscribe... });
//   peer.invoke([&] { g_dbus_connection_emit_signal(peer.connection(), ...); });
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace platform::test {

class BusPeerThread {
 public:
  // Runs on the peer's thread with its connection: exports objects and
  // takes names. A non-empty result is an error, thrown by the constructor.
  using Start = std::function<std::string(GDBusConnection*)>;
  // Runs on the peer's thread before its connection closes.
  using Stop = std::function<void(GDBusConnection*)>;

  BusPeerThread(const std::string& address, Start start, Stop stop = nullptr) : stop_(std::move(stop)) {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, address, start = std::move(start), &started] { run(address, start, started); });
    const std::string error = result.get();
    if (!error.empty()) {
      thread_.join();
      throw std::runtime_error(error);
    }
  }
  // Ends the peer: its connection closes, and with it every name it owns.
  ~BusPeerThread() {
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
  }
  BusPeerThread(const BusPeerThread&) = delete;
  BusPeerThread& operator=(const BusPeerThread&) = delete;

  // Only on the peer's thread (in `start`, `stop`, handlers and invoke()).
  GDBusConnection* connection() const { return connection_; }

  // Runs the closure on the peer's thread and waits for it, 20 s at most.
  void invoke(std::function<void()> body) {
    struct Job {
      std::function<void()> body;
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
    };
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& j = **static_cast<std::shared_ptr<Job>*>(data);
          j.body();
          {
            std::lock_guard lock(j.mutex);
            j.done = true;
          }
          j.done_cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    std::unique_lock lock(job->mutex);
    job->done_cv.wait_for(lock, std::chrono::seconds(20), [&] { return job->done; });
  }

  // Takes a name for the peer's connection, without queueing: an error when
  // another peer has it. Peer's thread only.
  static std::string own_name(GDBusConnection* connection, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, &error);
    if (!reply) return take(error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1 ? std::string() : std::string(name) + " is taken";
  }

  static std::string take(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
  }

 private:
  void run(const std::string& address, const Start& start, std::promise<std::string>& started) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failed = connection_ ? start(connection_) : take(error);
    const bool ok = failed.empty();
    started.set_value(failed);
    if (ok) g_main_loop_run(loop_);
    if (connection_) {
      if (stop_) stop_(connection_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Let the destroy notifications queued on this context run.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Stop stop_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace platform::test

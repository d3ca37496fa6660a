/*
 * Starts POSIX threads that run a std::function, optionally named and with a page-rounded stack
 * size, either detached or joined at once. start_thread packs the body and name into a heap
 * ThreadStart, and ownership of it passes to the new thread only once pthread_create succeeds.
 * thread_main names the thread, runs the body, frees the ThreadStart, and ends the whole process
 * through fatal if the body throws.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace platform {

void fatal(const std::string& message) {
  // stdout is flushed first because _exit skips stdio buffers, atexit handlers and static
  // destructors, so text already printed would otherwise be lost.
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  _exit(101);
}

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_main(void* raw) {
  // Takes over the ThreadStart that start_thread released, so it is freed when this function
  // returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  if (!start->name.empty()) {
    // The kernel keeps at most 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  // An exception must not leave the thread: that would end the process with
  // an abort and no word of what went wrong.
  try {
    start->body();
  } catch (const std::exception& error) {
    fatal("thread " + start->name + " failed: " + error.what());
  } catch (...) {
    fatal("thread " + start->name + " failed");
  }
  return nullptr;
}

std::size_t usable_stack_size(std::size_t requested) {
  const long page = sysconf(_SC_PAGESIZE);
  // Falls back to 4096-byte pages if sysconf reports nothing usable.
  const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size = requested < static_cast<std::size_t>(PTHREAD_STACK_MIN)
                         ? static_cast<std::size_t>(PTHREAD_STACK_MIN)
                         : requested;
  // Rounds up to whole pages: with 4096-byte pages, a request of 70000 bytes that is above the
  // minimum becomes 18 pages, 73728 bytes.
  return (size + page_size - 1) / page_size * page_size;
}

Result<pthread_t> start_thread(std::function<void()> body, const std::string& name,
                               std::size_t stack_size, bool detached) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(std::string("failed to spawn thread: ") + std::strerror(rc));
  }
  // Destroys the attributes on every return below, whether the start succeeds or fails.
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } guard{&attr};
  if (stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, usable_stack_size(stack_size)); rc != 0) {
      return fail(std::string("failed to spawn thread: ") + std::strerror(rc));
    }
  }
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), name});
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, thread_main, start.get()); rc != 0) {
    return fail(std::string("failed to spawn thread: ") + std::strerror(rc));
  }
  // If pthread_create fails, the unique_ptr still owns the ThreadStart and frees it, since no
  // thread ever saw it.
  start.release();  // the thread owns it now
  return thread;
}

}  // namespace

Result<void> spawn_detached(std::function<void()> body, const std::string& name,
                            std::size_t stack_size) {
  auto started = start_thread(std::move(body), name, stack_size, true);
  if (!started) return fail(started.error());
  return success();
}

Result<void> run_on_thread_and_join(std::function<void()> body, const std::string& name,
                                    std::size_t stack_size) {
  auto started = start_thread(std::move(body), name, stack_size, false);
  if (!started) return fail(started.error());
  if (int rc = pthread_join(*started, nullptr); rc != 0) {
    return fail(std::string("failed to join thread: ") + std::strerror(rc));
  }
  return success();
}

}  // namespace platform

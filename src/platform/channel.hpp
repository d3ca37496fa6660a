// An unbounded first-in-first-out channel with many senders and one receiver.
//
// A send fails (and hands the message back) only once the receiver is gone; a
// receive reports Disconnected only once every sender is gone and the queue is
// empty. Threads talk through these instead of sharing mutable state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Message, Timeout, Disconnected };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Returns the message back when the receiver is gone; empty on success.
  std::optional<T> send(T message) const {
    if (!core_) return std::optional<T>(std::move(message));
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return std::optional<T>(std::move(message));
      core_->queue.push_back(std::move(message));
    }
    core_->ready.notify_one();
    return std::nullopt;
  }

  bool valid() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a message arrives or every sender is gone.
  std::optional<T> recv() {
    T out;
    return recv_until(std::chrono::steady_clock::time_point::max(), out) == RecvStatus::Message
               ? std::optional<T>(std::move(out))
               : std::nullopt;
  }

  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
    if (!core_) return RecvStatus::Disconnected;
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (!core_->queue.empty()) {
        out = std::move(core_->queue.front());
        core_->queue.pop_front();
        return RecvStatus::Message;
      }
      if (core_->senders == 0) return RecvStatus::Disconnected;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        core_->ready.wait(lock);
      } else if (core_->ready.wait_until(lock, deadline) == std::cv_status::timeout &&
                 core_->queue.empty()) {
        return core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
      }
    }
  }

  RecvStatus recv_timeout(std::chrono::steady_clock::duration timeout, T& out) {
    return recv_until(std::chrono::steady_clock::now() + timeout, out);
  }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->queue.empty()) return std::nullopt;
    T out = std::move(core_->queue.front());
    core_->queue.pop_front();
    return out;
  }

 private:
  void close() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed outside the lock: a message may hold a sender
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace platform

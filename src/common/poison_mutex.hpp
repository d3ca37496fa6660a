// A mutex that remembers when a holder failed.
//
// Records shared between threads fall back to fixed values when the thread that
// held their lock failed half-way, rather than trusting what it left behind.
// std::mutex has no such notion, so the flag is kept here: a guard destroyed
// while an exception unwinds through it marks the mutex poisoned, and every
// later guard reports it. The lock itself stays usable.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace kestrune {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poison();
    }

    // The mutex was poisoned when it was taken, or has been since.
    bool poisoned() const { return owner_->is_poisoned(); }
    // For waits on a condition variable.
    std::unique_lock<std::mutex>& lock() { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(); }
  // Marks the mutex as left by a failed holder. Tests use it to reach the
  // fallbacks of the records that hold one.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kestrune

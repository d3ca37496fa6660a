// A value shared between threads under a lock that remembers a failed holder.
#pragma once

#include "common/poison_mutex.hpp"

namespace kestrune {

template <class T>
struct GuardedCell {
  PoisonMutex mutex;
  T value{};
};

}  // namespace kestrune

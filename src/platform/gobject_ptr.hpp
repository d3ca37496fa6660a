// One owner for GObject references (private to the platform layer).
//
// GObjectPtr<T> holds one reference and drops it on destruction. adopt() takes
// over a reference the caller already owns (a "transfer full" return value);
// retain() adds one of its own (a "transfer none" value that must outlive the
// call). Floating references are sunk on retain, so widgets end up owned
// exactly once.
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform::detail {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  GObjectPtr(std::nullptr_t) {}
  GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_) {
    if (ptr_) g_object_ref(ptr_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  static GObjectPtr adopt(T* owned) {
    GObjectPtr out;
    out.ptr_ = owned;
    return out;
  }
  static GObjectPtr retain(T* borrowed) {
    GObjectPtr out;
    if (borrowed) out.ptr_ = static_cast<T*>(g_object_ref_sink(borrowed));
    return out;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Gives up ownership without dropping the reference.
  T* release() { return std::exchange(ptr_, nullptr); }
  void reset() {
    if (T* old = std::exchange(ptr_, nullptr)) g_object_unref(old);
  }

 private:
  T* ptr_ = nullptr;
};

// Frees a g_malloc'd C string.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

// Frees a GError.
struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};

}  // namespace platform::detail

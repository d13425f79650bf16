// An object handed over with its lock already held (a connection from the
// stack's find-with-lock or make-call-locked) and released when the guard
// goes, on every path out of the block.
#pragma once

#include <utility>

namespace platform {

// T provides Unlock(). A null object is allowed (nothing was found).
template <class T>
class LockedPtr {
 public:
  LockedPtr() = default;
  explicit LockedPtr(T* locked) : object(locked) {}
  ~LockedPtr() { Reset(); }
  LockedPtr(LockedPtr&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  LockedPtr& operator=(LockedPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      object = std::exchange(other.object, nullptr);
    }
    return *this;
  }
  LockedPtr(const LockedPtr&) = delete;
  LockedPtr& operator=(const LockedPtr&) = delete;

  T* get() const { return object; }
  T* operator->() const { return object; }
  T& operator*() const { return *object; }
  explicit operator bool() const { return object != nullptr; }

  // Unlocks now; the guard holds nothing afterwards.
  void Reset() {
    if (object != nullptr) std::exchange(object, nullptr)->Unlock();
  }

 private:
  T* object = nullptr;
};

}  // namespace platform

#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace wrenbox_core::sync {

template <typename T>
class PoisonGuard;

// A value behind a mutex that remembers a holder that left by an exception. Such a holder
// may have left the value half-changed, so from then on the lock is "poisoned": lock()
// refuses it (the caller reports the poisoning as an error), while lock_even_if_poisoned()
// still gives access for callers that only append and can live with a half-done value.
// A poisoned lock stays poisoned for the life of the object.
//
// Thread safety: lock() and lock_even_if_poisoned() may be called from any thread; the
// value is reached only through a guard, which holds the mutex.
template <typename T>
class PoisonLock {
 public:
  template <typename... Args>
  explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // The guard, or nothing when a previous holder left by an exception.
  std::optional<PoisonGuard<T>> lock() {
    PoisonGuard<T> guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<PoisonGuard<T>>(std::move(guard));
  }
  PoisonGuard<T> lock_even_if_poisoned() { return PoisonGuard<T>(*this); }

  // Readable without the mutex, so a caller can tell a poisoned lock while a holder is
  // still busy with the value.
  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;  // set under mutex_, never cleared
  T value_;                             // guarded by mutex_
};

// Exclusive access to a PoisonLock's value until destroyed. A guard destroyed while an
// exception that began after it was taken is unwinding poisons its lock.
//
// Thread safety: owned by the thread that took it.
template <typename T>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  ~PoisonGuard() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    owner_->mutex_.unlock();
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class PoisonLock<T>;
  explicit PoisonGuard(PoisonLock<T>& owner) : owner_(&owner), exceptions_at_entry_(std::uncaught_exceptions()) {
    owner_->mutex_.lock();
  }

  PoisonLock<T>* owner_;
  int exceptions_at_entry_;
};

}  // namespace wrenbox_core::sync

// A mutex that owns its value and carries a name. If a holder unwinds while
// holding it, the value may be half-changed: the mutex is marked broken and
// the next thread that takes it ends itself with the name as its message,
// rather than working on damaged state.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace fernwick_desktop {

[[noreturn]] inline void end_thread_with(std::string_view message) {
  std::string line = "fernwick desktop: thread ended: " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::pthread_exit(nullptr);
}

template <class T>
class NamedMutex {
 public:
  class Guard {
   public:
    Guard(NamedMutex& m) : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (m.broken_.load()) {
        lock_.unlock();
        end_thread_with(m.name_);
      }
    }
    ~Guard() {
      if (m_ && std::uncaught_exceptions() > exceptions_) m_->broken_.store(true);
    }
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    NamedMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit NamedMutex(std::string name, Args&&... args) : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  Guard lock() { return Guard(*this); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace fernwick_desktop

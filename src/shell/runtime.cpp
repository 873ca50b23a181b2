// The async runner and the blocking pool: threads that are started when work
// arrives and no thread is idle, and that end after a while without work.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "shell/internal.h"

namespace fernwick_desktop::shell {

namespace {

class Pool {
 public:
  Pool(const char* name, std::size_t max_threads) : name_(name), max_threads_(max_threads) {}

  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Each idle worker takes one queued task; start another worker only for
    // tasks no idle worker will take.
    if (queue_.size() <= idle_ || threads_ >= max_threads_) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception& e) {
      // The queued task still runs on an existing thread, if there is one.
      std::lock_guard again(mutex_);
      --threads_;
      std::fprintf(stderr, "fernwick desktop: start a %s thread: %s\n", name_, e.what());
    }
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const char* name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: detached workers may still run at exit.
Pool& async_pool() {
  static Pool* pool = new Pool("fernwick-async", 4);
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool("fernwick-block", 64);
  return *pool;
}

// Runs `task`; an exception it lets out is reported, never passed on into a
// pool's worker.
void run_guarded(const char* what, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fernwick desktop: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "fernwick desktop: %s failed\n", what);
  }
}

}  // namespace

void spawn(std::function<void()> task) {
  async_pool().submit([task = std::move(task)] { run_guarded("async task", task); });
}

void run_blocking(std::function<void()> work) {
  blocking_pool().submit([work = std::move(work)] { run_guarded("blocking task", work); });
}

void spawn_blocking_raw(std::function<std::string()> work,
                        std::function<void(std::expected<std::string, std::string>)> done) {
  blocking_pool().submit([work = std::move(work), done = std::move(done)]() mutable {
    std::expected<std::string, std::string> result;
    try {
      result = work();
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    } catch (...) {
      result = std::unexpected(std::string("the blocking task failed"));
    }
    spawn([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
}

}  // namespace fernwick_desktop::shell

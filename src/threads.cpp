/*
 * Starts detached POSIX threads that run a std::function, optionally named, and ends the calling
 * thread or, on the main thread, the whole process. start moves the name and body into a heap
 * record whose ownership passes to thread_main only once pthread_create succeeds. thread_main
 * names the thread, frees the record and runs the body. The public spawn functions differ only in
 * the name they pass and in whether a failed start is returned or ends the caller.
 */
#include "threads.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "named_mutex.h"
#include "paths.h"

namespace fernwick_desktop::threads {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // pthread_setname_np accepts at most 15 bytes plus the terminator, so a longer name is cut.
    std::string kernel_name = start->name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
  }
  // The body is moved out and the record freed before running it, so the record does not live as
  // long as the thread.
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

std::expected<void, std::string> start(std::string name, std::function<void()> body) {
  auto owned = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, thread_main, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fileio::os_error(rc));
  // Released only after success, since from here thread_main owns the record; on failure the
  // unique_ptr frees it.
  owned.release();
  return {};
}

}  // namespace

void end_calling_thread(std::string_view message) {
  // The process's first thread runs the event loop: ending it alone would
  // leave a program without a window, so it ends the whole program.
  if (::gettid() == ::getpid()) {
    std::string line = "fernwick desktop: " + std::string(message) + "\n";
    // _Exit skips stdio flushing, so stdout is flushed by hand and the line goes to stderr with a
    // raw write.
    std::fflush(stdout);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(101);
  }
  end_thread_with(message);
}

void spawn_detached(std::function<void()> body) {
  if (!start({}, std::move(body))) end_calling_thread("failed to spawn thread");
}

std::expected<void, std::string> try_spawn_detached(std::function<void()> body) {
  return start({}, std::move(body));
}

std::expected<void, std::string> spawn_named(std::string_view name, std::function<void()> body) {
  return start(std::string(name), std::move(body));
}

}  // namespace fernwick_desktop::threads

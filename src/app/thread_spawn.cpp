/*
 * Starts a detached pthread that runs a heap-held std::function; the new thread takes ownership
 * only once pthread_create succeeds, and otherwise the unique_ptr frees it here.
 */
#include "app/thread_spawn.h"

#include <pthread.h>

#include <memory>

#include "paths.h"

namespace fernwick_desktop::app {
namespace {

void* detached_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> spawn_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, detached_main, owned.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(paths::os_error(rc));
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace fernwick_desktop::app

// The windowed process's shared state: the core's fields plus the two that
// hold shell handles and watcher memory, so the core never sees the shell.
#pragma once

#include <memory>

#include "app/menu.h"
#include "app/notify.h"
#include "dashboard_relay.h"
#include "named_mutex.h"
#include "shared.h"

namespace fernwick_desktop::app {

struct AppShared : shared::Shared {
  using shared::Shared::Shared;
  NamedMutex<menu::MenuState> menus{"menus lock"};
  NamedMutex<notify::WatchState> watch{"watch lock"};
  // The web view's relay: set once before the shell starts, then only read.
  // None where the program runs no relay (a test of its parts).
  std::shared_ptr<dashboard_relay::Relay> relay;
};

using AppSharedHandle = std::shared_ptr<AppShared>;

}  // namespace fernwick_desktop::app

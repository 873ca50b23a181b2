#include "app/bridge.h"

#include <cstdint>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "threads.h"
#include "bridge_script.h"
#include "lib.h"
#include "localproof.h"
#include "named_mutex.h"
#include "stderr_line.h"

namespace fernwick_desktop::bridge {
namespace {

constexpr std::string_view kReadOnly = "dashboard controls stay read-only";

// Whether the page in the main window passed the proof. Every page gets the
// shell's script API, so without this a page whose daemon failed the proof,
// and so got no bridge object, could still call the desktop commands through
// it. Each load that starts begins a new generation; a proof counts only for
// the load it was made for, never for a page that replaced it meanwhile.
struct ProvenPage {
  std::uint64_t generation = 0;
  bool proven = false;
};
NamedMutex<ProvenPage> g_proven{"bridge proof lock"};

void begin_page() {
  auto page = g_proven.lock();
  ++page->generation;
  page->proven = false;
}

std::uint64_t current_page() { return g_proven.lock()->generation; }

// False when another load began since `generation`'s.
bool mark_proven(std::uint64_t generation) {
  auto page = g_proven.lock();
  if (page->generation != generation) return false;
  page->proven = true;
  return true;
}

bool page_proven() { return g_proven.lock()->proven; }

// Worker: a fresh proof, then the scripts. Nothing here runs on the main
// thread, so a slow or silent daemon never holds up the window.
void inject_dashboard_scripts(shell::AppHandle app, std::string label, std::string token,
                              daemon_client::ClientHandle client, weburl::Url dashboard, std::uint64_t generation) {
  localproof::forget_local_proof(*client);
  if (auto proved = localproof::verify_local_daemon(*client, token); !proved) {
    print_diagnostic(fmt::format("{}: {}", kReadOnly, proved.error().display()));
    return;
  }
  // A newer load has its own proof coming.
  if (!mark_proven(generation)) return;
  auto script = bridge_script::dashboard_script(dashboard, token);
  if (auto ran = shell::evaluate_script(app, label, script); !ran)
    print_diagnostic(fmt::format("cannot pass the admin token to the dashboard: {}", ran.error()));
}

}  // namespace

void on_page_load(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared, const std::string& label,
                  shell::PageLoad load, const std::string& url) {
  if (load == shell::PageLoad::Started) return begin_page();
  std::uint64_t generation = current_page();
  lib::Target& target = *shared->target;
  if (!lib::target_is_dashboard(target, url)) return;
  auto token = lib::target_admin_token(target);
  if (!token) return print_diagnostic(fmt::format("{}: {}", kReadOnly, token.error()));
  auto client = lib::target_client(target);
  if (!client) return print_diagnostic(fmt::format("{}: {}", kReadOnly, client.error()));
  threads::spawn_detached([app, label, token = std::move(*token), client = std::move(*client),
                           dashboard = lib::target_dashboard_url(target), generation]() mutable {
    inject_dashboard_scripts(std::move(app), std::move(label), std::move(token), std::move(client),
                             std::move(dashboard), generation);
  });
}

std::expected<std::shared_ptr<app::AppShared>, std::string> require_dashboard_caller(const shell::AppHandle& app,
                                                                                    const shell::Caller& caller) {
  auto shared = shell::state<app::AppShared>(app);
  // The URL is the one the calling document committed to, so a page cannot
  // borrow the dashboard's rights by navigating at the right moment.
  if (caller.window_label == "main" && lib::target_is_dashboard(*shared->target, caller.url) && page_proven())
    return shared;
  return std::unexpected(std::string(kNotTheDashboard));
}

}  // namespace fernwick_desktop::bridge

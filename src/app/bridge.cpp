#include "app/bridge.h"

#include <cstdint>
#include <future>
#include <optional>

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

using Proved = std::expected<void, std::string>;

// The main window's current load, and whether its page got the hand-over.
// Every page gets the shell's script API, so without this a page whose
// daemon failed the proof, and so got no bridge object, could still call the
// desktop commands through it.
//
// A proof at load finish says who answers now, not who served the page: a
// page served by another listener that held the port earlier, whose load
// ends (or which starts a load that never commits) once the user's daemon
// answers, would pass. So a load is proven at its start as well, and the
// hand-over goes only to the document that committed in that load: one
// proof made before its commit, one after its finish, both passed.
struct LoadState {
  std::uint64_t generation = 0;
  std::uint64_t commits_at_start = 0;  // the view's commits when the load started
  std::shared_future<Proved> first;    // the proof made as the load started; none when not made
  std::optional<std::string> proven;   // the document that got the hand-over
};
NamedMutex<LoadState> g_load{"bridge proof lock"};

// The proof is made afresh, never taken from the client's memory of an
// earlier one: what answered then may not be what answers now.
std::expected<void, daemon_client::DaemonError> prove_afresh(daemon_client::DaemonClient& client,
                                                             std::string_view token) {
  localproof::forget_local_proof(client);
  return localproof::verify_local_daemon(client, token);
}

// A worker that cannot be started leaves the page without the hand-over; the
// program carries on.
bool start_worker(std::function<void()> body) {
  auto started = threads::try_spawn_detached(std::move(body));
  if (!started) print_diagnostic(fmt::format("{}: failed to spawn thread: {}", kReadOnly, started.error()));
  return started.has_value();
}

struct Dashboard {
  std::string token;
  daemon_client::ClientHandle client;
};

// The token and client for a load of the target's dashboard at `url`, or none.
std::optional<Dashboard> dashboard_for(lib::Target& target, const std::string& url, bool report) {
  if (!lib::target_is_dashboard(target, url)) return std::nullopt;
  auto token = lib::target_admin_token(target);
  if (!token) {
    if (report) print_diagnostic(fmt::format("{}: {}", kReadOnly, token.error()));
    return std::nullopt;
  }
  auto client = lib::target_client(target);
  if (!client) {
    if (report) print_diagnostic(fmt::format("{}: {}", kReadOnly, client.error()));
    return std::nullopt;
  }
  return Dashboard{std::move(*token), std::move(*client)};
}

// A load starts: a new generation, nobody proven, and, for the dashboard, the
// first proof on its way.
void begin_load(const shell::AppHandle& app, lib::Target& target, const std::string& label, const std::string& url) {
  auto page = shell::page_document(app, label);
  std::shared_future<Proved> first;
  // Errors are told at finish, once, when the page still wants the hand-over.
  if (auto dashboard = page ? dashboard_for(target, url, false) : std::nullopt) {
    auto promise = std::make_shared<std::promise<Proved>>();
    first = promise->get_future().share();
    bool started = start_worker([promise, token = std::move(dashboard->token), client = std::move(dashboard->client)] {
      auto proved = prove_afresh(*client, token);
      promise->set_value(proved ? Proved{} : Proved(std::unexpected(proved.error().display())));
    });
    if (!started) first = {};
  }
  auto load = g_load.lock();
  ++load->generation;
  load->commits_at_start = page ? page->commits : 0;
  load->first = std::move(first);
  load->proven.reset();
}

// Worker: the load's first proof, a fresh one, then the scripts, only into
// the document that committed in this load. Nothing here runs on the main
// thread, so a slow or silent daemon never holds up the window.
void inject_dashboard_scripts(shell::AppHandle app, std::string label, Dashboard dashboard, weburl::Url url,
                              std::uint64_t generation, std::string document, std::shared_future<Proved> first) {
  if (auto proved = first.get(); !proved) {
    print_diagnostic(fmt::format("{}: {}", kReadOnly, proved.error()));
    return;
  }
  if (auto proved = prove_afresh(*dashboard.client, dashboard.token); !proved) {
    print_diagnostic(fmt::format("{}: {}", kReadOnly, proved.error().display()));
    return;
  }
  {
    auto load = g_load.lock();
    // A newer load has its own proofs coming.
    if (load->generation != generation) return;
    load->proven = document;
  }
  auto script = bridge_script::dashboard_script(url, dashboard.token);
  if (auto ran = shell::evaluate_script_in_document(app, label, document, script); !ran)
    print_diagnostic(fmt::format("cannot pass the admin token to the dashboard: {}", ran.error()));
}

}  // namespace

void on_page_load(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared, const std::string& label,
                  shell::PageLoad load, const std::string& url) {
  lib::Target& target = *shared->target;
  if (load == shell::PageLoad::Started) return begin_load(app, target, label, url);
  std::uint64_t generation;
  std::uint64_t commits_at_start;
  std::shared_future<Proved> first;
  {
    auto current = g_load.lock();
    generation = current->generation;
    commits_at_start = current->commits_at_start;
    first = current->first;
  }
  auto dashboard = dashboard_for(target, url, true);
  if (!dashboard) return;
  // A load that never committed leaves the page that was there before; one
  // that did is credited to the document that announced itself since.
  auto page = shell::page_document(app, label);
  if (!page || page->commits == commits_at_start || !page->id || !first.valid()) return;
  start_worker([app, label, dashboard = std::move(*dashboard), url = lib::target_dashboard_url(target), generation,
                document = *page->id, first]() mutable {
    inject_dashboard_scripts(std::move(app), std::move(label), std::move(dashboard), std::move(url), generation,
                             std::move(document), std::move(first));
  });
}

std::expected<std::shared_ptr<app::AppShared>, std::string> require_dashboard_caller(const shell::AppHandle& app,
                                                                                    const shell::Caller& caller) {
  auto shared = shell::state<app::AppShared>(app);
  // The URL is the one the calling document committed to, and the document
  // the one that got the hand-over, so a page cannot borrow the dashboard's
  // rights by navigating at the right moment.
  if (caller.window_label == "main" && lib::target_is_dashboard(*shared->target, caller.url) &&
      !caller.document.empty() && g_load.lock()->proven == caller.document)
    return shared;
  return std::unexpected(std::string(kNotTheDashboard));
}

}  // namespace fernwick_desktop::bridge

#include "app/bridge.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "dashboard_relay.h"
#include "threads.h"
#include "bridge_script.h"
#include "lib.h"
#include "localproof.h"
#include "named_mutex.h"
#include "stderr_line.h"

namespace fernwick_desktop::bridge {
namespace {

constexpr std::string_view kReadOnly = "dashboard controls stay read-only";

// The main window's current load and what became of it. Every page gets the
// shell's script API, so without this a page whose daemon failed the proof,
// and so got no bridge object, could still call the desktop commands.
//
// A proof at load finish says who answers now, not who served the page: a
// page served by another listener that held the port earlier, whose load
// ends (or which starts a load that never commits) once the user's daemon
// answers, would pass. WebKit tells of a load's start only after its request
// has left, so the first proof is made at the navigation gate, before the
// request can leave, and every relayed connection opened before it is
// retired then (no new request goes over it): whatever carries the document
// was opened after that proof. The
// hand-over goes only to the document that committed in that load: one
// proof made before its request, one after its finish, both passed.
//
// One worker at most makes the finish proofs, always for the newest load,
// and the gate makes one proof at a time for the newest navigation: a page
// that reloads itself while a challenge hangs costs no thread per load.
enum class Proof { None, Passed, Failed };

struct Dashboard {
  std::string token;
  daemon_client::ClientHandle client;
};

struct LoadState {
  shell::AppHandle app;
  std::string label;
  std::uint64_t generation = 0;
  std::uint64_t commits_at_start = 0;  // the view's commits when the load started
  Proof first = Proof::None;           // None: no proof at the gate counts for this load
  std::string first_error;
  bool finished = false;               // the load finished and wants the hand-over
  std::optional<Dashboard> finish;     // what the second proof and the hand-over use
  std::optional<weburl::Url> url;      // the dashboard URL at finish
  bool settled = false;                // handed over, or told why not
  bool worker = false;
  std::optional<std::string> proven;   // the document that got the hand-over
  // The token in the web storage: whether a hand-over of this run may have
  // put it there (the storage lives in memory, so a run starts without it),
  // and whether anything has put the origin in doubt since the last hand-over.
  bool stored = false;
  bool trusted = false;
};
NamedMutex<LoadState> g_load{"bridge proof lock"};

// The navigation gate's proofs. Only the newest navigation waits: a newer
// one replaces an older one in the view, whose decision WebKit no longer
// takes. The proof it makes is handed to the load that starts next; any
// navigation that reaches the gate after it takes it away.
struct GateProof {
  std::string url;
  Proof result = Proof::None;
  std::string error;
};
struct GateState {
  std::uint64_t navigations = 0;  // that reached the gate so far
  bool proving = false;
  // For the next load, which takes it; gone once another navigation came.
  std::optional<GateProof> made;
};
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
GateState g_gate;

// Documents that announced themselves so far: a load may finish before its
// document's announcement has come, and the hand-over waits for it, a while.
constexpr auto kAnnouncementWait = std::chrono::seconds(5);
std::mutex g_announce_mutex;
std::condition_variable g_announce_cv;
std::uint64_t g_announcements = 0;

std::uint64_t announcements() {
  std::lock_guard lock(g_announce_mutex);
  return g_announcements;
}

// Ends a wait for a document: one announced itself, or a newer load began and
// the waiting hand-over is moot.
void wake_waiting_hand_over() {
  {
    std::lock_guard lock(g_announce_mutex);
    ++g_announcements;
  }
  g_announce_cv.notify_all();
}

void tell(std::string_view why) { print_diagnostic(fmt::format("{}: {}", kReadOnly, why)); }

// The proof is made afresh, never taken from the client's memory of an
// earlier one: what answered then may not be what answers now. It includes
// the kernel's word on who holds the port.
std::expected<void, daemon_client::DaemonError> prove_afresh(daemon_client::DaemonClient& client,
                                                             std::string_view token) {
  localproof::forget_local_proof(client);
  return localproof::verify_local_daemon(client, token);
}

// The token and client for a load of the target's dashboard at `url`, or none.
std::optional<Dashboard> dashboard_for(lib::Target& target, const std::string& url, bool report) {
  if (!lib::target_is_dashboard(target, url)) return std::nullopt;
  auto token = lib::target_admin_token(target);
  if (!token) {
    if (report) tell(token.error());
    return std::nullopt;
  }
  auto client = lib::target_client(target);
  if (!client) {
    if (report) tell(client.error());
    return std::nullopt;
  }
  return Dashboard{std::move(*token), std::move(*client)};
}

// Removes the token from the web storage (and any page of the origin from
// the caches), when it may be there and the origin is in doubt. Off the main
// thread.
std::expected<void, std::string> forget_stored_token(const shell::AppHandle& app) {
  {
    auto load = g_load.lock();
    if (!load->stored || load->trusted) return {};
  }
  if (auto removed = shell::clear_web_data(app); !removed) return std::unexpected(removed.error());
  auto load = g_load.lock();
  if (!load->trusted) load->stored = false;
  return {};
}

void doubt(const shell::AppHandle& app, const std::optional<weburl::Url>& dashboard) {
  g_load.lock()->trusted = false;
  if (!dashboard) return;
  if (auto forgot = forget_stored_token(app); !forgot) print_diagnostic(forgot.error());
}

void run_worker();

// Starts the worker unless it runs; called with the lock held. A worker that
// cannot be started leaves this load without the hand-over; the program
// carries on.
void wake_worker(LoadState& load) {
  if (load.worker) return;
  load.worker = true;
  auto started = threads::try_spawn_detached(run_worker);
  if (!started) {
    load.worker = false;
    load.settled = true;
    print_diagnostic(fmt::format("{}: failed to spawn thread: {}", kReadOnly, started.error()));
  }
}

// The hand-over step of the newest load once its first proof is done. A
// document that has not announced itself yet is waited for a while.
void hand_over(std::uint64_t generation) {
  shell::AppHandle app;
  std::string label;
  std::uint64_t commits_at_start;
  const std::uint64_t announced = announcements();
  std::optional<std::string> unproven;
  std::optional<weburl::Url> finished_at;
  {
    auto load = g_load.lock();
    if (load->generation != generation) return;
    app = load->app;
    label = load->label;
    commits_at_start = load->commits_at_start;
    if (load->first == Proof::None) unproven = "the page was not proven before it was asked for";
    if (load->first == Proof::Failed) unproven = load->first_error;
    if (unproven) {
      load->settled = true;
      load->trusted = false;
      finished_at = load->url;
    }
  }
  if (unproven) {
    // The page that committed may read what the origin kept: the token goes
    // first, as when the proof at the finish fails.
    doubt(app, finished_at);
    tell(*unproven);
    return;
  }
  auto page = shell::page_document(app, label);
  if (page && page->commits != commits_at_start && !page->id) {
    // Asked again once it has come (or another document's has: a newer load).
    std::unique_lock wait(g_announce_mutex);
    if (g_announce_cv.wait_for(wait, kAnnouncementWait, [&] { return g_announcements != announced; })) return;
  }
  std::optional<Dashboard> dashboard;
  std::optional<weburl::Url> url;
  std::string document;
  {
    auto load = g_load.lock();
    if (load->generation != generation) return;
    std::optional<std::string> why;
    if (!page) {
      why = page.error();
    } else if (page->commits == load->commits_at_start) {
      why = "the page did not load";
    } else if (!page->id) {
      why = "the page did not announce itself";
    }
    if (why) {
      load->settled = true;
      tell(*why);
      return;
    }
    dashboard = load->finish;
    url = load->url;
    document = *page->id;
  }
  auto proved = prove_afresh(*dashboard->client, dashboard->token);
  {
    auto load = g_load.lock();
    // A newer load has its own proofs coming.
    if (load->generation != generation) return;
    load->settled = true;
    if (proved) {
      load->proven = document;
      load->stored = true;
      load->trusted = true;
    } else {
      // In doubt from now: a navigation the gate admits before the stored
      // token is gone must clear it first.
      load->trusted = false;
    }
  }
  if (!proved) {
    // The token goes first, so the page is without it by the time it is told.
    doubt(app, url);
    tell(proved.error().display());
    return;
  }
  auto script = bridge_script::dashboard_script(*url, dashboard->token);
  if (auto ran = shell::evaluate_script_in_document(app, label, document, script); !ran)
    print_diagnostic(fmt::format("cannot pass the admin token to the dashboard: {}", ran.error()));
}

// Worker: once the newest load finished, the second proof and the scripts,
// only into the document that committed in it. Nothing here runs on the
// main thread, so a slow or silent daemon never holds up the window.
void run_worker() {
  for (;;) {
    std::uint64_t generation;
    {
      auto load = g_load.lock();
      generation = load->generation;
      if (!load->finished || load->settled) {
        load->worker = false;
        return;
      }
    }
    hand_over(generation);
  }
}

// The gate's proof for a load of `url` that starts now: it counts only when
// it was made for this very URL and no navigation has come since.
GateProof take_gate_proof(const std::string& url) {
  std::lock_guard lock(g_gate_mutex);
  std::optional<GateProof> made = std::move(g_gate.made);
  g_gate.made.reset();
  if (!made || made->url != url) return {};
  return *made;
}

// A load starts: a new generation, nobody proven, and, for the dashboard, the
// proof its navigation got at the gate.
void begin_load(const shell::AppHandle& app, lib::Target& target, const std::string& label, const std::string& url) {
  auto page = shell::page_document(app, label);
  const bool dashboard = page && lib::target_is_dashboard(target, url);
  GateProof gate = take_gate_proof(url);
  auto load = g_load.lock();
  ++load->generation;
  load->app = app;
  load->label = label;
  load->commits_at_start = page ? page->commits : 0;
  load->first = dashboard ? gate.result : Proof::None;
  load->first_error = gate.error;
  load->finished = false;
  load->finish.reset();
  load->url.reset();
  load->settled = false;
  load->proven.reset();
  wake_waiting_hand_over();
}

// The first proof of the dashboard's load, made while its navigation waits
// at the gate, so before its request can leave. Then every connection the
// relay holds is retired: a page's document could otherwise come over one
// kept from before the proof (from another listener that held the port
// then).
// False when a newer navigation came meanwhile: that one is proven instead.
bool prove_at_gate(app::AppShared& shared, const std::string& url) {
  std::unique_lock lock(g_gate_mutex);
  const std::uint64_t mine = ++g_gate.navigations;
  g_gate.made.reset();
  g_gate_cv.notify_all();
  g_gate_cv.wait(lock, [&] { return !g_gate.proving || g_gate.navigations != mine; });
  if (g_gate.navigations != mine) return false;
  g_gate.proving = true;
  lock.unlock();

  GateProof made{url, Proof::None, {}};
  if (auto dashboard = dashboard_for(*shared.target, url, false)) {
    auto proved = prove_afresh(*dashboard->client, dashboard->token);
    made.result = proved ? Proof::Passed : Proof::Failed;
    if (!proved) {
      made.error = proved.error().display();
      // Whatever serves the page now is not proven: it must not find the
      // token an earlier hand-over stored.
      g_load.lock()->trusted = false;
    }
  }
  if (shared.relay) dashboard_relay::retire_open_connections(*shared.relay);

  lock.lock();
  g_gate.proving = false;
  g_gate_cv.notify_all();
  if (g_gate.navigations != mine) return false;
  g_gate.made = std::move(made);
  return true;
}

}  // namespace

void on_page_load(const shell::AppHandle& app, const std::shared_ptr<app::AppShared>& shared, const std::string& label,
                  shell::PageLoad load, const std::string& url) {
  lib::Target& target = *shared->target;
  switch (load) {
    case shell::PageLoad::Started:
      return begin_load(app, target, label, url);
    case shell::PageLoad::Announced:
      return wake_waiting_hand_over();
    case shell::PageLoad::Finished:
      break;
  }
  auto dashboard = dashboard_for(target, url, true);
  if (!dashboard) return;
  auto dashboard_url = lib::target_dashboard_url(target);
  auto current = g_load.lock();
  if (current->finished || current->settled) return;  // told already
  current->finished = true;
  current->finish = std::move(dashboard);
  current->url = std::move(dashboard_url);
  wake_worker(*current);
}

bool admit_navigation(const shell::AppHandle& app, app::AppShared& shared, const shell::Navigation& nav) {
  auto dashboard = lib::target_dashboard_url(*shared.target);
  auto page = weburl::parse(nav.url);
  if (!page || !weburl::same_origin(*page, dashboard)) return true;
  // Nothing of the dashboard's origin loads while another user holds its
  // port: the page could come from them, over a connection they hold.
  if (auto owners = localproof::check_port_owners(dashboard.serialize()); !owners) {
    print_diagnostic(fmt::format("not opening {}: {}", nav.url, owners.error().text));
    g_load.lock()->trusted = false;
    return false;
  }
  // A page whose proof fails still loads, read-only, and without the token
  // the origin kept from before; so does one while the origin is in doubt
  // for any other reason.
  if (!prove_at_gate(shared, nav.url)) return false;
  if (auto forgot = forget_stored_token(app); !forgot) {
    print_diagnostic(fmt::format("not opening {}: {}", nav.url, forgot.error()));
    return false;
  }
  return true;
}

void dashboard_in_doubt() { g_load.lock()->trusted = false; }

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

// The event loop, the main-thread dispatcher and the shell's life cycle.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fileio.h"
#include "json.h"
#include "shell/internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace fernwick_desktop::shell {

namespace {

std::mutex g_app_mutex;
AppHandle g_app;
std::atomic<bool> g_built{false};
std::thread::id g_main_thread;

// A posted task reaches the main thread through GLib's main context, whose
// lock ThreadSanitizer cannot see (GLib is not built with it); tell it that
// the task is handed over there.
void hand_over(void* box) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(box);
#else
  (void)box;
#endif
}

void take_over(void* box) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(box);
#else
  (void)box;
#endif
}

struct Posted {
  std::function<void()> task;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ran = false;
};

gboolean run_posted_cb(gpointer data) {
  take_over(data);
  auto* posted = static_cast<std::shared_ptr<Posted>*>(data);
  (*posted)->task();
  std::lock_guard lock((*posted)->mutex);
  (*posted)->ran = true;
  return G_SOURCE_REMOVE;
}

// Called when the idle source goes, whether or not it ran: that is how a
// waiter learns that the loop dropped its task.
void release_posted_cb(gpointer data) {
  take_over(data);
  auto* posted = static_cast<std::shared_ptr<Posted>*>(data);
  {
    std::lock_guard lock((*posted)->mutex);
    (*posted)->done = true;
  }
  (*posted)->done_cv.notify_all();
  delete posted;
}

std::shared_ptr<Posted> post(std::function<void()> task) {
  auto posted = std::make_shared<Posted>();
  posted->task = std::move(task);
  auto* box = new std::shared_ptr<Posted>(posted);
  hand_over(box);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_cb, box, release_posted_cb);
  return posted;
}

gboolean setup_cb(gpointer) {
  AppHandle app = current_app();
  if (app && app->builder.setup) {
    auto ok = app->builder.setup(app);
    if (!ok) exit_failed_to_start(ok.error());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

ObjectRef::~ObjectRef() {
  gpointer obj = object;
  auto before = before_release;
  if (obj == nullptr) return;
  auto release = [obj, before] {
    if (before) before(obj);
    g_object_unref(obj);
  };
  if (on_main_thread()) {
    release();
  } else {
    post(release);
  }
}

AppHandle current_app() {
  std::lock_guard lock(g_app_mutex);
  return g_app;
}

bool on_main_thread() { return g_built.load() && std::this_thread::get_id() == g_main_thread; }

Outcome run_main_sync(std::function<void()> task) {
  if (!g_built.load()) return std::unexpected(std::string("the shell is not running"));
  if (on_main_thread()) {
    task();
    return {};
  }
  auto posted = post(std::move(task));
  std::unique_lock lock(posted->mutex);
  posted->done_cv.wait(lock, [&] { return posted->done; });
  if (!posted->ran) return std::unexpected(std::string("receiving on a closed channel"));
  return {};
}

Outcome post_to_main(std::function<void()> task) {
  if (!g_built.load()) return std::unexpected(std::string("the shell is not running"));
  post(std::move(task));
  return {};
}

Outcome run_on_main_and_wait(const AppHandle& app, MainJob job) {
  if (on_main_thread()) return std::unexpected(std::string("run_on_main_and_wait called on the main thread"));
  Outcome result = std::unexpected(std::string("receiving on a closed channel"));
  auto ran = run_main_sync([&] { result = job(app); });
  if (!ran) return ran;
  return result;
}

// The dashboard keeps the admin token in its web storage, and a page served
// once at its address could come back from the HTTP cache without touching
// the port. Neither may outlive a run, so the web context keeps its storage
// and caches in memory only; what an earlier version of the program left on
// disk under its data and cache directories goes first.
static void remove_stored_web_data() {
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), g_get_prgname(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), g_get_prgname(), nullptr);
  for (const char* dir : {data_dir, cache_dir}) {
    if (auto removed = fileio::remove_own_tree(dir); !removed)
      std::fprintf(stderr, "fernwick desktop: %s\n", removed.error().c_str());
  }
  g_free(data_dir);
  g_free(cache_dir);
}

// Every connection of the web views goes through `proxy` (the program's
// relay, which checks who answers each one) when one is given.
static WebKitWebContext* make_web_context(const std::string& proxy) {
  remove_stored_web_data();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  if (!proxy.empty()) {
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

std::expected<AppHandle, std::string> build(Builder builder, app_context::AppContext context) {
  if (g_built.load()) return std::unexpected(std::string("the shell is already built"));
  g_set_prgname(context.manifest.executable_name.c_str());
  g_set_application_name(context.manifest.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  auto app = std::make_shared<App>();
  app->builder = std::move(builder);
  app->context = std::move(context);
  app->self = app;
  app->web_context = make_web_context(app->builder.web_proxy);
  register_page_scheme(*app);
  if (auto icon = app->context.default_window_icon) {
    if (GdkPixbuf* pixbuf = pixbuf_from_icon(*icon)) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
  {
    std::lock_guard lock(g_app_mutex);
    g_app = app;
  }
  g_main_thread = std::this_thread::get_id();
  g_built.store(true);
  return app;
}

void run(const AppHandle&) {
  g_idle_add(setup_cb, nullptr);
  gtk_main();
  // gtk_main only returns when something called gtk_main_quit; the program
  // ends through quit().
  quit(0);
}

void quit(int status) {
  remove_tray_files();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check a sanitized build runs at exit; run it here,
  // while the detached threads' stacks still hold what they own.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

void exit_failed_to_start(std::string_view error) {
  std::fflush(stdout);
  std::fprintf(stderr, "fernwick desktop failed to start: %.*s\n", static_cast<int>(error.size()), error.data());
  quit(app_context::kStartFailureStatus);
}

std::shared_ptr<void> managed_state(const AppHandle& app) { return app->builder.state; }

const app_context::AppContext& context(const AppHandle& app) { return app->context; }

std::optional<app_context::Icon> default_window_icon(const AppHandle& app) {
  return app->context.default_window_icon;
}

std::string json_string(std::string_view text) {
  std::string out = json::quote(text);
  // U+2028 and U+2029 end lines in older script engines.
  for (std::size_t at = 0; (at = out.find("\xe2\x80", at)) != std::string::npos;) {
    if (at + 2 < out.size() && (out[at + 2] == '\xa8' || out[at + 2] == '\xa9')) {
      std::string esc = out[at + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      out.replace(at, 3, esc);
      at += esc.size();
    } else {
      at += 2;
    }
  }
  return out;
}

std::string random_secret() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[32];
  if (!fileio::random_bytes(bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

GdkPixbuf* pixbuf_from_icon(const app_context::Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
  // Borrowed pixels: the constant data outlives every pixbuf.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
}

}  // namespace fernwick_desktop::shell

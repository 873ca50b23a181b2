// Menus, menu items and the tray icon. The tray goes through
// libayatana-appindicator3 (or libappindicator3), loaded at run time so a
// desktop without it still runs, only without a tray icon.
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "shell/internal.h"

namespace fernwick_desktop::shell {

namespace {

constexpr const char* kItemIdKey = "fernwick-menu-id";

std::shared_ptr<ObjectRef> keep(gpointer object) {
  g_object_ref_sink(object);
  return std::make_shared<ObjectRef>(object);
}

void item_activate_cb(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  AppHandle app = current_app();
  if (app && app->builder.on_menu && id) app->builder.on_menu(app, id);
}

Outcome need(const std::shared_ptr<ObjectRef>& ref, const char* what) {
  if (!ref || !ref->object) return std::unexpected(fmt::format("no {}", what));
  return {};
}

// The parts of the indicator library we use.
struct Indicator {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_label)(void* indicator, const char* label, const char* guide) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  std::string error;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

const Indicator& indicator_library() {
  static Indicator lib = [] {
    Indicator l;
    void* handle = nullptr;
    std::string errors;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle) break;
      const char* e = dlerror();
      if (!errors.empty()) errors += "; ";
      errors += e ? e : name;
    }
    if (!handle) {
      l.error = errors;
      return l;
    }
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn && l.error.empty()) l.error = fmt::format("{} is missing from the indicator library", name);
    };
    sym(l.create, "app_indicator_new");
    sym(l.set_status, "app_indicator_set_status");
    sym(l.set_menu, "app_indicator_set_menu");
    sym(l.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    sym(l.set_icon_full, "app_indicator_set_icon_full");
    sym(l.set_label, "app_indicator_set_label");
    sym(l.set_title, "app_indicator_set_title");
    return l;
  }();
  return lib;
}

void hide_indicator(gpointer indicator) {
  const Indicator& lib = indicator_library();
  if (lib.set_status) lib.set_status(indicator, kStatusPassive);
}

// Dropping an indicator that never reached the tray host: hidden, then
// disposed before the last unref. The library keeps a reference of its own
// in that case, so without the dispose its item would stay exported on the
// bus, and the next indicator with the same id could not export its own.
// Only for this case, and only once its start-up work is over: disposing an
// indicator whose menu is still getting its bus connection crashes in the
// menu library.
void drop_unregistered_indicator(gpointer indicator) {
  hide_indicator(indicator);
  g_object_run_dispose(G_OBJECT(indicator));
}

// The indicator library makes its session-bus connection asynchronously
// while it also watches for the tray host; when the host's answer comes
// first, it never registers. Having the shared connection made already, on
// this thread, makes its connection come back at once, which makes that
// rarer (wait_tray_registered handles the rest). Kept for the process's life.
void keep_session_bus() {
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    GDBusConnection* made = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);  // the indicator then fails to register, which is handled
    return made;
  }();
  (void)bus;
}

// When the library's connection comes back after the tray host's name (the
// race above), it asks GIO for a proxy on no connection, and GIO prints a
// critical warning. The icon is then made again (wait_tray_registered), so
// that one message is dropped; every other goes to GLib's default handler.
constexpr std::string_view kLostRaceWarning =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

void gio_log_cb(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message && std::string_view(message) == kLostRaceWarning) return;
  g_log_default_handler(domain, level, message, data);
}

void quiet_lost_race() {
  static const guint handler = g_log_set_handler(
      "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      gio_log_cb, nullptr);
  (void)handler;
}

bool indicator_connected(gpointer indicator) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected")) return false;
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected;
}

void connection_changed_cb(gpointer, gboolean connected, gpointer data) {
  if (connected) *static_cast<bool*>(data) = true;
}

gboolean wait_over_cb(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The tray host reads the icon from a file: one private directory per
// process under the runtime directory, removed when the program quits.
std::mutex g_tray_dir_mutex;
std::string g_tray_dir;

std::expected<std::string, std::string> write_tray_icon(const app_context::Icon& icon, int serial) {
  std::lock_guard lock(g_tray_dir_mutex);
  std::string& dir = g_tray_dir;
  if (dir.empty()) {
    std::string tmpl = std::string(g_get_user_runtime_dir()) + "/fernwick-desktop-tray-XXXXXX";
    if (!mkdtemp(tmpl.data())) return std::unexpected(fmt::format("create {}: {}", tmpl, g_strerror(errno)));
    chmod(tmpl.c_str(), 0700);
    dir = tmpl;
  }
  GdkPixbuf* pixbuf = pixbuf_from_icon(icon);
  if (!pixbuf) return std::unexpected(std::string("the tray icon is not a whole RGBA image"));
  std::string name = fmt::format("fernwick-tray-{}", serial);
  std::string path = fmt::format("{}/{}.png", dir, name);
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = fmt::format("write {}: {}", path, error ? error->message : "failed");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return dir + "\n" + name;
}

}  // namespace

void remove_tray_files() {
  std::lock_guard lock(g_tray_dir_mutex);
  if (g_tray_dir.empty()) return;
  if (GDir* dir = g_dir_open(g_tray_dir.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      std::string path = g_tray_dir + "/" + name;
      g_unlink(path.c_str());
    }
    g_dir_close(dir);
  }
  g_rmdir(g_tray_dir.c_str());
  g_tray_dir.clear();
}

std::expected<Menu, std::string> create_menu(const AppHandle&) {
  std::function<std::expected<Menu, std::string>()> job = []() -> std::expected<Menu, std::string> {
    return Menu{keep(gtk_menu_new())};
  };
  return on_main(job);
}

std::expected<Menu, std::string> create_menu_bar(const AppHandle&) {
  std::function<std::expected<Menu, std::string>()> job = []() -> std::expected<Menu, std::string> {
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_widget_show(bar);
    return Menu{keep(bar)};
  };
  return on_main(job);
}

std::expected<Submenu, std::string> create_submenu(const AppHandle&, std::string_view title) {
  std::string text(title);
  std::function<std::expected<Submenu, std::string>()> job = [&]() -> std::expected<Submenu, std::string> {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_widget_show(item);
    return Submenu{MenuItem{keep(item)}, Menu{keep(menu)}};
  };
  return on_main(job);
}

std::expected<MenuItem, std::string> create_menu_item(const AppHandle&, std::string_view id, std::string_view label,
                                                      bool enabled) {
  std::string id_text(id), label_text(label);
  std::function<std::expected<MenuItem, std::string>()> job = [&]() -> std::expected<MenuItem, std::string> {
    // Plain label: no mnemonic, so "_" shows as it is.
    GtkWidget* item = gtk_menu_item_new_with_label(label_text.c_str());
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(id_text.c_str()), g_free);
    gtk_widget_set_sensitive(item, enabled);
    g_signal_connect(item, "activate", G_CALLBACK(item_activate_cb), nullptr);
    gtk_widget_show(item);
    return MenuItem{keep(item)};
  };
  return on_main(job);
}

Outcome append_item(const Menu& menu, const MenuItem& item) {
  if (auto ok = need(menu.ref, "menu"); !ok) return ok;
  if (auto ok = need(item.ref, "menu item"); !ok) return ok;
  std::function<Outcome()> job = [&]() -> Outcome {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.ref->object), GTK_WIDGET(item.ref->object));
    return {};
  };
  return on_main(job);
}

Outcome append_separator(const Menu& menu) {
  if (auto ok = need(menu.ref, "menu"); !ok) return ok;
  std::function<Outcome()> job = [&]() -> Outcome {
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_widget_show(separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.ref->object), separator);
    return {};
  };
  return on_main(job);
}

Outcome set_item_text(const MenuItem& item, std::string_view text) {
  if (auto ok = need(item.ref, "menu item"); !ok) return ok;
  std::string label(text);
  std::function<Outcome()> job = [&]() -> Outcome {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item.ref->object), label.c_str());
    return {};
  };
  return on_main(job);
}

Outcome set_item_enabled(const MenuItem& item, bool enabled) {
  if (auto ok = need(item.ref, "menu item"); !ok) return ok;
  std::function<Outcome()> job = [&]() -> Outcome {
    gtk_widget_set_sensitive(GTK_WIDGET(item.ref->object), enabled);
    return {};
  };
  return on_main(job);
}

std::expected<TrayIcon, std::string> create_tray(const AppHandle&, TrayOptions options) {
  if (auto ok = need(options.menu.ref, "menu"); !ok) return std::unexpected(ok.error());
  std::function<std::expected<TrayIcon, std::string>()> job = [&]() -> std::expected<TrayIcon, std::string> {
    const Indicator& lib = indicator_library();
    if (!lib.error.empty()) return std::unexpected(lib.error);
    static int serial = 0;
    std::string theme_dir, icon_name;
    if (options.icon) {
      auto written = write_tray_icon(*options.icon, ++serial);
      if (!written) return std::unexpected(written.error());
      auto nl = written->find('\n');
      theme_dir = written->substr(0, nl);
      icon_name = written->substr(nl + 1);
    }
    keep_session_bus();
    quiet_lost_race();
    void* indicator = lib.create(options.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
    if (!indicator) return std::unexpected(std::string("the indicator library made no tray icon"));
    auto ref = std::make_shared<ObjectRef>(indicator);
    ref->before_release = hide_indicator;
    if (!theme_dir.empty()) {
      lib.set_icon_theme_path(indicator, theme_dir.c_str());
      lib.set_icon_full(indicator, icon_name.c_str(), options.tooltip.c_str());
    }
    lib.set_title(indicator, options.tooltip.c_str());
    GtkWidget* menu = GTK_WIDGET(options.menu.ref->object);
    gtk_widget_show_all(menu);
    lib.set_menu(indicator, GTK_MENU(menu));
    lib.set_status(indicator, kStatusActive);
    return TrayIcon{ref, options.menu};
  };
  return on_main(job);
}

std::expected<bool, std::string> wait_tray_registered(const TrayIcon& tray, std::chrono::milliseconds limit) {
  if (auto ok = need(tray.ref, "tray icon"); !ok) return std::unexpected(ok.error());
  if (!on_main_thread()) return std::unexpected(std::string("waiting for the tray host off the main thread"));
  gpointer indicator = tray.ref->object;
  bool connected = false, over = false;
  gulong handler = g_signal_connect(indicator, "connection-changed", G_CALLBACK(connection_changed_cb), &connected);
  guint timer = g_timeout_add(static_cast<guint>(limit.count()), wait_over_cb, &over);
  // The registration's replies arrive in this loop's context.
  while (!connected && !over && !indicator_connected(indicator)) g_main_context_iteration(nullptr, TRUE);
  connected = connected || indicator_connected(indicator);
  if (!over) g_source_remove(timer);
  g_signal_handler_disconnect(indicator, handler);
  if (!connected) tray.ref->before_release = drop_unregistered_indicator;
  return connected;
}

Outcome set_tray_title(const TrayIcon& tray, std::optional<std::string> title) {
  if (auto ok = need(tray.ref, "tray icon"); !ok) return ok;
  std::function<Outcome()> job = [&]() -> Outcome {
    const Indicator& lib = indicator_library();
    if (!lib.error.empty()) return std::unexpected(lib.error);
    lib.set_label(tray.ref->object, title ? title->c_str() : nullptr, title ? title->c_str() : nullptr);
    return {};
  };
  return on_main(job);
}

Outcome set_tray_tooltip(const TrayIcon& tray, std::string_view tooltip) {
  if (auto ok = need(tray.ref, "tray icon"); !ok) return ok;
  std::string text(tooltip);
  std::function<Outcome()> job = [&]() -> Outcome {
    const Indicator& lib = indicator_library();
    if (!lib.error.empty()) return std::unexpected(lib.error);
    lib.set_title(tray.ref->object, text.c_str());
    return {};
  };
  return on_main(job);
}

}  // namespace fernwick_desktop::shell

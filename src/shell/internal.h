// Shell internals shared by its source files; includes GTK and WebKit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell/shell.h"

namespace fernwick_desktop::shell {

struct ObjectRef {
  explicit ObjectRef(gpointer object) : object(object) {}
  ~ObjectRef();
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  gpointer object;
  // Extra clean-up before the last unref (the tray icon hides itself).
  void (*before_release)(gpointer) = nullptr;
};

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string secret;
  // The URL the program last asked the view to load (at its creation, then
  // by navigate), until a refusal of that navigation.
  std::string requested_url;
  // The URL of the navigation the view was last let go on with.
  std::string allowed_url;
  // The main resource's URI at the last commit ("" when WebKit had none).
  std::optional<std::string> committed_url;
  // How many loads the view has committed.
  std::uint64_t commits = 0;
  // The id of the document that announced itself with committed_url since
  // that commit; calls of any other document are refused.
  std::optional<std::string> document;
  NavigationHandler on_navigation;
  NavigationGate gate;
  PageLoadHandler on_page_load;
  WindowEventHandler on_event;
  // Event listeners the page registered since it committed.
  std::map<std::string, std::set<double>, std::less<>> listeners;
};

struct App {
  Builder builder;
  app_context::AppContext context;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;  // main thread only
  std::weak_ptr<App> self;
};

// Runs `task` on the main thread (at once when already there) and waits.
// Error when the loop dropped the task without running it.
Outcome run_main_sync(std::function<void()> task);

template <class R>
R on_main(const std::function<R()>& f) {
  std::optional<R> out;
  auto ran = run_main_sync([&] { out.emplace(f()); });
  if (!ran) return R(std::unexpected(ran.error()));
  return std::move(*out);
}

// A result that a callback on the main thread hands to a thread waiting for
// it, with a time limit. Held by shared handles, so a late answer finds it.
template <class T>
class Handoff {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  // Nothing when `limit` passes first.
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Runs `work` on the blocking pool, with nothing after it.
void run_blocking(std::function<void()> work);

AppHandle current_app();
WindowRecord* find_window(App& app, std::string_view label);

// Set-up of the other files, called by build().
void register_page_scheme(App& app);
void install_message_handler(App& app, WindowRecord& record);
// Delivers an event to one web view when its page listens for it.
void deliver_event(WindowRecord& record, std::string_view event, std::string_view payload_json);
Outcome emit_on_main(App& app, std::optional<std::string_view> label, std::string_view event,
                    std::string_view payload_json);
Outcome close_on_main(App& app, std::string_view label);

// JSON string literal (also a valid script literal).
std::string json_string(std::string_view text);
// A random secret of letters and digits.
std::string random_secret();
GdkPixbuf* pixbuf_from_icon(const app_context::Icon& icon);
// Removes the directory of the tray's icon files, if one was made.
void remove_tray_files();

}  // namespace fernwick_desktop::shell

// The web-view application shell: our thin layer over GTK 3 and WebKitGTK.
//
// Nothing outside src/shell (and the window and tray modules) includes GTK or
// WebKit headers; everything above the shell uses this API.
//
// Life cycle (windowed process only; headless commands never build a shell):
//   auto app = shell::build(Builder{state, dispatcher, on_menu, setup}, context);
//   shell::run(*app);        // never returns; the setup hook runs once the loop is ready
//   shell::quit(0);          // from the "quit" menu entry: flushes output, ends the process
//
// Threads. The shell's objects live on the main thread (the one that called
// build). Every operation below may be called from any thread: on the main
// thread it runs at once, on another thread it is carried out on the main
// thread while the caller waits for its answer. Handlers (setup, dispatcher,
// menu, navigation, page load, window events) are always called on the main
// thread. The only operations that must not be called on the main thread are
// run_on_main_and_wait and call_script, which would wait for themselves.
//
// Pages. Built-in pages are served from fernwick://localhost/<path> out of the
// context's page table, each HTML page with the content security policy and
// its script hashes. Every top-level page gets the script API described in
// script_api.h (window.__FERNWICK__). A page's command call is checked against
// the context's CommandAccess with the window's label and the URL the web view
// last committed to; frames other than the top frame cannot call anything.
// Admitted calls of the event and window operations are served by the shell;
// all others go to the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_context.h"

namespace fernwick_desktop::shell {

struct App;  // one per process
using AppHandle = std::shared_ptr<App>;
using Outcome = std::expected<void, std::string>;

// ---------------------------------------------------------------- commands

using Caller = command_access::Caller;

struct CommandCall {
  std::string name;
  std::string args_json;  // the argument object as JSON text, "{}" when none
  Caller caller;
};

// A command's answer: the result as JSON text ("null" for none), or an error
// text with which the page's promise is rejected.
using Answer = std::expected<std::string, std::string>;

// Answers one call. Call it once, from any thread, at any time (synchronous
// commands before the dispatcher returns, asynchronous ones later). Dropping
// every copy without answering rejects the call.
using Reply = std::function<void(Answer)>;

enum class Dispatch { Handled, NotHandled };

// Gets each admitted call of a command that is not the shell's own. Answers
// NotHandled for unknown names (the page then gets "command {name} not found")
// and must not use `reply` in that case.
using CommandDispatcher = std::function<Dispatch(const AppHandle&, CommandCall, Reply)>;

// Gets the id text of a chosen menu item (tray menu and window menus alike).
using MenuHandler = std::function<void(const AppHandle&, const std::string& id)>;

// Runs once on the main thread when the event loop is ready. An error is
// fatal: the shell prints it and ends the process with status 101.
using SetupHook = std::function<Outcome(const AppHandle&)>;

struct Builder {
  std::shared_ptr<void> state;  // managed state, reachable from every handler
  CommandDispatcher dispatcher;
  MenuHandler on_menu;
  SetupHook setup;
  // "socks5://127.0.0.1:{port}": every connection the web views make goes
  // through that proxy. Empty: they connect directly.
  std::string web_proxy{};
};

// ------------------------------------------------------------- life cycle

// Initialises GTK on the calling thread (which becomes the main thread),
// registers the page scheme and sets the default window icon. Fails when
// there is no display or a shell was already built.
std::expected<AppHandle, std::string> build(Builder builder, app_context::AppContext context);

// Runs the event loop; calls the setup hook once the loop is ready.
[[noreturn]] void run(const AppHandle& app);

// Flushes standard output and error and ends the process with `status`
// (detached threads still hold state, so nothing is torn down; only the
// tray's icon files are removed).
[[noreturn]] void quit(int status);

// Writes "fernwick desktop failed to start: {error}" to standard error and
// ends the process with status 101: for a shell that cannot be built and a
// setup hook that fails.
[[noreturn]] void exit_failed_to_start(std::string_view error);

std::shared_ptr<void> managed_state(const AppHandle& app);
template <class T>
std::shared_ptr<T> state(const AppHandle& app) {
  return std::static_pointer_cast<T>(managed_state(app));
}

const app_context::AppContext& context(const AppHandle& app);
std::optional<app_context::Icon> default_window_icon(const AppHandle& app);

// ------------------------------------------------------ main-thread dispatch

bool on_main_thread();

// Queues `task` for the main thread and returns at once.
Outcome post_to_main(std::function<void()> task);

// Runs `job` on the main thread and waits for its result. Errors: the
// posting error, or "receiving on a closed channel" when the event loop
// dropped the job without running it. Never call it on the main thread.
using MainJob = std::function<Outcome(const AppHandle&)>;
Outcome run_on_main_and_wait(const AppHandle& app, MainJob job);

// ---------------------------------------------------------- async runtime

// Runs `task` on the async runner (a few worker threads). Tasks should not
// block; hand blocking work to spawn_blocking.
void spawn(std::function<void()> task);

// Runs `work` on the blocking pool, then `done` with its result on the async
// runner. A task that throws ends with the exception's text as the error.
void spawn_blocking_raw(std::function<std::string()> work, std::function<void(std::expected<std::string, std::string>)> done);

template <class T>
void spawn_blocking(std::function<T()> work, std::function<void(std::expected<T, std::string>)> done) {
  auto result = std::make_shared<std::optional<T>>();
  spawn_blocking_raw(
      [work = std::move(work), result]() {
        result->emplace(work());
        return std::string();
      },
      [done = std::move(done), result](std::expected<std::string, std::string> ran) {
        if (!ran) {
          done(std::unexpected(ran.error()));
        } else {
          done(std::move(**result));
        }
      });
}

// ---------------------------------------------------------------- windows

// Started and Finished are WebKit's load events of the top frame; Announced
// comes when the document of the view's latest commit announced itself (its
// id is then in page_document), which may be before or after Finished.
enum class PageLoad { Started, Finished, Announced };
enum class WindowEventKind { CloseRequested, Destroyed, FocusIn, FocusOut };

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;  // set by a CloseRequested handler to keep the window
};

struct Navigation {
  std::string url;
  bool user_gesture = false;  // started by a click or key press
  bool link_clicked = false;  // a link was followed
  bool new_window = false;    // the page asked for a new window (never opened; allowed ones load here)
};

// Called before the web view navigates, answering whether to allow it.
// WebKitGTK's policy decisions do not say which frame navigates, so this is
// also called for the loads of iframes; a handler that sends refused URLs to
// the browser should do so only for user gestures and new-window requests.
using NavigationHandler = std::function<bool(const Navigation&)>;
// Asked, off the main thread, about a navigation the handler allowed (not
// about a new-window request, whose target comes back as a navigation of its
// own): the view's navigation waits for the answer, true to go on. It may
// read files or the kernel's tables, and wait for the main thread.
using NavigationGate = std::function<bool(const Navigation&)>;
using PageLoadHandler = std::function<void(const AppHandle&, const std::string& label, PageLoad, const std::string& url)>;
using WindowEventHandler = std::function<void(const AppHandle&, const std::string& label, WindowEvent&)>;

struct ObjectRef;  // a GObject kept alive by shared handles, released on the main thread

struct Menu {
  std::shared_ptr<ObjectRef> ref;
};
struct MenuItem {
  std::shared_ptr<ObjectRef> ref;
};
struct Submenu {
  MenuItem item;  // the titled entry to append to a menu bar or menu
  Menu menu;      // the menu it opens
};
struct TrayIcon {
  std::shared_ptr<ObjectRef> ref;  // dropping the last copy removes the icon
  Menu menu;                       // kept here too: removing the icon releases the indicator's hold on it
};

struct WindowOptions {
  std::string label;
  std::string url;  // absolute; for built-in pages use app_page_url("index.html")
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  NavigationHandler on_navigation;  // none: allow everything
  NavigationGate gate;              // none: the handler's answer stands
  PageLoadHandler on_page_load;
  WindowEventHandler on_event;      // none: close destroys the window
  std::optional<Menu> menu_bar;
};

Outcome create_window(const AppHandle& app, WindowOptions options);
bool window_exists(const AppHandle& app, std::string_view label);
Outcome show_window(const AppHandle& app, std::string_view label);
Outcome hide_window(const AppHandle& app, std::string_view label);
Outcome unminimize_window(const AppHandle& app, std::string_view label);
Outcome focus_window(const AppHandle& app, std::string_view label);
Outcome set_window_title(const AppHandle& app, std::string_view label, std::string_view title);
// As if the user closed it: the window's event handler may keep it.
Outcome close_window(const AppHandle& app, std::string_view label);
Outcome navigate(const AppHandle& app, std::string_view label, std::string_view url);
// The URL the web view last committed to (before the first commit: the URL
// it was asked to load).
std::expected<std::string, std::string> window_url(const AppHandle& app, std::string_view label);
// The URL most recently asked of the web view, committed or not: a load asked
// for (by the program or the page), then its redirects; once a load fails or
// is given up, the committed URL again. Steering goes by it, so a load still
// pending is not asked for a second time; commands go by window_url.
std::expected<std::string, std::string> window_requested_url(const AppHandle& app, std::string_view label);

// Starts evaluating a script in the web view's top frame; does not wait for
// it. Script errors are written to standard error.
Outcome evaluate_script(const AppHandle& app, std::string_view label, std::string_view script);

// The document a web view shows: how many loads it has committed so far, and
// the id of the document that announced itself since the last commit (none
// until one has). Each top-level document gets an id of its own, and its
// commands carry it (Caller::document).
struct PageDocument {
  std::uint64_t commits = 0;
  std::optional<std::string> id;
};
std::expected<PageDocument, std::string> page_document(const AppHandle& app, std::string_view label);

// As evaluate_script, but only in the document `document`: refused when the
// view shows another, and the script does nothing when, by its turn, another
// document has replaced it.
Outcome evaluate_script_in_document(const AppHandle& app, std::string_view label, std::string_view document,
                                    std::string_view script);
// Runs `body` as an async function in the top frame and waits, at most
// `limit`, for the settled result as JSON text ("null" for undefined). Not on
// the main thread.
std::expected<std::string, std::string> call_script(const AppHandle& app, std::string_view label,
                                                    std::string_view body,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Removes every site's web storage, HTTP caches and service-worker
// registrations from the web context (it keeps them in memory only), and
// waits for it, at most `limit`. Not on the main thread.
Outcome clear_web_data(const AppHandle& app, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends an event to the listeners of built-in pages (all windows, or one).
// The payload is JSON text.
Outcome emit(const AppHandle& app, std::string_view event, std::string_view payload_json);
Outcome emit_to(const AppHandle& app, std::string_view label, std::string_view event, std::string_view payload_json);

// ------------------------------------------------------------------ menus

std::expected<Menu, std::string> create_menu(const AppHandle& app);
std::expected<Menu, std::string> create_menu_bar(const AppHandle& app);
std::expected<Submenu, std::string> create_submenu(const AppHandle& app, std::string_view title);
// A plain entry without mnemonics or accelerator; choosing it calls the menu
// handler with `id`.
std::expected<MenuItem, std::string> create_menu_item(const AppHandle& app, std::string_view id,
                                                      std::string_view label, bool enabled);
Outcome append_item(const Menu& menu, const MenuItem& item);
Outcome append_separator(const Menu& menu);
Outcome set_item_text(const MenuItem& item, std::string_view text);
Outcome set_item_enabled(const MenuItem& item, bool enabled);

// ------------------------------------------------------------------- tray

struct TrayOptions {
  std::string id;
  std::optional<app_context::Icon> icon;
  std::string tooltip;
  Menu menu;
};

// Needs libayatana-appindicator3 (or libappindicator3), loaded on first use.
// The icon shows only once it has registered with the tray host, which
// happens later, in the event loop (see wait_tray_registered).
std::expected<TrayIcon, std::string> create_tray(const AppHandle& app, TrayOptions options);
// Runs the event loop on the main thread until the icon has registered with
// the tray host or `limit` has passed, and answers whether it registered. An
// icon that missed its host never registers later (the indicator library can
// lose a race at its start); drop it and make another (an icon that did not
// register is disposed when dropped, so its id is free again). Main thread
// only.
std::expected<bool, std::string> wait_tray_registered(const TrayIcon& tray, std::chrono::milliseconds limit);
// The label beside the icon; none removes it.
Outcome set_tray_title(const TrayIcon& tray, std::optional<std::string> title);
Outcome set_tray_tooltip(const TrayIcon& tray, std::string_view tooltip);

// ------------------------------------------------------------ session bus

// Each call opens a private connection to the session bus, makes one method
// call with a time-out, and closes the connection. Any thread.
enum class BusStep { Connect, Call };
struct BusError {
  BusStep step;      // where it failed: reaching the bus, or the call and its reply
  std::string text;  // the bus library's message
};

// org.freedesktop.DBus.NameHasOwner(name).
std::expected<bool, BusError> session_name_has_owner(std::string_view name, int timeout_ms);

// org.freedesktop.Notifications.Notify with no actions and no hints; the
// answer is the notification's id. The bus may start the service. When
// `body_markup` differs from `body`, GetCapabilities is asked first and a
// server that lists "body-markup" gets `body_markup` instead; `timeout_ms`
// covers both calls.
struct DesktopNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::optional<std::string> body_markup;  // none: `body` for every server
  std::int32_t expire_timeout = -1;
};
std::expected<std::uint32_t, BusError> session_notify(const DesktopNotification& notification, int timeout_ms);

}  // namespace fernwick_desktop::shell

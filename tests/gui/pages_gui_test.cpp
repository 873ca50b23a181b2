// The built-in pages and the dashboard scripts in a real WebKit web view under
// Xvfb, driven through the shell: the status page renders each screen the
// model makes, its buttons call "fix", Details and Copy behave, unchanged
// "daemon-state" events leave it alone; the Send Feedback page walks through
// its states; the dashboard scripts store the token and define a frozen
// bridge. No page may report a content-security-policy violation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context.h"
#include "bridge_script.h"
#include "daemon_status.h"
#include "json.h"
#include "page_url.h"
#include "screen.h"
#include "shell/internal.h"
#include "shell/shell.h"
#include "gui/gui_main.h"
#include "gui/x_session.h"
#include "support/test_util.h"
#include "vendor.h"

// Last, with the Xlib macros that clash with names in this file dropped.
#include <gdk/gdkx.h>
#undef None
#undef Status

namespace fernwick_desktop::shell {
namespace {

// The shell handle that main passes to run_gui_tests along with the builder. Every helper below
// reaches windows, scripts and events only through it.
AppHandle g_app;

// ------------------------------------------------------------ dispatcher

struct Call {
  // The command name, its argument JSON exactly as the page sent it, and the label of the calling
  // window. Tests compare args byte for byte with JSON strings.
  std::string name, args, window;
};

// What a command answers; nothing holds the call until the test answers it.
struct Scripted {
  // When set, each call gets a copy of this answer from a spawned thread. When nullopt, each call
  // is parked in held until release answers it, which keeps a button busy for as long as a test
  // needs.
  std::optional<Answer> answer;
  // Replies parked while answer was nullopt. Setting an answer later does not reach them; only
  // release does.
  std::vector<Reply> held;
};

// Guards g_calls, g_view and both Scripted values. The dispatcher writes them while the test body
// reads and changes them.
std::mutex g_mutex;
// Every command the dispatcher sees, in arrival order, including ones it leaves unhandled. Tests
// take its size before an action and index from there.
std::vector<Call> g_calls;
std::string g_view;  // the daemon_view answer
// Both start out answering the text "null", a success, so repairs and sends finish at once until a
// test chooses nullopt or an error.
Scripted g_fix{Answer(std::string("null")), {}};
Scripted g_feedback{Answer(std::string("null")), {}};

// Affects only calls made after it. Replies already held keep waiting for release.
void set_answer(Scripted& s, std::optional<Answer> answer) {
  std::lock_guard lock(g_mutex);
  s.answer = std::move(answer);
}

// Answers every held call of `s`.
void release(Scripted& s, Answer answer) {
  // The held replies are moved out under the lock and answered after it is dropped. A reply that
  // leads the page to call another command then cannot block on g_mutex, which is not recursive.
  // With nothing held this does nothing.
  std::vector<Reply> held;
  {
    std::lock_guard lock(g_mutex);
    held.swap(s.held);
  }
  for (auto& reply : held) reply(answer);
}

// Returns a copy, so a caller can index it while new calls keep arriving.
std::vector<Call> calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

// Keeps arrival order, so back() is the latest call of that name.
std::vector<Call> calls_named(const std::string& name) {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

void answer_later(Scripted& s, Reply reply) {
  // The answer is copied under the lock and used after it is released. The held check and the push
  // share one lock, so a concurrent release cannot miss the reply.
  std::optional<Answer> answer;
  {
    std::lock_guard lock(g_mutex);
    if (!s.answer) {
      s.held.push_back(std::move(reply));
      return;
    }
    answer = s.answer;
  }
  // Asynchronous commands answer from another thread.
  spawn([reply = std::move(reply), answer = *answer] { reply(answer); });
}

// Records the call before choosing a reply, so even unhandled commands show up in g_calls. The
// fixed answers for the desktop_* commands are the values the dashboard test expects to see come
// back through the bridge.
Dispatch dispatch(const AppHandle&, CommandCall call, Reply reply) {
  {
    std::lock_guard lock(g_mutex);
    g_calls.push_back({call.name, call.args_json, call.caller.window_label});
  }
  if (call.name == "daemon_view") {
    std::lock_guard lock(g_mutex);
    // Answers at once with whatever g_view holds. Tests set g_view before an action to choose the
    // screen the page fetches after a repair, or on first load.
    reply(g_view);
  } else if (call.name == "fix") {
    answer_later(g_fix, std::move(reply));
  } else if (call.name == "feedback_send") {
    answer_later(g_feedback, std::move(reply));
  } else if (call.name == "desktop_get_prefs") {
    reply(std::string(R"({"startAtLogin":true,"notifications":false})"));
  } else if (call.name == "desktop_set_pref" || call.name == "desktop_send_feedback") {
    reply(std::string("null"));
  } else if (call.name == "desktop_update_available") {
    reply(std::string(R"({"version":"1.5.0"})"));
  } else if (call.name == "desktop_update_install") {
    // An error reply; the page's promise rejects with exactly this text, as the dashboard test
    // checks.
    reply(std::unexpected(std::string("Fernwick is up to date.")));
  } else {
    // Any other command is reported as not handled, which leaves it to the shell.
    return Dispatch::NotHandled;
  }
  return Dispatch::Handled;
}

// ----------------------------------------------------------- test server

// Serves a stand-in dashboard on 127.0.0.1 that counts its loads and the
// "fernwick-desktop-ready" events it sees.
class DashboardServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free loopback port. getsockname
  // then reads that port back into addr.
  DashboardServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The serving thread is detached and loops forever. That is why server() never destroys the
    // object this points to.
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }

 private:
  void serve() {
    // sessionStorage survives a reload in the same tab, so loads counts every load of the page.
    // window.ready starts from 0 on each load and counts the ready events that document receives.
    const std::string body =
        "<!doctype html><title>dashboard</title><script>"
        "sessionStorage.loads = String(Number(sessionStorage.loads || 0) + 1);"
        "window.ready = 0; addEventListener('fernwick-desktop-ready', () => { window.ready++; });"
        "</script><p>dashboard</p>";
    // Handles one request per connection and closes it. no-store makes every reload reach the
    // server, so the load count rises. The request head is read and ignored, so every path gets
    // the same page.
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is simply retried.
      if (c < 0) continue;
      (void)fernwick_desktop::testing::read_request_head(c);
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, response.data(), response.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
};

DashboardServer& server() {
  // Made on first use, so only the dashboard test starts the listener. It is never deleted, which
  // keeps the detached thread's object alive until the process exits.
  static DashboardServer* s = new DashboardServer();
  return *s;
}

// --------------------------------------------------------------- helpers

// Display tests allow 30 s: a web process starts slowly on a loaded machine.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Polls condition until it returns true or the limit passes, and returns whether it did.
  return fernwick_desktop::testing::eventually(condition, limit);
}

std::string script(const std::string& label, const std::string& body) {
  // call_script's result is JSON text, for example "true" or a quoted string. A failure becomes
  // "error: …", which never equals an expected JSON value, so polling loops keep trying instead of
  // stopping.
  auto r = call_script(g_app, label, body);
  return r ? *r : "error: " + r.error();
}

// The JSON text of `text`, as a script literal.
std::string lit(std::string_view text) { return bridge_script::js_string_literal(text); }

// Records every content-security-policy violation of a page from its very
// start (user scripts are not under the page's policy).
constexpr const char* kViolationRecorder = R"js((function () {
  var seen = [];
  Object.defineProperty(window, "__violations", { value: seen });
  document.addEventListener("securitypolicyviolation", function (e) {
    seen.push(e.effectiveDirective + " " + e.blockedURI);
  }, true);
})();)js";

// Needs both the shell's committed URL and the page's own location and readyState, so a load that
// is committed but unfinished does not count.
bool showing(const std::string& label, const std::string& url) {
  auto committed = window_url(g_app, label);
  return committed && *committed == url &&
         script(label, "return location.href + ' ' + document.readyState") == lit(url + " complete");
}

// Opens `url` in the window `label` (made when missing, with the violation
// recorder in place before its first page) and waits for the new document.
// A window made without the script API shows pages as an ordinary browser.
void open_page(const std::string& label, const std::string& url, int width = 900, int height = 640,
               bool script_api = true) {
  // Set-up happens only when the window is new. Later calls for the same label reuse it, keeping
  // the first choice of script_api and the single recorder.
  if (!window_exists(g_app, label)) {
    WindowOptions options;
    options.label = label;
    options.url = "about:blank";
    options.title = "Fernwick";
    options.width = width;
    options.height = height;
    ASSERT_TRUE(create_window(g_app, std::move(options)));
    ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
      WindowRecord* record = find_window(*app, label);
      if (!record) return std::unexpected(std::string("no window"));
      // Dropping every user script removes the shell's injected script API, so window.__FERNWICK__
      // is undefined, as the test of pages opened outside the app expects. This runs before the
      // recorder is added, so the recorder stays.
      if (!script_api) webkit_user_content_manager_remove_all_scripts(record->content);
      // Injected at document start in all frames, so violations raised while a page loads are
      // recorded too. defineProperty without writable or configurable keeps the page from
      // replacing the array.
      WebKitUserScript* recorder = webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(record->content, recorder);
      // The content manager holds its own reference once the script is added, so the local one is
      // released here.
      webkit_user_script_unref(recorder);
      return {};
    }));
  }
  // Marks the old document, so a reload of the same URL is told apart.
  (void)script(label, "window.__old = true; return 1;");
  ASSERT_TRUE(navigate(g_app, label, url));
  // The new document must be showing, and it must lack the __old marker set on the previous one.
  // On a fresh window the marker sits on about:blank.
  ASSERT_TRUE(eventually([&] {
    return showing(label, url) && script(label, "return window.__old === undefined") == "true";
  })) << url;
}

void expect_no_violations(const std::string& label) {
  // The recorder's array serialises as "[]" only when no violation was seen.
  EXPECT_EQ(script(label, "return window.__violations"), "[]") << label;
}

// Waits until every event emitted before this call has been handled by the
// page in `label`: events reach a page in the order they are sent.
void settle(const std::string& label) {
  // One counter for the whole run, so each probe value differs from every earlier one. A stale
  // __probe left by an earlier call can then never match.
  static std::atomic<int> next{0};
  // Registers the listener once per document. A new document has __probe undefined and registers
  // again. The await means the listener is in place before the probe is emitted.
  ASSERT_EQ(script(label, "if (window.__probe === undefined) { window.__probe = 0;"
                          " await window.__FERNWICK__.event.listen('probe', (e) => { window.__probe = e.payload; }); }"
                          " return true;"),
            "true");
  int n = ++next;
  ASSERT_TRUE(emit_to(g_app, label, "probe", std::to_string(n)));
  ASSERT_TRUE(eventually([&] { return script(label, "return window.__probe") == std::to_string(n); }));
}

// Waits until every call the page in `label` made before this one has reached
// the dispatcher: its calls arrive in order.
void flush_calls(const std::string& label) {
  // The page awaits a daemon_view round trip. Because a page's calls reach the dispatcher in
  // order, seeing the count grow proves every earlier call has arrived. This probe call itself
  // lands in g_calls, so later counts must ignore it.
  std::size_t before = calls_named("daemon_view").size();
  ASSERT_NE(script(label, "await window.__FERNWICK__.invoke('daemon_view', {}); return 1;").find('1'),
            std::string::npos);
  ASSERT_GT(calls_named("daemon_view").size(), before);
}

void screenshot(const std::string& label, const std::string& name) {
  // Waits for web fonts, so the capture shows the final type and not a fallback face.
  ASSERT_TRUE(eventually([&] { return script(label, "return document.fonts.status") == "\"loaded\""; }));
  // Two frames after the last change, so the capture shows it.
  (void)script(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
  // FERNWICK_ARTIFACT_DIR is made if missing. Each name gives one PNG file there, and running
  // again overwrites it.
  std::filesystem::create_directories(FERNWICK_ARTIFACT_DIR);
  const std::string path = std::string(FERNWICK_ARTIFACT_DIR) + "/" + name + ".png";
  // GTK and GDK calls must run on the main thread. The window is presented first, then its whole
  // GdkWindow area is read into a pixbuf and saved.
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(std::string("no window"));
    gtk_window_present(GTK_WINDOW(record->window));
    GdkWindow* window = gtk_widget_get_window(record->window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!shot) return std::unexpected(std::string("no screenshot"));
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr);
    g_object_unref(shot);
    // err can be null when saving fails, so there is a fallback message.
    if (!ok) return std::unexpected(std::string(err ? err->message : "save failed"));
    return {};
  }));
  // A capture of 2000 bytes or less fails the test.
  EXPECT_GT(std::filesystem::file_size(path), 2000u) << path;
}

void prefer_dark(bool dark) {
  // The page follows this toolkit setting. The status test waits for the body background to change
  // before capturing the dark screen.
  ASSERT_TRUE(run_on_main_and_wait(g_app, [dark](const AppHandle&) -> Outcome {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return {};
  }));
}

// ------------------------------------------------------------ real keys

using fernwick_desktop::testing::XInput;

// Gives the window `label` the X server's keyboard focus and its web view the
// toolkit's, and waits until the page knows it has the focus, so the keys
// that follow reach it.
void focus_page(XInput& x, const std::string& label) {
  // Filled inside the main-thread call, which also presents the window and gives the web view GTK
  // focus before the X window id is read.
  std::optional<fernwick_desktop::testing::XWindow> xid;
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(std::string("no window"));
    gtk_window_present(GTK_WINDOW(record->window));
    gtk_widget_grab_focus(GTK_WIDGET(record->view));
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(record->window));
    return {};
  }));
  // Each outer attempt asks the X server for focus again, then waits up to one second for the page
  // to report it. A focus request that was lost is thus resent, within the outer 30 s limit.
  ASSERT_TRUE(eventually([&] {
    x.focus(*xid);
    return eventually([&] { return script(label, "return document.hasFocus()") == "true"; }, std::chrono::seconds(1));
  })) << label;
}

// Records the trusted (real) key releases the page sees; answers how many.
constexpr const char* kKeyRecorder = R"js(
  if (!window.__keyups) {
    window.__keyups = [];
    addEventListener("keyup", (e) => { if (e.isTrusted) window.__keyups.push(e.key); }, true);
  }
  return window.__keyups.length;)js";

// Presses and releases a key through the X server and waits until the page
// saw it released: the key's default action (a button's click, a summary's
// toggle) and every handler of its press have run by then.
void press_key(XInput& x, const std::string& label, const std::string& keysym, bool control = false) {
  // The first call installs the listener and returns 0. The count changes only when a trusted
  // keyup arrives, so events dispatched by scripts are never mistaken for the real key.
  const std::string seen = script(label, kKeyRecorder);
  x.press(keysym, control);
  ASSERT_TRUE(eventually([&] { return script(label, kKeyRecorder) != seen; })) << keysym;
}

// The URLs of the status page and the Send Feedback page among the app's built-in pages.
const std::string kIndex = page_url::app_page_url("index.html");
const std::string kFeedback = page_url::app_page_url("feedback.html");

// ----------------------------------------------------------- the screens

using namespace daemon_status;

// The JSON the dispatcher and the daemon-state event carry for a screen.
std::string json_of(const screen::Screen& s) { return screen::screen_to_json(s); }

std::string starting_json() {
  // A stopped daemon with no repair running gives the "Starting…" screen with no buttons, as
  // open_status_page checks. The screen is computed for the current time.
  return json_of(screen::current_screen({Stopped{"/cfg", true}}, {}, std::chrono::steady_clock::now()));
}

// The command shown in the Details snippet of install screens, and the text that Copy must put on
// the clipboard.
const std::string kInstaller = screen::installer_command(vendor::defaults().installer_url);

// What the status page shows, one line per part: the header word mark, each
// part of the step, the two buttons, the version and the error box.
constexpr const char* kDescribe = R"js(
  const out = [document.getElementById("su-brand").hidden ? "brand hidden" : "brand shown"];
  const step = document.querySelector("#su-body > .step");
  for (const el of step.children) {
    if (el.classList.contains("step-ico")) {
      const names = ["download", "package", "triangle-alert", "circle-check"];
      const svg = el.firstElementChild;
      out.push("icon " + (names.find((n) => el.children.length === 1 && svg.isEqualNode(FWIcons(n))) || "?"));
    } else if (el.tagName === "DETAILS") {
      out.push("details." + el.className.replace(" ", ".") + (el.open ? " open" : ""));
      for (const part of el.children) {
        if (part.classList.contains("snip")) {
          const kids = [...part.children].map((k) => k.tagName.toLowerCase() + "." + k.className.replace(" ", ".") +
                                              " " + k.textContent);
          out.push("  snip: " + kids.join(" | "));
        } else {
          out.push("  " + part.tagName.toLowerCase() + (part.className ? "." + part.className : "") + " " +
                   part.textContent);
        }
      }
    } else {
      out.push(el.tagName.toLowerCase() + (el.className ? "." + el.className.replace(" ", ".") : "") + " " +
               el.textContent);
    }
  }
  for (const id of ["su-secondary", "su-primary"]) {
    const b = document.getElementById(id);
    out.push(id + (b.hidden ? " hidden" : " " + b.textContent + (b.disabled ? " disabled" : "") +
                   (b.classList.contains("working") ? " working" : "")));
  }
  out.push(document.getElementById("su-ver").textContent);
  const error = document.getElementById("su-error");
  out.push(error.hidden ? "no error" : "error " + error.textContent);
  return out.join("\n");
)js";

// kDescribe's result is one JSON string; it is parsed and unwrapped into plain lines. An icon
// matching none of the four names shows as "icon ?". A result that is not a string is returned as
// its raw text, and a failed call as "error: …". Neither matches an expectation.
std::string describe() {
  auto r = call_script(g_app, "main", kDescribe);
  if (!r) return "error: " + r.error();
  auto text = json::parse(*r);
  return text && text->as_string() ? *text->as_string() : *r;
}

// Sent to every window, not only "main", unlike emit_to in settle.
void show_screen(const std::string& json) { ASSERT_TRUE(emit(g_app, "daemon-state", json)); }

void expect_shown(const std::string& expected) {
  // Polls until the page matches exactly. On timeout the message shows the last rendering above
  // the expected one.
  EXPECT_TRUE(eventually([&] { return describe() == expected; })) << describe() << "\n--- expected:\n" << expected;
}

// Opens the status page on the starting screen.
void open_status_page() {
  {
    // A freshly loaded status page renders whatever daemon_view answers, so g_view is set before
    // navigating. The fix answer goes back to success, so a hold or error left by an earlier test
    // does not leak in.
    std::lock_guard lock(g_mutex);
    g_view = starting_json();
    g_fix.answer = Answer(std::string("null"));
  }
  open_page("main", kIndex);
  expect_shown("brand hidden\nspan.wordmark.big fernwick\nspan.spin Starting Fernwick…\nsu-secondary hidden\n"
               "su-primary hidden\nVersion 0.36.1\nno error");
}

std::string failed_install_json() {
  // The failed install screen has Try Again as its secondary button and Send Feedback as its
  // primary one, as the tests below expect. Its error text becomes the pre.note line.
  return json_of(screen::screen_for_failed_fix("curl: (6) Could not resolve host: fernwick.example", screen::Fix::InstallFernwick));
}

// ----------------------------------------------------------------- tests

TEST(StatusPage, RendersEachScreenOfTheModel) {
  // Every case renders on the same page; each emitted screen replaces the last. A screenshot is
  // saved for each case in the light theme.
  open_status_page();
  Status status;
  status.host = "ws1";
  status.version = "v1.4.0";
  status.summary = {2, 1, 1, 0, 0, 0};
  screen::FixState installing;
  installing.running = screen::Fix::InstallFernwick;
  // For this output, the failed-start screen picks the systemd-session advice. The backquoted
  // command on the second line becomes the Details snippet, and the whole text appears as the
  // note.
  const std::string linger = "Failed to connect to bus: No medium found\nrun `sudo loginctl enable-linger alice` once";

  // name labels the trace and the screenshot file. json is the emitted screen. shown is the exact
  // output kDescribe must give for it.
  struct Case {
    std::string name;
    std::string json;
    std::string shown;
  } cases[] = {
      {"not-installed", json_of(screen::screen_for_state({NotInstalled{}})),
       "brand shown\nicon download\nh1 Install Fernwick.\n"
       "p.sub Fernwick's background service runs your jobs, and it isn't on this machine yet.\n"
       "details.adv.wide\n  summary Details\n  snip: code. " + kInstaller + " | button.secondary.small Copy\n"
       "su-secondary hidden\nsu-primary Install…\nVersion 0.36.1\nno error"},
      {"not-set-up", json_of(screen::screen_for_state({NotSetUp{"/cfg", false}})),
       "brand shown\nicon package\nh1 Set up Fernwick.\n"
       "p.sub Start Fernwick, then sign in with GitHub and pick repositories in this window.\n"
       "su-secondary hidden\nsu-primary Start Fernwick\nVersion 0.36.1\nno error"},
      {"broken", json_of(screen::screen_for_state({Broken{"The daemon's config.json is unreadable."}})),
       "brand shown\nicon triangle-alert\nh1 Fernwick needs attention.\np.sub The daemon's config.json is unreadable.\n"
       "details.adv.wide\n  summary Details\n  snip: code. fernwick doctor | button.secondary.small Copy\n"
       "su-secondary hidden\nsu-primary Send Feedback…\nVersion 0.36.1\nno error"},
      {"unreachable", json_of(screen::screen_for_state({Unreachable{"ws2", "http://10.0.0.2:8825", "connection refused\n  at 10.0.0.2"}})),
       "brand shown\nicon triangle-alert\nh1 Can't reach ws2.\n"
       "p.sub Fernwick at http://10.0.0.2:8825 isn't answering. Check that the machine is on and on this network.\n"
       "details.adv.wide\n  summary Details\n  pre.note connection refused\n  at 10.0.0.2\n"
       "su-secondary hidden\nsu-primary Send Feedback…\nVersion 0.36.1\nno error"},
      {"installing", json_of(screen::current_screen({Broken{"x"}}, installing, std::chrono::steady_clock::now())),
       "brand hidden\nspan.wordmark.big fernwick\nspan.spin Installing Fernwick…\nsu-secondary hidden\n"
       "su-primary hidden\nVersion 0.36.1\nno error"},
      {"failed-install", failed_install_json(),
       "brand shown\nicon triangle-alert\nh1 Couldn't install Fernwick.\n"
       "p.sub The installer didn't finish. The details say why; you can also run it in a terminal:\n"
       "details.adv.wide\n  summary Details\n  snip: code. " + kInstaller + " | button.secondary.small Copy\n"
       "  pre.note curl: (6) Could not resolve host: fernwick.example\n"
       "su-secondary Try Again\nsu-primary Send Feedback…\nVersion 0.36.1\nno error"},
      {"failed-start", json_of(screen::screen_for_failed_fix(linger, screen::Fix::Start)),
       "brand shown\nicon triangle-alert\nh1 Couldn't start Fernwick.\n"
       "p.sub This account has no systemd user session, which Fernwick's background service needs. Turn it on once, "
       "then try again:\n"
       "details.adv.wide\n  summary Details\n  snip: code. sudo loginctl enable-linger alice | button.secondary.small Copy\n"
       "  pre.note " + linger + "\nsu-secondary Try Again\nsu-primary Send Feedback…\nVersion 0.36.1\nno error"},
      {"running", json_of(screen::screen_for_state({Running{status}})),
       "brand hidden\nspan.wordmark.big fernwick\nspan.spin Opening Fernwick…\nsu-secondary hidden\n"
       "su-primary hidden\nVersion 0.36.1\nno error"},
      {"starting", starting_json(),
       "brand hidden\nspan.wordmark.big fernwick\nspan.spin Starting Fernwick…\nsu-secondary hidden\n"
       "su-primary hidden\nVersion 0.36.1\nno error"},
  };
  // SCOPED_TRACE puts the case name on every failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show_screen(c.json);
    expect_shown(c.shown);
    screenshot("main", "status-" + c.name + "-light");
    // Only these two cases are also captured dark. The loop waits for the computed body background
    // to change before capturing, then switches back, so later cases render light again.
    if (c.name == "not-installed" || c.name == "failed-start") {
      prefer_dark(true);
      EXPECT_TRUE(eventually([] {
        return script("main", "return getComputedStyle(document.body).backgroundColor") == "\"rgb(9, 9, 11)\"";
      }));
      screenshot("main", "status-" + c.name + "-dark");
      prefer_dark(false);
    }
  }
  // A screen without detail text shows no detail paragraph, and a quiet one
  // keeps the header's height with its word mark hidden.
  show_screen(R"({"kind":"broken","icon":"package","title":"T.","detail":"","command":null,"action":null,)"
              R"("secondary":null,"version":"9.9.9","more":null})");
  // The screen above has an empty detail and null action and secondary. It renders no p.sub line,
  // and both buttons are hidden.
  expect_shown("brand shown\nicon package\nh1 T.\nsu-secondary hidden\nsu-primary hidden\nVersion 9.9.9\nno error");
  // The header is 64 px high with the word mark shown. The check at the end shows it stays 64 px
  // with the mark hidden.
  EXPECT_EQ(script("main", "return document.querySelector('.su-head').offsetHeight"), "64");
  show_screen(starting_json());
  // Waits until the starting screen has hidden the word mark before measuring again.
  EXPECT_TRUE(eventually([] { return script("main", "return document.getElementById('su-brand').hidden") == "true"; }));
  EXPECT_EQ(script("main", "return document.querySelector('.su-head').offsetHeight"), "64");
  expect_no_violations("main");
}

TEST(StatusPage, UnchangedEventsKeepDetailsOpenAndCopied) {
  // This test checks that re-emitting an identical screen does not re-render and lose what the
  // user did. The test ends by checking that a failed clipboard write shows its error.
  open_status_page();
  const std::string failed = failed_install_json();
  show_screen(failed);
  ASSERT_TRUE(eventually([] { return describe().find("Couldn't install Fernwick.") != std::string::npos; }));
  // Opens Details and presses Copy from script. The Copy label must then turn to "Copied".
  ASSERT_EQ(script("main", "document.querySelector('details').open = true;"
                           " document.querySelector('.snip button').click(); return true;"),
            "true");
  ASSERT_TRUE(eventually([] { return script("main", "return document.querySelector('.snip button').textContent") ==
                                     "\"Copied\""; }))
      << describe();
  std::string copied;
  // Clipboard access runs on the main thread. gtk_clipboard_wait_for_text returns a new string, or
  // null when there is no text, and g_free accepts either.
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle&) -> Outcome {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text) copied = text;
    g_free(text);
    return {};
  }));
  EXPECT_EQ(copied, kInstaller);
  screenshot("main", "status-details-copied");

  // The watcher repeats the same screen every 2 s.
  for (int i = 0; i < 3; ++i) {
    // settle after each emit ensures the page has handled that event before the next one is sent
    // and before the state is read.
    show_screen(failed);
    settle("main");
  }
  const std::string open_and_copied = "return [document.querySelector('details').open,"
                                      " document.querySelector('.snip button').textContent]";
  // Details is still open and the label still reads "Copied" after three identical events.
  EXPECT_EQ(script("main", open_and_copied), R"([true,"Copied"])");

  // A changed screen renders afresh: closed, and Copy again.
  show_screen(json_of(screen::screen_for_failed_fix("another reason", screen::Fix::InstallFernwick)));
  // Only the failure text differs from the earlier screen, and that alone counts as a change.
  EXPECT_TRUE(eventually([&] { return script("main", open_and_copied) == R"([false,"Copy"])"; }));

  // A clipboard that refuses shows why.
  ASSERT_EQ(script("main", "navigator.clipboard.writeText = () => Promise.reject(new Error('clipboard locked'));"
                           " document.querySelector('.snip button').click(); return true;"),
            "true");
  // The error box shows "Copy failed: " followed by the rejection's text, and it is the last line
  // of the description.
  EXPECT_TRUE(eventually([] { return describe().ends_with("\nerror Copy failed: Error: clipboard locked"); }))
      << describe();
  expect_no_violations("main");
}

TEST(StatusPage, ButtonsRunTheirRepairsAndShowFailures) {
  open_status_page();
  // The screen a repair leads to. Its detail "after the repair" shows the page rendered
  // daemon_view's answer, not the screen emitted before the press.
  const std::string after = json_of(screen::screen_for_state({Broken{"after the repair"}}));
  {
    std::lock_guard lock(g_mutex);
    g_view = after;
  }
  show_screen(failed_install_json());
  ASSERT_TRUE(eventually([] { return describe().find("su-secondary Try Again\n") != std::string::npos; }));

  // how is the script that presses; fix is the argument JSON the fix call must carry. A bubbling
  // Enter keydown from the body does what the primary button does.
  struct Press {
    std::string how, fix;
  } presses[] = {
      {"document.getElementById('su-primary').click()", R"({"fix":"feedback"})"},
      {"document.getElementById('su-secondary').click()", R"({"fix":"retry"})"},
      {"document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))", R"({"fix":"feedback"})"},
  };
  for (const auto& p : presses) {
    SCOPED_TRACE(p.how);
    // The previous press left the "after" screen, which has no Try Again button. The failed screen
    // is therefore shown again before each press.
    show_screen(failed_install_json());
    ASSERT_TRUE(eventually([] { return describe().find("su-secondary Try Again\n") != std::string::npos; }));
    std::size_t before = calls().size();
    ASSERT_EQ(script("main", p.how + "; return true;"), "true");
    // fix, then daemon_view, whose answer is shown.
    ASSERT_TRUE(eventually([&] { return calls().size() >= before + 2; }));
    // The calls after the press must be fix from "main" and then daemon_view, in that order.
    auto all = calls();
    EXPECT_EQ(all[before].name, "fix");
    EXPECT_EQ(all[before].args, p.fix);
    EXPECT_EQ(all[before].window, "main");
    EXPECT_EQ(all[before + 1].name, "daemon_view");
    EXPECT_TRUE(eventually([] { return describe().find("p.sub after the repair\n") != std::string::npos; }))
        << describe();
  }

  // A failing repair: exactly its text, the button usable again; a new
  // screen keeps the error, the next press clears it.
  const std::string failure = "pkexec: not authorised\n  (polkit said no)";
  // From now on a repair fails with this two-line text.
  set_answer(g_fix, Answer(std::unexpected(failure)));
  ASSERT_EQ(script("main", "document.getElementById('su-primary').click(); return true;"), "true");
  // The error shows the text unchanged, and the primary button is neither disabled nor working any
  // more.
  EXPECT_TRUE(eventually([&] { return describe().ends_with("su-primary Send Feedback…\nVersion 0.36.1\nerror " + failure); }))
      << describe();
  show_screen(failed_install_json());
  EXPECT_TRUE(eventually([&] { return describe().find("Couldn't install") != std::string::npos; }));
  // Another screen arriving does not clear a repair's error.
  EXPECT_TRUE(describe().ends_with("\nerror " + failure)) << describe();

  // While a repair runs, the button is busy and Enter does nothing more.
  set_answer(g_fix, std::nullopt);
  // With the answer nullopt, the next repair is held, so the button stays busy.
  std::size_t fixes = calls_named("fix").size();
  // This keydown is dispatched at the document itself rather than bubbling from the body, and it
  // still starts the primary repair.
  ASSERT_EQ(script("main", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true;"), "true");
  EXPECT_TRUE(eventually([] { return describe().find("su-primary Send Feedback… disabled working\n") != std::string::npos; }))
      << describe();
  // Starting a repair clears the error left by the previous one.
  EXPECT_TRUE(describe().ends_with("\nno error")) << describe();
  // While the held repair runs, neither Enter nor a click starts another one. flush_calls makes
  // sure any call they made would have arrived before the count is checked.
  ASSERT_EQ(script("main", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));"
                           " document.getElementById('su-primary').click(); return true;"),
            "true");
  flush_calls("main");
  EXPECT_EQ(calls_named("fix").size(), fixes + 1);

  // The screen after the repair names an icon the page does not have: the
  // body stays, the error says so, the button is usable again.
  {
    // The screen daemon_view will give after the held repair names the icon "nope". The page fails
    // to render it.
    std::lock_guard lock(g_mutex);
    g_view = R"({"kind":"broken","icon":"nope","title":"Odd.","detail":"","command":null,)"
             R"("action":{"fix":"retry","label":"Again"},"secondary":null,"version":"0.36.2","more":null})";
  }
  // Answers the held fix with success, so the page fetches g_view and tries to render it.
  release(g_fix, Answer(std::string("null")));
  // The version line already shows the new screen's version, but the error names the missing icon
  // and the primary button is usable again.
  EXPECT_TRUE(eventually([] { return describe().ends_with("su-primary Send Feedback…\nVersion 0.36.2\nerror Error: no icon nope"); }))
      << describe();
  // The heading of the screen from before the failed render is still there.
  EXPECT_NE(describe().find("h1 Couldn't install Fernwick.\n"), std::string::npos) << describe();

  // Enter on a screen without a button does nothing.
  set_answer(g_fix, Answer(std::string("null")));
  // The starting screen has no buttons. An Enter keydown there must make no fix call.
  show_screen(starting_json());
  EXPECT_TRUE(eventually([] { return describe().find("Starting Fernwick…") != std::string::npos; }));
  fixes = calls_named("fix").size();
  ASSERT_EQ(script("main", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'})); return true;"), "true");
  flush_calls("main");
  EXPECT_EQ(calls_named("fix").size(), fixes);
  expect_no_violations("main");
}

// Real Enter presses: from the page itself Enter presses the primary button;
// on any other control it does only that control's own action, and on the
// primary button it presses it once.
TEST(StatusPage, EnterPressesThePrimaryButtonOnlyFromThePageItself) {
  // This test presses keys through the X server, so the browser's own default actions run, unlike
  // the script-dispatched events in the test above.
  open_status_page();
  XInput x;
  ASSERT_TRUE(x.ok());
  const std::string install = json_of(screen::screen_for_state({NotInstalled{}}));
  const std::string failed = failed_install_json();
  // With nothing focused, document.activeElement is the body, which the cases expect as "BODY".
  const std::string on_page = "document.activeElement.blur()";
  const std::string on_details = "document.querySelector('summary').focus()";
  const std::string details_open = "return document.querySelector('details').open";
  // The expected focus is written as tagName plus textContent, and as the bare tag name for the
  // body. after and shown are empty when the case only checks the repairs.
  struct Case {
    std::string name, screen;
    std::string focus, focused;       // places the focus; the element that then has it
    std::vector<std::string> fixes;   // the repairs the key started
    std::string after, shown;         // reads what the control's own action left; its value
  } cases[] = {
      {"install: page", install, on_page, "BODY", {R"({"fix":"installFernwick"})"}, "", ""},
      {"install: Details", install, on_details, "SUMMARY Details", {}, details_open, "true"},
      {"install: Install…", install, "document.getElementById('su-primary').focus()", "BUTTON Install…",
       {R"({"fix":"installFernwick"})"}, "", ""},
      {"failed: page", failed, on_page, "BODY", {R"({"fix":"feedback"})"}, "", ""},
      {"failed: Details", failed, on_details, "SUMMARY Details", {}, details_open, "true"},
      {"failed: Copy", failed, "document.querySelector('details').open = true; document.querySelector('.snip button').focus()",
       "BUTTON Copy", {}, "return document.querySelector('.snip button').textContent", "\"Copied\""},
      {"failed: Try Again", failed, "document.getElementById('su-secondary').focus()", "BUTTON Try Again",
       {R"({"fix":"retry"})"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_mutex);
      // With g_view matching the case, a repair the key starts re-renders the same screen, and the
      // next case starts from it.
      g_view = c.screen;  // what a repair's daemon_view answers: the same screen
    }
    // A fresh render: Details closed, "Copy", no error.
    show_screen(starting_json());
    // The starting screen goes first, so this screen differs from the last event and renders
    // afresh rather than being kept as unchanged.
    show_screen(c.screen);
    // Both events must be handled before the rendering is polled.
    settle("main");
    // Waits for a closed, fresh rendering with the snippet, a "Copy" label, no busy button and no
    // error.
    ASSERT_TRUE(eventually([&] {
      std::string shown = describe();
      return shown.find("details.adv.wide\n") != std::string::npos && shown.find("snip: code.") != std::string::npos &&
             shown.find(" Copy\n") != std::string::npos && shown.find("working") == std::string::npos &&
             shown.ends_with("\nno error");
    })) << describe();
    // Real keys reach only the window and document that hold focus.
    focus_page(x, "main");
    // Places the focus, then reads which element holds it. Because of the focus step just before,
    // that is the element the real key reaches.
    EXPECT_EQ(script("main", c.focus + "; const f = document.activeElement;"
                                       " return f.tagName + (f === document.body ? '' : ' ' + f.textContent)"),
              lit(c.focused));
    // Every call from here on is one the key led to, or flush_calls' own daemon_view.
    std::size_t before = calls().size();
    press_key(x, "main", "Return");
    flush_calls("main");
    // Collects only fix calls after before. The daemon_view calls, from flush_calls or from a
    // repair, are skipped.
    std::vector<std::string> fixes;
    for (std::size_t i = before; i < calls().size(); ++i)
      if (calls()[i].name == "fix") fixes.push_back(calls()[i].args);
    EXPECT_EQ(fixes, c.fixes);
    // For controls with their own action, such as the summary toggling Details or Copy, the result
    // of that action is checked as well.
    if (!c.after.empty()) {
      EXPECT_EQ(script("main", c.after), c.shown);
    }
    // A repair that ran has rendered its answer before the next case.
    EXPECT_TRUE(eventually([] { return describe().find("working") == std::string::npos; })) << describe();
  }
  expect_no_violations("main");
}

// Resizes window `label` and waits until its page has the new size.
void resize(const std::string& label, int width, int height) {
  // GTK runs on the main thread. The request may be applied later, hence the wait below.
  ASSERT_TRUE(run_on_main_and_wait(g_app, [&](const AppHandle& app) -> Outcome {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(std::string("no window"));
    gtk_window_resize(GTK_WINDOW(record->window), width, height);
    return {};
  }));
  const std::string size = "[" + std::to_string(width) + "," + std::to_string(height) + "]";
  // Passes once the page sees the exact size as a JSON array; on timeout the message shows the
  // page's last size.
  ASSERT_TRUE(eventually([&] { return script(label, "return [innerWidth, innerHeight]") == size; }))
      << script(label, "return [innerWidth, innerHeight]");
}

// In the main window at its smallest, an error shown below an open Details
// block is scrolled into view above the footer.
TEST(StatusPage, ErrorBelowOpenDetailsIsScrolledIntoView) {
  open_status_page();
  // The smallest size of the main window, where the content must scroll.
  resize("main", 640, 480);
  // The extra lines make the note tall enough that, with Details open, the main area overflows.
  show_screen(json_of(screen::screen_for_failed_fix(
      "Failed to connect to bus: No medium found\nrun `sudo loginctl enable-linger alice` once\n"
      "more output\nand more\nand more", screen::Fix::Start)));
  ASSERT_TRUE(eventually([] { return script("main", "return !!document.querySelector('.snip button')") == "true"; }));
  ASSERT_EQ(script("main", "navigator.clipboard.writeText = () => Promise.reject(new Error('clipboard locked'));"
                           " document.querySelector('details').open = true;"
                           " document.querySelector('.snip button').click(); return true;"),
            "true");
  // The refused clipboard write puts an error below the open Details block.
  ASSERT_TRUE(eventually([] { return script("main", "return document.getElementById('su-error').hidden") == "false"; }));
  // The results say that the main area scrolls, that the box has height, that it starts inside the
  // main area and ends above the footer. The rounded edges come last, only for the failure
  // message.
  const std::string where = R"js(
    const box = document.getElementById("su-error").getBoundingClientRect();
    const main = document.querySelector(".su-main");
    const view = main.getBoundingClientRect(), foot = document.querySelector(".su-foot").getBoundingClientRect();
    return [main.scrollHeight > main.clientHeight, box.height > 0, box.top >= view.top, box.bottom <= foot.top,
            [box.top, box.bottom, foot.top].map(Math.round).join(" ")];)js";
  EXPECT_TRUE(eventually([&] { return script("main", where).starts_with("[true,true,true,true,"); }))
      << script("main", where);
  screenshot("main", "status-error-small-window");
  // Back to the default size, so later tests using "main" do not start small.
  resize("main", 900, 640);
}

// The bare window is made without the script API, so both built-in pages are checked as an
// ordinary browser would show them.
TEST(StatusPage, PagesOpenedOutsideTheAppSaySo) {
  const std::string state = R"js(
    const text = (id) => (document.getElementById(id).hidden ? "hidden " : "") + document.getElementById(id).textContent;
    const spin = document.querySelector("#su-body .spin");
    const send = document.getElementById("fb-send");
    return [typeof window.__FERNWICK__, text("su-error"), spin ? spin.textContent : "no spinner",
            document.getElementById("su-ver") ? text("su-ver") : "no version", send ? send.disabled : "no send",
            window.__violations.length];)js";
  // The status page reports that it needs the app, keeps its checking spinner, shows an empty
  // version and records no violation.
  open_page("bare", kIndex, 900, 640, false);
  EXPECT_TRUE(eventually([&] {
    return script("bare", state) == R"(["undefined","This page runs inside the Fernwick desktop app.",)"
                                    R"("Checking this machine…","","no send",0])";
  })) << script("bare", state);

  // The same bare window is reused, so it still lacks the script API. The feedback page shows the
  // same message and keeps Send disabled.
  open_page("bare", kFeedback, 900, 640, false);
  EXPECT_TRUE(eventually([&] {
    return script("bare", state) == R"(["undefined","This page runs inside the Fernwick desktop app.",)"
                                    R"("no spinner","no version",true,0])";
  })) << script("bare", state);
  // Cancel and Escape do nothing there.
  ASSERT_EQ(script("bare", "document.getElementById('fb-cancel').click();"
                           " document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 1;"),
            "1");
  // Neither Cancel nor Escape changed anything.
  EXPECT_EQ(script("bare", state), R"(["undefined","This page runs inside the Fernwick desktop app.",)"
                                   R"("no spinner","no version",true,0])");
  // Without the script API, nothing in the page could close the window.
  EXPECT_TRUE(window_exists(g_app, "bare"));
  // The recorder that every test relies on does see a violation.
  EXPECT_TRUE(eventually([] {
    // Adding an inline style element must be refused under the page's policy, so the recorder
    // reports style-src-elem. __styled adds only one element across all the polls.
    return script("bare", "if (!window.__styled) { window.__styled = true; const s = document.createElement('style');"
                          " s.textContent = 'p { color: red }'; document.head.append(s); }"
                          " return window.__violations.map((v) => v.split(' ')[0])") == R"(["style-src-elem"])";
  }));
  // Removes the bare window, so later tests that use other labels are not affected by it.
  ASSERT_TRUE(close_window(g_app, "bare"));
}

// The Send Feedback page's parts that change, as one line.
std::string feedback_state() {
  // Returns the parts joined as one JSON string, so the expectations carry the surrounding quotes.
  return script("feedback", R"js(
    const el = (id) => document.getElementById(id);
    const send = el("fb-send");
    return [el("fb-form").hidden ? "form hidden" : "form", el("fb-done").hidden ? "done hidden" : "done",
            el("fb-cancel").hidden ? "cancel hidden" : "cancel",
            "send " + send.textContent + (send.disabled ? " disabled" : "") + (send.classList.contains("working") ? " working" : ""),
            el("su-error").hidden ? "no error" : "error " + el("su-error").textContent].join(", ");)js");
}

TEST(FeedbackPage, SendsWhatWasTypedAndWalksThroughItsStates) {
  // A new window at 520×480. Each feedback test opens its own, because the earlier ones end with
  // the window closed.
  open_page("feedback", kFeedback, 520, 480);
  // The message field has focus as soon as the page loads.
  EXPECT_EQ(script("feedback", "return document.activeElement.id"), "\"fb-message\"");
  EXPECT_EQ(feedback_state(), "\"form, done hidden, cancel, send Send, no error\"");

  // An empty message: the program's refusal, the form stays.
  set_answer(g_feedback, Answer(std::unexpected(std::string("Say what happened first."))));
  // The empty message goes to the program, which refuses it. The page shows that refusal as the
  // error and keeps the form.
  ASSERT_EQ(script("feedback", "document.getElementById('fb-send').click(); return true;"), "true");
  EXPECT_TRUE(eventually([] {
    return feedback_state() == "\"form, done hidden, cancel, send Send, error Say what happened first.\"";
  })) << feedback_state();
  ASSERT_FALSE(calls_named("feedback_send").empty());
  // Empty fields are sent as empty strings from the window labelled "feedback".
  EXPECT_EQ(calls_named("feedback_send").back().args, R"({"message":"","email":""})");
  EXPECT_EQ(calls_named("feedback_send").back().window, "feedback");

  // Ctrl+Enter sends the fields exactly as typed; while it is pending, Send
  // is busy and another Ctrl+Enter sends nothing.
  set_answer(g_feedback, std::nullopt);
  // Dispatched on the focused element and bubbling, as a key from the user would.
  const std::string ctrl_enter =
      "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', ctrlKey: true, bubbles: true}));";
  // "\\n" puts a newline in the JS string. The spaces at both ends must reach the command
  // untrimmed.
  ASSERT_EQ(script("feedback", "document.getElementById('fb-message').value = '  It broke.\\nTwice.  ';"
                               " document.getElementById('fb-email').value = ' me@example.com'; " + ctrl_enter +
                               " return true;"),
            "true");
  EXPECT_TRUE(eventually([] { return feedback_state() == "\"form, done hidden, cancel, send Send disabled working, no error\""; }))
      << feedback_state();
  // Counted after the first Ctrl+Enter. The second must add no call while the first is still held.
  std::size_t sent = calls_named("feedback_send").size();
  ASSERT_EQ(script("feedback", ctrl_enter + " return true;"), "true");
  flush_calls("feedback");
  ASSERT_EQ(calls_named("feedback_send").size(), sent);
  // The JSON argument carries the newline as \n and keeps every space.
  EXPECT_EQ(calls_named("feedback_send").back().args, R"({"message":"  It broke.\nTwice.  ","email":" me@example.com"})");
  screenshot("feedback", "feedback-sending");

  // A success answer with an issue URL switches the page to its done state, in which Send reads
  // Done.
  release(g_feedback, Answer(std::string(R"({"issueUrl":"https://example.invalid/issues/1"})")));
  EXPECT_TRUE(eventually([] { return feedback_state() == "\"form hidden, done, cancel hidden, send Done, no error\""; }))
      << feedback_state();
  screenshot("feedback", "feedback-done");

  // Done closes the window without sending again. The window can go before
  // a script's result comes back, so the click expects none.
  ASSERT_TRUE(evaluate_script(g_app, "feedback", "document.getElementById('fb-send').click(); void 0;"));
  EXPECT_TRUE(eventually([] { return !window_exists(g_app, "feedback"); }));
  // Done closed the window without another feedback_send call.
  EXPECT_EQ(calls_named("feedback_send").size(), sent);
}

// At the window's default size the refusal shows above the footer, not
// under it; the e-mail address typed shows in the text colour.
TEST(FeedbackPage, ErrorShowsAboveTheFooterAndTypedTextInTheTextColour) {
  open_page("feedback", kFeedback, 520, 480);
  // The page fills the whole window, so its inner size equals the size the window was opened at.
  EXPECT_EQ(script("feedback", "return [innerWidth, innerHeight]"), "[520,480]");
  XInput x;
  ASSERT_TRUE(x.ok());
  focus_page(x, "feedback");
  ASSERT_EQ(script("feedback", "return document.activeElement.id"), "\"fb-message\"");
  // A real Tab moves the focus from the message to the e-mail field.
  press_key(x, "feedback", "Tab");
  ASSERT_EQ(script("feedback", "return document.activeElement.id"), "\"fb-email\"");
  const std::string address = "ada@example.org";
  // Typed through the X server, so the field receives real key input.
  x.type(address);
  ASSERT_TRUE(eventually([&] { return script("feedback", "return document.getElementById('fb-email').value") == lit(address); }));
  // The text colour of the light theme, in both fields.
  EXPECT_EQ(script("feedback", "const c = (id) => getComputedStyle(document.getElementById(id)).color;"
                               " return [getComputedStyle(document.body).color, c('fb-email'), c('fb-message')]"),
            R"x(["rgb(9, 9, 11)","rgb(9, 9, 11)","rgb(9, 9, 11)"])x");

  // Ctrl+Enter with nothing typed in the message: the program's refusal.
  set_answer(g_feedback, Answer(std::unexpected(std::string("Say what happened first."))));
  // Counted before the real Ctrl+Return, which must make exactly one call.
  std::size_t sent = calls_named("feedback_send").size();
  press_key(x, "feedback", "Return", true);
  ASSERT_TRUE(eventually([] { return feedback_state().ends_with("error Say what happened first.\""); })) << feedback_state();
  ASSERT_EQ(calls_named("feedback_send").size(), sent + 1);
  // The message is empty and the address is the one typed.
  EXPECT_EQ(calls_named("feedback_send").back().args, R"({"message":"","email":"ada@example.org"})");
  // As in the status test, with one more check: the element at the box's centre belongs to the
  // error box, so nothing covers it.
  const std::string where = R"js(
    const box = document.getElementById("su-error").getBoundingClientRect();
    const view = document.querySelector(".su-main").getBoundingClientRect();
    const foot = document.querySelector(".su-foot").getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return [box.height > 20, box.top >= view.top, box.bottom <= foot.top, !!hit && hit.closest("#su-error") !== null,
            [box.top, box.bottom, foot.top].map(Math.round).join(" ")];)js";
  EXPECT_TRUE(eventually([&] { return script("feedback", where).starts_with("[true,true,true,true,"); }))
      << script("feedback", where);
  screenshot("feedback", "feedback-refused");
  // The focus stays where the user typed.
  EXPECT_EQ(script("feedback", "return document.activeElement.id"), "\"fb-email\"");
  ASSERT_TRUE(close_window(g_app, "feedback"));
}

TEST(FeedbackPage, EscapeClosesEvenWhileSending) {
  open_page("feedback", kFeedback, 520, 480);
  // The send is held, so the page stays busy until the end of the test.
  set_answer(g_feedback, std::nullopt);
  ASSERT_EQ(script("feedback", "document.getElementById('fb-message').value = 'hello';"
                               " document.getElementById('fb-send').click(); return true;"),
            "true");
  EXPECT_TRUE(eventually([] { return feedback_state().find("send Send disabled working") != std::string::npos; }));
  // Checked before the window goes, since the page cannot be queried after.
  expect_no_violations("feedback");
  (void)evaluate_script(g_app, "feedback",
                        "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); void 0;");
  // Escape closed the window while the send was still pending.
  EXPECT_TRUE(eventually([] { return !window_exists(g_app, "feedback"); }));
  // Answers the held send, so g_feedback.held is empty again once this test ends.
  release(g_feedback, Answer(std::string(R"({"issueUrl":"x"})")));
}

TEST(DashboardScripts, StoreTheTokenOnceAndDefineAFrozenBridge) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server().port());
  const std::string url = base + "/dash.html";
  open_page("main", url);
  // Clearing storage removes any token left by an earlier run. Setting the counter to 1 makes "2"
  // below mean exactly one reload.
  ASSERT_EQ(script("main", "localStorage.clear(); sessionStorage.loads = '1'; return true;"), "true");
  auto dashboard = weburl::parse(url);
  ASSERT_TRUE(dashboard);
  // A quote, a backslash and a newline check that the token survives being embedded in the
  // generated script.
  const std::string token = "tok\"en\\with\nbreak";

  // A script made for another origin does nothing; the right one stores the
  // token and reloads the page once.
  auto other = weburl::parse("http://localhost:" + std::to_string(server().port()) + "/dash.html");
  ASSERT_TRUE(other);
  ASSERT_TRUE(evaluate_script(g_app, "main", bridge_script::dashboard_script(*other, "wrong")));
  ASSERT_TRUE(evaluate_script(g_app, "main", bridge_script::dashboard_script(*dashboard, token)));
  // "2" loads means one reload. The bridge is not defined yet on this document.
  const std::string stored = "return [sessionStorage.loads, localStorage.getItem('fernwick.adminToken') === " +
                             lit(token) + ", typeof window.fernwickDesktop, document.readyState]";
  EXPECT_TRUE(eventually([&] { return script("main", stored) == R"(["2",true,"undefined","complete"])"; }))
      << script("main", stored);

  // The hand-over after the reload finds the token and only adds the bridge.
  ASSERT_TRUE(evaluate_script(g_app, "main", bridge_script::dashboard_script(*dashboard, token)));
  // After the reload, the script defines the bridge and fires the ready event once.
  EXPECT_EQ(script("main", "return [typeof window.fernwickDesktop, window.ready]"), R"(["object",1])");
  ASSERT_TRUE(evaluate_script(g_app, "main", bridge_script::dashboard_script(*dashboard, token)));
  // Running it again neither redefines the bridge nor fires another ready event.
  EXPECT_EQ(script("main", "return [typeof window.fernwickDesktop, window.ready]"), R"(["object",1])");
  // No further reload happens within 2 s.
  EXPECT_FALSE(eventually([&] { return script("main", "return sessionStorage.loads") != "\"2\""; },
                          std::chrono::seconds(2)));

  // The page can neither replace nor extend the bridge.
  EXPECT_EQ(script("main", R"js(
    const bridge = window.fernwickDesktop;
    const attempts = [
      () => { window.fernwickDesktop = {}; },
      () => { bridge.version = "9"; },
      () => { bridge.extra = 1; },
      () => { bridge.getPrefs = () => 1; },
      () => { bridge.update.install = () => 1; },
      () => { delete bridge.setPref; },
      () => { delete window.fernwickDesktop; },
      () => Object.defineProperty(window, "fernwickDesktop", { value: {} }),
    ];
    for (const attempt of attempts) { try { attempt(); } catch (e) {} }
    const d = Object.getOwnPropertyDescriptor(window, "fernwickDesktop");
    return [window.fernwickDesktop === bridge, bridge.version, Object.keys(bridge).join(","),
            Object.keys(bridge.update).join(","), Object.isFrozen(bridge) && Object.isFrozen(bridge.update),
            d.enumerable, d.writable, d.configurable];)js"),
            R"([true,"0.36.1","version,getPrefs,setPref,sendFeedback,update","available,install",true,true,false,false])");

  // Each member calls its command; values other than the boolean true go as false.
  std::size_t before = calls().size();
  // "yes" reaches the command as false; only the boolean true goes as true. Results with no value
  // settle as undefined, and install rejects with the dispatcher's message.
  EXPECT_EQ(script("main", R"js(
    const b = window.fernwickDesktop;
    const settle = (p) => p.then((v) => ["ok", v === undefined ? "undefined" : JSON.stringify(v)], (e) => ["error", e]);
    return [await settle(b.getPrefs()), await settle(b.setPref("notifications", "yes")),
            await settle(b.setPref("startAtLogin", true)), await settle(b.sendFeedback()),
            await settle(b.update.available()), await settle(b.update.install())];)js"),
            R"([["ok","{\"startAtLogin\":true,\"notifications\":false}"],["ok","undefined"],["ok","undefined"],)"
            R"(["ok","undefined"],["ok","{\"version\":\"1.5.0\"}"],["error","Fernwick is up to date."]])");
  auto made = calls();
  // Exactly six calls, one for each member call, in the order they were awaited.
  ASSERT_EQ(made.size(), before + 6);
  const std::pair<std::string, std::string> expected[] = {
      {"desktop_get_prefs", "{}"},
      {"desktop_set_pref", R"({"name":"notifications","value":false})"},
      {"desktop_set_pref", R"({"name":"startAtLogin","value":true})"},
      {"desktop_send_feedback", "{}"},
      {"desktop_update_available", "{}"},
      {"desktop_update_install", "{}"},
  };
  // Each call's name and its argument JSON must match, in order.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(made[before + i].name, expected[i].first);
    EXPECT_EQ(made[before + i].args, expected[i].second) << made[before + i].name;
  }
}

}  // namespace
}  // namespace fernwick_desktop::shell

int main(int argc, char** argv) {
  using namespace fernwick_desktop;
  shell::Builder builder;
  // Routes every page command through the scripted dispatcher above. Menu picks are ignored.
  builder.dispatcher = shell::dispatch;
  builder.on_menu = [](const shell::AppHandle&, const std::string&) {};
  // Runs the GUI test session with this builder and the shared handle, and returns its exit
  // status.
  return fernwick_desktop::testing::run_gui_tests(argc, argv, std::move(builder), shell::g_app);
}

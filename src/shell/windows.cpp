// Windows by label: one GTK window holding one web view each, its navigation
// policy, page-load events, close handling, scripts and events to pages.
#include <cstdio>

#include <fmt/format.h>

#include "shell/internal.h"
#include "page_url.h"
#include "script_api.h"

namespace fernwick_desktop::shell {

namespace {

std::string missing(std::string_view label) { return fmt::format("no window {}", label); }

void forget_window(App& app, WindowRecord* record) {
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(record->content, record);
  g_signal_handlers_disconnect_by_data(record->window, record);
  g_object_unref(record->content);
  auto it = app.windows.find(record->label);
  if (it != app.windows.end() && it->second.get() == record) app.windows.erase(it);
}

// A navigation decision kept while the gate runs: answered once, and ignored
// when its last holder drops it unanswered (a gate that threw, an answer that
// could not reach the main thread). WebKit's objects are touched on the main
// thread only.
class HeldDecision {
 public:
  explicit HeldDecision(WebKitPolicyDecision* decision) : decision_(decision) { g_object_ref(decision_); }
  HeldDecision(const HeldDecision&) = delete;
  HeldDecision& operator=(const HeldDecision&) = delete;
  ~HeldDecision() {
    if (!decision_) return;
    if (on_main_thread()) {
      release(decision_, false);
      return;
    }
    WebKitPolicyDecision* decision = decision_;
    // Off the main thread with no way back to it: the process is ending,
    // and the reference is left rather than touched from here.
    (void)post_to_main([decision] { release(decision, false); });
  }
  // Main thread only.
  void answer(bool go) {
    if (!decision_) return;
    release(decision_, go);
    decision_ = nullptr;
  }

 private:
  static void release(WebKitPolicyDecision* decision, bool go) {
    if (go)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    g_object_unref(decision);
  }
  WebKitPolicyDecision* decision_;
};

// A refused navigation to the URL the program last asked for ends that ask:
// the view stays on what it committed.
void forget_refused_ask(WindowRecord& record, const std::string& url) {
  if (record.committed_url && record.requested_url == url) record.requested_url = *record.committed_url;
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation navigation;
  navigation.url = uri ? uri : "";
  navigation.user_gesture = webkit_navigation_action_is_user_gesture(action);
  navigation.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  navigation.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const std::string& url = navigation.url;
  bool allow = !record->on_navigation || record->on_navigation(navigation);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The shell opens no windows of its own: an allowed target loads here.
    webkit_policy_decision_ignore(decision);
    if (allow) webkit_web_view_load_uri(record->view, url.c_str());
    return TRUE;
  }
  if (allow && record->gate) {
    // The decision waits for the gate, which runs off the main thread; the
    // view may have moved on by its answer, and then the decision is void.
    auto held = std::make_shared<HeldDecision>(decision);
    run_blocking([gate = record->gate, navigation, held, label = record->label, url] {
      bool go = false;
      try {
        go = gate(navigation);
      } catch (...) {
        go = false;  // a gate that fails lets nothing through
      }
      auto posted = post_to_main([held, go, label, url] {
        AppHandle app = current_app();
        if (WindowRecord* r = app ? find_window(*app, label) : nullptr) {
          if (go)
            r->allowed_url = url;
          else
            forget_refused_ask(*r, url);
        }
        held->answer(go);
      });
      if (!posted) std::fprintf(stderr, "fernwick desktop: %s\n", posted.error().c_str());
    });
    return TRUE;
  }
  if (allow) {
    record->allowed_url = url;
    webkit_policy_decision_use(decision);
  } else {
    forget_refused_ask(*record, url);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  AppHandle app = current_app();
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // A view whose first load gave way to another before it started has
      // no URI of its own yet: the load is the one last let through.
      if (url.empty()) url = record->allowed_url;
      if (record->on_page_load && app) record->on_page_load(app, record->label, PageLoad::Started, url);
      break;
    case WEBKIT_LOAD_COMMITTED: {
      // Commands are attributed to what committed: the main resource's URI.
      // webkit_web_view_get_uri already answers the URL of any load asked
      // for since, so a page committing just after the program sent the
      // view elsewhere would be taken for that other page.
      WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
      const char* committed = resource ? webkit_web_resource_get_uri(resource) : nullptr;
      record->committed_url = committed ? committed : "";
      ++record->commits;
      record->document.reset();
      record->listeners.clear();
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      // The view's URI has already moved on when another load was asked for
      // meanwhile; what finished is what committed.
      if (record->committed_url && !record->committed_url->empty()) url = *record->committed_url;
      if (record->on_page_load && app) record->on_page_load(app, record->label, PageLoad::Finished, url);
      break;
    default:
      break;
  }
}

void send_event(WindowRecord* record, WindowEventKind kind, bool* prevent) {
  AppHandle app = current_app();
  if (!record->on_event || !app) return;
  WindowEvent event{kind, false};
  std::string label = record->label;  // the handler may destroy the window
  record->on_event(app, label, event);
  if (prevent) *prevent = event.prevent_close;
}

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  bool prevent = false;
  send_event(static_cast<WindowRecord*>(data), WindowEventKind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

gboolean focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  send_event(static_cast<WindowRecord*>(data), WindowEventKind::FocusIn, nullptr);
  return FALSE;
}

gboolean focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  send_event(static_cast<WindowRecord*>(data), WindowEventKind::FocusOut, nullptr);
  return FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  AppHandle app = current_app();
  WindowEventHandler handler = record->on_event;
  std::string label = record->label;
  if (app) forget_window(*app, record);  // deletes the record
  if (handler && app) {
    WindowEvent event{WindowEventKind::Destroyed, false};
    handler(app, label, event);
  }
}

void evaluated_cb(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::fprintf(stderr, "fernwick desktop: script failed: %s\n", error->message);
    g_error_free(error);
  }
  if (value) g_object_unref(value);
}

Outcome with_window(const AppHandle& app, std::string_view label, const std::function<Outcome(WindowRecord&)>& f) {
  std::function<Outcome()> job = [&]() -> Outcome {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(missing(label));
    return f(*record);
  };
  return on_main(job);
}

}  // namespace

WindowRecord* find_window(App& app, std::string_view label) {
  auto it = app.windows.find(label);
  return it == app.windows.end() ? nullptr : it->second.get();
}

Outcome create_window(const AppHandle& app, WindowOptions options) {
  std::function<Outcome()> job = [&]() -> Outcome {
    if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (find_window(*app, options.label)) {
      return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
    }
    auto record = std::make_unique<WindowRecord>();
    record->label = options.label;
    record->secret = random_secret();
    record->requested_url = options.url;
    record->on_navigation = std::move(options.on_navigation);
    record->gate = std::move(options.gate);
    record->on_page_load = std::move(options.on_page_load);
    record->on_event = std::move(options.on_event);

    record->content = webkit_user_content_manager_new();
    install_message_handler(*app, *record);
    if (app->context.manifest.global_script_api) {
      std::string source = script_api::script_api_for_view(record->secret);
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(record->content, script);
      webkit_user_script_unref(script);
    }
    record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                                "user-content-manager", record->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A page restored from the back-forward cache would run no script anew,
    // so it could never announce itself for its new commit: going back loads
    // the page again instead.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    record->window = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_width;
      geometry.min_height = options.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (options.menu_bar && options.menu_bar->ref) {
      gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(options.menu_bar->ref->object), FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(record->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    WindowRecord* raw = record.get();
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(decide_policy_cb), raw);
    g_signal_connect(record->view, "load-changed", G_CALLBACK(load_changed_cb), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(delete_event_cb), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(focus_in_cb), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(focus_out_cb), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), raw);
    app->windows.emplace(record->label, std::move(record));

    webkit_web_view_load_uri(raw->view, options.url.c_str());
    gtk_widget_show_all(box);
    if (options.visible) gtk_widget_show(window);
    return {};
  };
  return on_main(job);
}

bool window_exists(const AppHandle& app, std::string_view label) {
  std::function<std::expected<bool, std::string>()> job = [&]() -> std::expected<bool, std::string> {
    return find_window(*app, label) != nullptr;
  };
  auto found = on_main(job);
  return found && *found;
}

Outcome show_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowRecord& r) -> Outcome {
    gtk_widget_show(r.window);
    return {};
  });
}

Outcome hide_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowRecord& r) -> Outcome {
    gtk_widget_hide(r.window);
    return {};
  });
}

Outcome unminimize_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowRecord& r) -> Outcome {
    gtk_window_deiconify(GTK_WINDOW(r.window));
    return {};
  });
}

Outcome focus_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowRecord& r) -> Outcome {
    gtk_window_present(GTK_WINDOW(r.window));
    return {};
  });
}

Outcome set_window_title(const AppHandle& app, std::string_view label, std::string_view title) {
  std::string text(title);
  return with_window(app, label, [&](WindowRecord& r) -> Outcome {
    gtk_window_set_title(GTK_WINDOW(r.window), text.c_str());
    return {};
  });
}

Outcome close_on_main(App& app, std::string_view label) {
  WindowRecord* record = find_window(app, label);
  if (!record) return std::unexpected(missing(label));
  bool prevent = false;
  send_event(record, WindowEventKind::CloseRequested, &prevent);
  if (prevent) return {};
  // The handler may have destroyed it already.
  if ((record = find_window(app, label))) gtk_widget_destroy(record->window);
  return {};
}

Outcome close_window(const AppHandle& app, std::string_view label) {
  std::function<Outcome()> job = [&]() { return close_on_main(*app, label); };
  return on_main(job);
}

Outcome navigate(const AppHandle& app, std::string_view label, std::string_view url) {
  std::string target(url);
  return with_window(app, label, [&](WindowRecord& r) -> Outcome {
    r.requested_url = target;
    webkit_web_view_load_uri(r.view, target.c_str());
    return {};
  });
}

std::expected<std::string, std::string> window_url(const AppHandle& app, std::string_view label) {
  std::function<std::expected<std::string, std::string>()> job = [&]() -> std::expected<std::string, std::string> {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(missing(label));
    return record->committed_url.value_or(record->requested_url);
  };
  return on_main(job);
}

std::expected<std::string, std::string> window_requested_url(const AppHandle& app, std::string_view label) {
  std::function<std::expected<std::string, std::string>()> job = [&]() -> std::expected<std::string, std::string> {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(missing(label));
    // WebKit's active URI is exactly that, when it has one: it has none
    // before the first load starts, and reads empty while a load asked for
    // before the view's first page committed is on its way (the older load's
    // end clears it). Then it is the URL the program last asked for.
    const char* active = webkit_web_view_get_uri(record->view);
    return active && *active ? std::string(active) : record->requested_url;
  };
  return on_main(job);
}

Outcome evaluate_script(const AppHandle& app, std::string_view label, std::string_view script) {
  std::string source(script);
  return with_window(app, label, [&](WindowRecord& r) -> Outcome {
    webkit_web_view_evaluate_javascript(r.view, source.c_str(), static_cast<gssize>(source.size()), nullptr,
                                        nullptr, nullptr, evaluated_cb, nullptr);
    return {};
  });
}

std::expected<PageDocument, std::string> page_document(const AppHandle& app, std::string_view label) {
  std::function<std::expected<PageDocument, std::string>()> job = [&]() -> std::expected<PageDocument, std::string> {
    WindowRecord* record = find_window(*app, label);
    if (!record) return std::unexpected(missing(label));
    return PageDocument{record->commits, record->document};
  };
  return on_main(job);
}

Outcome evaluate_script_in_document(const AppHandle& app, std::string_view label, std::string_view document,
                                    std::string_view script) {
  // The view may move on between this check and the script's turn in the
  // page, so the script asks the document too; the shim answers for the
  // document it runs in, and a page cannot replace it.
  std::string source = fmt::format(
      "(function () {{\n\"use strict\";\nvar is = window.{0};\n"
      "if (typeof is !== \"function\" || is({1}) !== true) return;\n{2}\n}})();",
      script_api::kDocumentCheckFunction, json_string(document), script);
  std::string id(document);
  return with_window(app, label, [&](WindowRecord& r) -> Outcome {
    if (r.document != id) return std::unexpected(std::string("the page has changed"));
    webkit_web_view_evaluate_javascript(r.view, source.c_str(), static_cast<gssize>(source.size()), nullptr,
                                        nullptr, nullptr, evaluated_cb, nullptr);
    return {};
  });
}

std::expected<std::string, std::string> call_script(const AppHandle& app, std::string_view label,
                                                    std::string_view body, std::chrono::milliseconds limit) {
  if (on_main_thread()) return std::unexpected(std::string("call_script called on the main thread"));
  using Waiter = Handoff<std::expected<std::string, std::string>>;
  auto waiter = std::make_shared<Waiter>();
  std::string source(body);
  auto started = with_window(app, label, [&](WindowRecord& r) -> Outcome {
    auto* holder = new std::shared_ptr<Waiter>(waiter);
    webkit_web_view_call_async_javascript_function(
        r.view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Waiter>> holder(static_cast<std::shared_ptr<Waiter>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          std::expected<std::string, std::string> out;
          if (error) {
            out = std::unexpected(std::string(error->message));
            g_error_free(error);
          } else if (!value || jsc_value_is_undefined(value)) {
            out = std::string("null");
          } else {
            char* json = jsc_value_to_json(value, 0);
            out = std::string(json ? json : "null");
            g_free(json);
          }
          if (value) g_object_unref(value);
          (*holder)->set(std::move(out));
        },
        holder);
    return {};
  });
  if (!started) return std::unexpected(started.error());
  // A promise that never settles must not hold the caller for ever; the
  // waiter outlives a late answer, which is then dropped.
  auto settled = waiter->wait(limit);
  if (!settled) return std::unexpected(fmt::format("the script did not settle within {} ms", limit.count()));
  return std::move(*settled);
}

void deliver_event(WindowRecord& record, std::string_view event, std::string_view payload_json) {
  if (!record.committed_url || !page_url::is_app_page(*record.committed_url) || !record.document) return;
  auto it = record.listeners.find(event);
  if (it == record.listeners.end() || it->second.empty()) return;
  // Addressed to the listening document: should the view have moved on to
  // another by the time the script runs, that one drops it.
  std::string script = fmt::format("window.{0} && window.{0}({1}, {2}, {3});", script_api::kDeliverFunction,
                                   json_string(*record.document), json_string(event), json_string(payload_json));
  webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, evaluated_cb, nullptr);
}

Outcome emit_on_main(App& app, std::optional<std::string_view> label, std::string_view event,
                    std::string_view payload_json) {
  if (label) {
    WindowRecord* record = find_window(app, *label);
    if (!record) return std::unexpected(missing(*label));
    deliver_event(*record, event, payload_json);
    return {};
  }
  for (auto& [name, record] : app.windows) deliver_event(*record, event, payload_json);
  return {};
}

Outcome emit(const AppHandle& app, std::string_view event, std::string_view payload_json) {
  std::function<Outcome()> job = [&]() { return emit_on_main(*app, std::nullopt, event, payload_json); };
  return on_main(job);
}

Outcome emit_to(const AppHandle& app, std::string_view label, std::string_view event, std::string_view payload_json) {
  std::function<Outcome()> job = [&]() { return emit_on_main(*app, label, event, payload_json); };
  return on_main(job);
}

}  // namespace fernwick_desktop::shell

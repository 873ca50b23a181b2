// Page commands: the script message handler with reply. Each call is checked
// against the access table with the calling window's label and the URL its
// web view committed to, and must carry the view's secret, which only the
// top frame's copy of the script API holds.
//
// A call is credited to a URL only when it comes from the document that
// committed with that URL. The view's commit and the messages of its
// documents reach us separately (a replaced document's calls may still be
// on their way, from another web process even), so the script API gives
// every document an id of its own and announces it, with the URL the
// document started at, before any page script runs. The id is bound to the
// view when that URL is the one the view committed to (both read from the
// document itself and from WebKit, so neither alone can claim a page), the
// binding ends at the next commit, and calls carrying any other id are
// refused.
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "command_access.h"
#include "command_args.h"
#include "shell/internal.h"
#include "page_url.h"
#include "script_api.h"

namespace fernwick_desktop::shell {

namespace {

std::string envelope(const Answer& answer) {
  if (answer) return fmt::format("{{\"ok\":true,\"value\":{}}}", answer->empty() ? "null" : *answer);
  return fmt::format("{{\"ok\":false,\"error\":{}}}", json_string(answer.error()));
}

// Holds the pending WebKit reply; answers once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::mutex mutex;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

  // Last holder gone without an answer: the page must not wait forever.
  ~PendingReply() {
    if (!answered) send(Answer(std::unexpected(std::string("the command ended without an answer"))));
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }

  // Rejects the raw promise: for callers that bypass the script API.
  void reject(const char* message) {
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
    }
    webkit_script_message_reply_return_error_message(reply, message);
  }

  void send(Answer answer) {
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
    }
    std::string text = envelope(answer);
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply);
    JSCContext* c = JSC_CONTEXT(g_object_ref(context));
    auto deliver = [r, c, text] {
      JSCValue* value = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) {
      deliver();
    } else if (!post_to_main(deliver)) {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    }
  }
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

std::optional<double> number_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<double> out;
  if (value && jsc_value_is_number(value)) out = jsc_value_to_double(value);
  if (value) g_object_unref(value);
  return out;
}

// Whether a document that started at `page` is the one committed with
// `committed`. The fragment is left out: it names no other document and
// WebKit may keep it out of the request.
bool same_document_url(std::string_view page, std::string_view committed) {
  return page.substr(0, page.find('#')) == committed.substr(0, committed.find('#'));
}

std::string invalid_args(std::string_view command, std::string_view key) {
  return command_args::invalid_args(command, key, fmt::format("missing or invalid key {}", key));
}

// The shell's own operations: events and closing the calling window.
Answer plugin_call(App& app, WindowRecord& record, std::string_view command, JSCContext* context,
                   const std::string& args_json) {
  JSCValue* args = jsc_value_new_from_json(context, args_json.c_str());
  if (!args || !jsc_value_is_object(args)) {
    if (args) g_object_unref(args);
    return std::unexpected(fmt::format("invalid args for command `{}`", command));
  }
  std::unique_ptr<JSCValue, decltype(&g_object_unref)> hold(args, g_object_unref);
  using command_access::kEventEmit, command_access::kEventEmitTo, command_access::kEventListen,
      command_access::kEventUnlisten, command_access::kWindowClose;

  if (command == kEventListen || command == kEventUnlisten) {
    auto event = string_property(args, "event");
    if (!event) return std::unexpected(invalid_args(command, "event"));
    auto id = number_property(args, "id");
    if (!id) return std::unexpected(invalid_args(command, "id"));
    if (command == kEventListen) {
      record.listeners[*event].insert(*id);
    } else if (auto it = record.listeners.find(*event); it != record.listeners.end()) {
      it->second.erase(*id);
    }
    return std::string("null");
  }
  if (command == kEventEmit || command == kEventEmitTo) {
    auto event = string_property(args, "event");
    if (!event) return std::unexpected(invalid_args(command, "event"));
    std::optional<std::string> target;
    if (command == kEventEmitTo) {
      target = string_property(args, "target");
      if (!target) return std::unexpected(invalid_args(command, "target"));
    }
    JSCValue* payload = jsc_value_object_get_property(args, "payload");
    char* json = payload ? jsc_value_to_json(payload, 0) : nullptr;
    std::string payload_json = json ? json : "null";
    g_free(json);
    if (payload) g_object_unref(payload);
    // Delivered after this call returns, so a page emitting to itself
    // hears the event after its own promise settles.
    std::string event_name = *event;
    post_to_main([target, event_name, payload_json] {
      if (AppHandle a = current_app()) {
        auto sent = emit_on_main(*a, target ? std::optional<std::string_view>(*target) : std::nullopt, event_name,
                                 payload_json);
        if (!sent) std::fprintf(stderr, "fernwick desktop: emit %s: %s\n", event_name.c_str(), sent.error().c_str());
      }
    });
    return std::string("null");
  }
  if (command == kWindowClose) {
    // Closed after the answer is on its way: the page goes with its window.
    std::string label = record.label;
    post_to_main([label] {
      if (AppHandle a = current_app()) close_on_main(*a, label);
    });
    return std::string("null");
  }
  (void)app;
  return std::unexpected(fmt::format("command {} not found", command));
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  AppHandle app = current_app();
  if (!app) {
    pending->send(std::unexpected(std::string("the shell is not running")));
    return TRUE;
  }
  std::optional<std::string> secret, document, page, command, args;
  if (jsc_value_is_object(message)) {
    secret = string_property(message, "s");
    document = string_property(message, "d");
    page = string_property(message, "u");
    command = string_property(message, "c");
    args = string_property(message, "a");
  }
  // A frame without the view's copy of the script API (an iframe, or a
  // script that found the raw handler) has no secret and calls nothing.
  if (!secret || *secret != record->secret || !document || (!command && !page) || (command && !args)) {
    pending->reject("this frame may not call the app");
    return TRUE;
  }
  if (!command) {
    // A new document announces itself. A later announcement wins: the
    // latest document to start is the one the view shows.
    bool bound = record->committed_url && same_document_url(*page, *record->committed_url);
    if (bound) record->document = *document;
    pending->send(std::string("null"));
    if (bound && record->on_page_load) record->on_page_load(app, record->label, PageLoad::Announced, *record->committed_url);
    return TRUE;
  }
  if (record->document != *document) {
    pending->send(std::unexpected(std::string("this page may not call the app")));
    return TRUE;
  }
  const std::string url = record->committed_url.value_or("");
  Caller who{record->label, record->label, url, page_url::is_app_page(url), *document};
  const auto& access = app->context.access;
  if (!access.allowed.contains(*command)) {
    pending->send(std::unexpected(fmt::format("command {} not found", *command)));
    return TRUE;
  }
  if (!command_access::admits(access, *command, who)) {
    pending->send(std::unexpected(fmt::format("{} not allowed on window {}, URL {}", *command, record->label, url)));
    return TRUE;
  }
  if (command->starts_with("plugin:")) {
    pending->send(plugin_call(*app, *record, *command, jsc_value_get_context(message), *args));
    return TRUE;
  }
  if (!app->builder.dispatcher) {
    pending->send(std::unexpected(fmt::format("command {} not found", *command)));
    return TRUE;
  }
  CommandCall call{*command, *args, who};
  Reply respond = [pending](Answer answer) { pending->send(std::move(answer)); };
  std::string name = *command;
  if (app->builder.dispatcher(app, std::move(call), std::move(respond)) == Dispatch::NotHandled) {
    pending->send(std::unexpected(fmt::format("command {} not found", name)));
  }
  return TRUE;
}

}  // namespace

void install_message_handler(App&, WindowRecord& record) {
  const std::string name(script_api::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, name.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(record.content, signal.c_str(), G_CALLBACK(message_cb), &record);
}

}  // namespace fernwick_desktop::shell

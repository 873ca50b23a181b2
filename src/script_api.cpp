/*
 * Keeps the page-side API as JavaScript source with a marker where each web view's secret goes,
 * and fills that marker in per view. The script stops in child frames, when __FERNWICK__ already
 * exists, and when there is no "fernwick" message handler. Otherwise it saves postMessage, the
 * JSON functions, Promise and the Object helpers before page scripts can replace them. It builds a
 * document id of 32 hex digits from 16 random bytes, two digits per byte (10 becomes 266, then
 * "10a", then "0a"), and sends the id with the secret on every post. Its globals are non-writable
 * and non-configurable, and it ends by posting the secret, the id and the page URL.
 */
#include "script_api.h"

namespace fernwick_desktop::script_api {

namespace {

// Must match the literal in kSource character for character, or script_api_for_view leaves the
// secret unset.
constexpr std::string_view kPlaceholder = "@VIEW_SECRET@";

// Runs at document start in the top frame, before any page script, so it
// captures the message handler and the builtins it needs while they are
// still the originals.
constexpr std::string_view kSource = R"js((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__FERNWICK__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.fernwick;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var secret = "@VIEW_SECRET@";
  // This document as it started: its URL, and an id no other document has.
  // Native code admits calls only from the document that announced itself
  // with the URL the view committed to, and only until the next commit.
  var page = String(location.href);
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var doc = "";
  for (var i = 0; i < bytes.length; i++) doc += (bytes[i] + 256).toString(16).slice(1);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;

  function invoke(command, args) {
    var text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (e) {
      return PromiseCtor.reject(String(e));
    }
    if (typeof text !== "string") text = "{}";
    return post({ s: secret, d: doc, c: String(command), a: text }).then(function (reply) {
      var answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  var listeners = new Map();
  var nextId = 1;

  function unlisten(event, id) {
    var set = listeners.get(event);
    if (set) set.delete(id);
    return invoke("plugin:event|unlisten", { event: String(event), id: id });
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    // Registered before the call returns, so an event sent right after the
    // native side accepted the listener is not missed.
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return invoke("plugin:event|listen", { event: name, id: id }).then(
      function () {
        return function () {
          return unlisten(name, id);
        };
      },
      function (error) {
        listeners.get(name).delete(id);
        throw error;
      }
    );
  }

  // Events are addressed to the document that listened; a script meant for
  // the page before this one is dropped.
  function deliver(target, event, payloadText) {
    if (target !== doc) return;
    var set = listeners.get(event);
    if (!set) return;
    var payload = parse(payloadText);
    set.forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function isDocument(target) {
    return target === doc;
  }

  defineProperty(window, "__fernwickDeliver", { value: deliver, enumerable: false, writable: false, configurable: false });
  defineProperty(window, "__fernwickIsDocument", {
    value: isDocument,
    enumerable: false,
    writable: false,
    configurable: false,
  });
  defineProperty(window, "__FERNWICK__", {
    value: freeze({
      invoke: invoke,
      event: freeze({
        listen: listen,
        unlisten: unlisten,
        emit: function (event, payload) {
          return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
        },
        emitTo: function (target, event, payload) {
          return invoke("plugin:event|emit_to", {
            target: String(target),
            event: String(event),
            payload: payload === undefined ? null : payload,
          });
        },
      }),
      window: freeze({
        close: function () {
          return invoke("plugin:window|close", {});
        },
      }),
    }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
  post({ s: secret, d: doc, u: page }).then(null, function () {});
})();
)js";

}  // namespace

// Unfilled, so its posts carry the marker text itself as their secret.
std::string_view script_api_source() { return kSource; }

// Works on a fresh copy and replaces the first occurrence of the marker, which kSource holds once.
// With no match, the copy comes back unchanged. The secret lands unescaped inside a double-quoted
// JavaScript string, hence the letters-and-digits rule.
std::string script_api_for_view(std::string_view secret) {
  std::string out(kSource);
  auto at = out.find(kPlaceholder);
  if (at != std::string::npos) out.replace(at, kPlaceholder.size(), secret);
  return out;
}

}  // namespace fernwick_desktop::script_api

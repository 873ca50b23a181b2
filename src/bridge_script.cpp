/*
 * Builds the JavaScript that runs in the daemon's dashboard by filling placeholders in two script
 * templates with JSON-quoted values. dashboard_script takes the dashboard URL's origin, always
 * emits the admin-token script, and appends the bridge script only when gets_bridge accepts the
 * URL. fill is the only substitution step, and every inserted value passes through
 * js_string_literal first, so a value can only ever land as a string literal. The command names
 * the bridge invokes are the "desktop_" entries of kAppCommands, which the access table grants to
 * the main window.
 */
#include "bridge_script.h"

#include <initializer_list>
#include <utility>

#include "json.h"
#include "version.h"

namespace fernwick_desktop::bridge_script {

namespace {

// Both scripts run in the page after its own scripts, so each checks the
// origin it was made for: a navigation between the proof and the evaluation
// must not hand the token to another page.
constexpr std::string_view kAdminTokenTemplate = R"js((function () {
  "use strict";
  if (window.location.origin !== @ORIGIN@) return;
  var key = @KEY@;
  var token = @TOKEN@;
  try {
    if (window.localStorage.getItem(key) === token) return;
    window.localStorage.setItem(key, token);
    window.location.reload();
  } catch (err) {
    console.error(@STORE_FAILED@, err);
  }
})();)js";

// The "in window" check together with the non-configurable property makes a second evaluation a
// no-op; without it the second defineProperty would throw. setPref sends true only for a real true
// (`value === true`), and install, sendFeedback and setPref resolve to undefined through drop.
constexpr std::string_view kBridgeTemplate = R"js((function () {
  "use strict";
  if (window.location.origin !== @ORIGIN@ || "fernwickDesktop" in window) return;
  var api = window.__FERNWICK__;
  if (!api || typeof api.invoke !== "function") return;
  var invoke = api.invoke;
  function call(command) {
    return invoke.call(api, command, {});
  }
  function drop() {
    return undefined;
  }
  var update = Object.freeze({
    available: function () {
      return call(@UPDATE_AVAILABLE@);
    },
    install: function () {
      return call(@UPDATE_INSTALL@).then(drop);
    },
  });
  var bridge = Object.freeze({
    version: @VERSION@,
    getPrefs: function () {
      return call(@GET_PREFS@);
    },
    setPref: function (name, value) {
      return invoke.call(api, @SET_PREF@, { name: name, value: value === true }).then(drop);
    },
    sendFeedback: function () {
      return call(@SEND_FEEDBACK@).then(drop);
    },
    update: update,
  });
  Object.defineProperty(window, "fernwickDesktop", {
    value: bridge,
    enumerable: true,
    writable: false,
    configurable: false,
  });
  window.dispatchEvent(new Event(@READY@, { bubbles: false, cancelable: false }));
})();)js";

// Fills the placeholders in one pass over the template, so an inserted value
// that happens to contain a placeholder's name stays as it is.
std::string fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // The extra 256 bytes cover the quoted values, which are longer than most placeholder names.
  std::string out;
  out.reserve(tmpl.size() + 256);
  std::size_t at = 0;
  while (at < tmpl.size()) {
    bool replaced = false;
    // Names are tried in list order and the first prefix match wins; for example, at "@ORIGIN@"
    // the quoted origin is appended and `at` skips the eight characters of the name.
    if (tmpl[at] == '@') {
      for (const auto& [name, value] : values) {
        if (tmpl.substr(at).starts_with(name)) {
          out += value;
          at += name.size();
          replaced = true;
          break;
        }
      }
    }
    // An "@" that starts no known name, or any other character, is copied one byte at a time.
    if (!replaced) out += tmpl[at++];
  }
  return out;
}

}  // namespace

// Delegates to json::quote, so the script literals follow JSON escaping exactly.
std::string js_string_literal(std::string_view text) { return json::quote(text); }

std::string admin_token_script(std::string_view origin, std::string_view token) {
  return fill(kAdminTokenTemplate, {{"@ORIGIN@", js_string_literal(origin)},
                                    {"@KEY@", js_string_literal(kAdminTokenKey)},
                                    {"@TOKEN@", js_string_literal(token)},
                                    {"@STORE_FAILED@", js_string_literal(kStoreFailedMessage)}});
}

std::string bridge_script(std::string_view origin) {
  return fill(kBridgeTemplate, {{"@ORIGIN@", js_string_literal(origin)},
                                {"@VERSION@", js_string_literal(kVersion)},
                                {"@GET_PREFS@", js_string_literal("desktop_get_prefs")},
                                {"@SET_PREF@", js_string_literal("desktop_set_pref")},
                                {"@SEND_FEEDBACK@", js_string_literal("desktop_send_feedback")},
                                {"@UPDATE_AVAILABLE@", js_string_literal("desktop_update_available")},
                                {"@UPDATE_INSTALL@", js_string_literal("desktop_update_install")},
                                {"@READY@", js_string_literal(kReadyEvent)}});
}

// The port is not looked at, so a loopback dashboard on any port gets the bridge, while "https" on
// the same host does not.
bool gets_bridge(const weburl::Url& dashboard) {
  return dashboard.scheme == "http" && (dashboard.host == "127.0.0.1" || dashboard.host == "localhost");
}

// The origin is computed once, so both scripts check the page against the same string.
std::string dashboard_script(const weburl::Url& dashboard, std::string_view token) {
  std::string origin = dashboard.origin();
  std::string script = admin_token_script(origin, token);
  if (gets_bridge(dashboard)) {
    script += '\n';
    script += bridge_script(origin);
  }
  return script;
}

}  // namespace fernwick_desktop::bridge_script

/*
 * Holds the stock operation tables as constant arrays of string views and exposes them through one
 * span. Each key pairs its operation names with the allow- names that form its default group. The
 * pairs are gathered into kStock, which stock_operations returns whole. Every array has static
 * storage, so the views and spans stay valid for the life of the program, and callers only read
 * them.
 */
#include "stock_permissions.h"

namespace fernwick_desktop::stock_permissions {

namespace {

using sv = std::string_view;

// The sixteen core:app operation names, without the allow- or deny- prefix.
constexpr sv kAppOps[] = {"app-hide", "app-show", "bundle-type", "default-window-icon", "exit",
                          "fetch-data-store-identifiers", "identifier", "name", "register-listener",
                          "remove-data-store", "remove-listener", "restart", "set-app-theme",
                          "set-dock-visibility", "shell-version", "version"};
// Eight of the sixteen app operations are defaults. app-hide, app-show, exit, restart,
// set-app-theme, set-dock-visibility and both data-store operations are not in this group.
constexpr sv kAppDefaults[] = {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                               "allow-bundle-type", "allow-default-window-icon", "allow-register-listener",
                               "allow-remove-listener"};

constexpr sv kEventOps[] = {"emit", "emit-to", "listen", "unlisten"};
// All four event operations are defaults.
constexpr sv kEventDefaults[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr sv kImageOps[] = {"from-bytes", "from-path", "new", "rgba", "size"};
// All five image operations are defaults.
constexpr sv kImageDefaults[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

constexpr sv kMenuOps[] = {"append", "create", "get", "insert", "is-checked", "is-enabled", "items",
                           "new-check-item", "new-separator", "new-submenu", "popup", "prepend", "remove",
                           "remove-at", "set-accelerator", "set-as-tray-menu", "set-as-window-menu",
                           "set-checked", "set-enabled", "set-icon", "set-text", "text"};
// Each of the 22 menu operations is in the default group, in the same order as kMenuOps.
constexpr sv kMenuDefaults[] = {
    "allow-append", "allow-create", "allow-get", "allow-insert", "allow-is-checked", "allow-is-enabled",
    "allow-items", "allow-new-check-item", "allow-new-separator", "allow-new-submenu", "allow-popup",
    "allow-prepend", "allow-remove", "allow-remove-at", "allow-set-accelerator", "allow-set-as-tray-menu",
    "allow-set-as-window-menu", "allow-set-checked", "allow-set-enabled", "allow-set-icon", "allow-set-text",
    "allow-text"};

constexpr sv kPathOps[] = {"basename", "dirname", "extname", "is-absolute",
                           "join", "normalize", "resolve", "resolve-directory"};
// All eight path operations are defaults, in the same order.
constexpr sv kPathDefaults[] = {"allow-basename", "allow-dirname", "allow-extname", "allow-is-absolute",
                                "allow-join", "allow-normalize", "allow-resolve", "allow-resolve-directory"};

constexpr sv kResourceOps[] = {"close"};
// The single resources operation, close, is also its default.
constexpr sv kResourceDefaults[] = {"allow-close"};

constexpr sv kTrayOps[] = {"get-by-id", "new", "remove-by-id", "set-attention-icon", "set-icon",
                           "set-icon-theme-path", "set-label-guide", "set-menu", "set-status", "set-title",
                           "set-tooltip", "set-visible"};
// All twelve tray operations are defaults, in the same order as kTrayOps.
constexpr sv kTrayDefaults[] = {"allow-get-by-id", "allow-new", "allow-remove-by-id", "allow-set-attention-icon",
                                "allow-set-icon", "allow-set-icon-theme-path", "allow-set-label-guide",
                                "allow-set-menu", "allow-set-status", "allow-set-title", "allow-set-tooltip",
                                "allow-set-visible"};

constexpr sv kWebviewOps[] = {"clear-browsing-data", "create-webview", "create-webview-window", "get-all-webviews",
                              "print", "reparent", "set-webview-auto-resize", "set-webview-background-color",
                              "set-webview-focus", "set-webview-position", "set-webview-size", "set-webview-zoom",
                              "toggle-inspector", "webview-close", "webview-hide", "webview-position",
                              "webview-show", "webview-size"};
// Four of the eighteen webview operations are defaults. No create-, set-, show, hide, close,
// print, reparent or clear-browsing-data operation is among them.
constexpr sv kWebviewDefaults[] = {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                                   "allow-toggle-inspector"};

// Window operations come in two runs. The first 28 are queries and the rest change windows; only
// the first run feeds kWindowDefaults.
constexpr sv kWindowOps[] = {
    // Queries (the default group).
    "available-monitors", "current-monitor", "cursor-position", "get-all-windows", "inner-position",
    "inner-size", "is-always-on-bottom", "is-always-on-top", "is-closable", "is-decorated", "is-enabled",
    "is-focused", "is-fullscreen", "is-maximizable", "is-maximized", "is-minimizable", "is-minimized",
    "is-resizable", "is-skip-taskbar", "is-visible", "monitor-from-point", "outer-position", "outer-size",
    "primary-monitor", "scale-factor", "theme", "title", "toggle-maximize-internal",
    // Changes.
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "remove-menu",
    "request-user-attention", "set-always-on-bottom", "set-always-on-top", "set-background-color",
    "set-badge-count", "set-badge-label", "set-closable", "set-content-protected", "set-cursor-grab",
    "set-cursor-icon", "set-cursor-position", "set-cursor-visible", "set-decorations", "set-effects",
    "set-enabled", "set-focus", "set-focusable", "set-fullscreen", "set-icon", "set-ignore-cursor-events",
    "set-max-size", "set-maximizable", "set-menu", "set-min-size", "set-minimizable", "set-opacity",
    "set-overlay-icon",
    "set-position", "set-progress-bar", "set-resizable", "set-shadow", "set-size", "set-size-constraints",
    "set-skip-taskbar", "set-theme", "set-title", "set-visible-on-all-workspaces", "show", "start-dragging",
    "start-resize-dragging", "toggle-maximize", "unmaximize", "unminimize"};
// Exactly the 28 names of the query run in kWindowOps, in the same order, each with allow- added.
// No change operation is a default.
constexpr sv kWindowDefaults[] = {
    "allow-available-monitors", "allow-current-monitor", "allow-cursor-position", "allow-get-all-windows",
    "allow-inner-position", "allow-inner-size", "allow-is-always-on-bottom", "allow-is-always-on-top",
    "allow-is-closable", "allow-is-decorated", "allow-is-enabled", "allow-is-focused", "allow-is-fullscreen",
    "allow-is-maximizable", "allow-is-maximized", "allow-is-minimizable", "allow-is-minimized",
    "allow-is-resizable", "allow-is-skip-taskbar", "allow-is-visible", "allow-monitor-from-point",
    "allow-outer-position", "allow-outer-size", "allow-primary-monitor", "allow-scale-factor", "allow-theme",
    "allow-title", "allow-toggle-maximize-internal"};

// Nine keys in a fixed order, and each array converts to a span over itself. A new key needs its
// two arrays and a row here. No "core" row belongs here, since that key has no operations.
constexpr StockOperations kStock[] = {
    {"core:app", kAppOps, kAppDefaults},
    {"core:event", kEventOps, kEventDefaults},
    {"core:image", kImageOps, kImageDefaults},
    {"core:menu", kMenuOps, kMenuDefaults},
    {"core:path", kPathOps, kPathDefaults},
    {"core:resources", kResourceOps, kResourceDefaults},
    {"core:tray", kTrayOps, kTrayDefaults},
    {"core:webview", kWebviewOps, kWebviewDefaults},
    {"core:window", kWindowOps, kWindowDefaults},
};

}  // namespace

// Returns the whole table; the span points at kStock, which lives for the whole run.
std::span<const StockOperations> stock_operations() { return kStock; }

}  // namespace fernwick_desktop::stock_permissions

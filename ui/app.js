// The status and setup page: shows the daemon's current screen (kind, icon,
// title, detail, a command to copy, details text, up to two repair buttons),
// follows the watcher's "daemon-state" events and runs the repair buttons
// through the "fix" command. Every element is made with element calls.
"use strict";
(function () {
  const api = window.__FERNWICK__;
  const body = document.getElementById("su-body");
  const brand = document.getElementById("su-brand");
  const version = document.getElementById("su-ver");
  const errorBox = document.getElementById("su-error");
  const primary = document.getElementById("su-primary");
  const secondary = document.getElementById("su-secondary");

  // The last view rendered; the button handlers read it.
  let current = null;

  // Below an open Details block in a small window the box would start under
  // the footer: bring it into view.
  function showError(text) {
    errorBox.textContent = text;
    errorBox.hidden = false;
    errorBox.scrollIntoView({ block: "nearest" });
  }

  function clearError() {
    errorBox.textContent = "";
    errorBox.hidden = true;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Structural equality of two parsed JSON values.
  function same(a, b) {
    if (a === b) return true;
    if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    const keys = Object.keys(a);
    if (keys.length !== Object.keys(b).length) return false;
    return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && same(a[key], b[key]));
  }

  function details(view) {
    const block = element("details", "adv wide");
    block.appendChild(element("summary", "", "Details"));
    if (view.command) {
      const snip = element("div", "snip");
      snip.appendChild(element("code", "", view.command));
      const copy = element("button", "secondary small", "Copy");
      copy.type = "button";
      const command = view.command;
      copy.addEventListener("click", () => {
        Promise.resolve()
          .then(() => navigator.clipboard.writeText(command))
          .then(
            () => {
              copy.textContent = "Copied";
            },
            (err) => showError("Copy failed: " + String(err))
          );
      });
      snip.appendChild(copy);
      block.appendChild(snip);
    }
    if (view.more) block.appendChild(element("pre", "note", view.more));
    return block;
  }

  function setButton(button, action) {
    if (!action) {
      button.hidden = true;
      return;
    }
    button.textContent = action.label;
    button.disabled = false;
    button.classList.remove("working");
    button.hidden = false;
  }

  // Throws when the view names an unknown icon: the body and the buttons then
  // keep what they showed.
  function render(view) {
    current = view;
    version.textContent = "Version " + view.version;
    const quiet = view.kind === "starting" || view.kind === "running";
    brand.hidden = quiet;
    const content = [];
    if (quiet) {
      content.push(element("span", "wordmark big", "fernwick"));
      content.push(element("span", "spin", view.kind === "running" ? "Opening Fernwick…" : view.title));
    } else {
      const icon = element("span", "step-ico");
      icon.appendChild(window.FWIcons(view.icon));
      content.push(icon);
      content.push(element("h1", "", view.title));
      if (view.detail) content.push(element("p", "sub", view.detail));
      if (view.command || view.more) content.push(details(view));
    }
    const step = element("div", "step");
    for (const node of content) step.appendChild(node);
    body.replaceChildren(step);
    setButton(primary, view.action);
    setButton(secondary, view.secondary);
  }

  function press(button, key) {
    const action = current && current[key];
    if (!action) return;
    button.disabled = true;
    button.classList.add("working");
    clearError();
    api
      .invoke("fix", { fix: action.fix })
      .then(() => api.invoke("daemon_view", {}))
      .then(render)
      .catch((err) => {
        showError(String(err));
        button.disabled = false;
        button.classList.remove("working");
      });
  }

  primary.addEventListener("click", () => press(primary, "action"));
  secondary.addEventListener("click", () => press(secondary, "secondary"));
  // Enter on the page itself presses the primary button. Enter on a control
  // (Details, Copy, Try Again) does only that control's own action, and on
  // the primary button its own click presses it once.
  function focusOnPage() {
    const focused = document.activeElement;
    return !focused || focused === document.body || focused === document.documentElement;
  }
  document.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && focusOnPage() && !primary.hidden && !primary.disabled) press(primary, "action");
  });

  if (!api) {
    showError("This page runs inside the Fernwick desktop app.");
    return;
  }

  // The watcher sends the screen on every pass; an unchanged screen leaves
  // the page alone, so an open Details block and "Copied" stay as they are.
  api.event.listen("daemon-state", (event) => {
    if (current !== null && same(current, event.payload)) return;
    render(event.payload);
  });
  api.invoke("daemon_view", {}).then(render, (err) => showError("Can't read Fernwick's state: " + String(err)));
})();

// Placeholder behaviour of the status page: shows the screen's title and
// version, and follows the "daemon-state" event. The full page replaces it.
"use strict";
(function () {
  const api = window.__FERNWICK__;
  const error = document.getElementById("su-error");
  if (!api) {
    error.textContent = "This page runs inside the Fernwick desktop app.";
    error.hidden = false;
    return;
  }
  function render(view) {
    document.getElementById("su-ver").textContent = "Version " + view.version;
    const title = document.querySelector("#su-body .spin");
    if (title && view.title) title.textContent = view.title;
  }
  api.event.listen("daemon-state", (event) => render(event.payload));
  api.invoke("daemon_view", {}).then(render, (err) => {
    error.textContent = "Can't read Fernwick's state: " + err;
    error.hidden = false;
  });
})();

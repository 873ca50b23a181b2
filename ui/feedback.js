// Placeholder behaviour of the Send Feedback page: sends the two fields and
// closes the window. The full page replaces it.
"use strict";
(function () {
  const api = window.__FERNWICK__;
  const error = document.getElementById("su-error");
  const send = document.getElementById("fb-send");
  function show(text) {
    error.textContent = String(text);
    error.hidden = false;
  }
  if (!api) {
    show("This page runs inside the Fernwick desktop app.");
    send.disabled = true;
    return;
  }
  function close() {
    api.window.close().catch(show);
  }
  document.getElementById("fb-cancel").addEventListener("click", close);
  send.addEventListener("click", () => {
    const message = document.getElementById("fb-message").value;
    const email = document.getElementById("fb-email").value;
    api.invoke("feedback_send", { message, email }).then(close, show);
  });
})();

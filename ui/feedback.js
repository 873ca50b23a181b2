// The Send Feedback page: sends the message and e-mail address exactly as
// typed through "feedback_send" (the program trims them and attaches the
// diagnostics), then thanks the user; Cancel, Escape and Done close the window.
"use strict";
(function () {
  const api = window.__FERNWICK__;
  const form = document.getElementById("fb-form");
  const done = document.getElementById("fb-done");
  const message = document.getElementById("fb-message");
  const email = document.getElementById("fb-email");
  const errorBox = document.getElementById("su-error");
  const cancel = document.getElementById("fb-cancel");
  const send = document.getElementById("fb-send");

  let sent = false;

  // The box sits below the form, which at the window's default size already
  // fills the space above the footer: scroll it into view, or Send would
  // seem to do nothing.
  function showError(text) {
    errorBox.textContent = text;
    errorBox.hidden = false;
    errorBox.scrollIntoView({ block: "nearest" });
  }

  function clearError() {
    errorBox.textContent = "";
    errorBox.hidden = true;
  }

  function close() {
    if (!api) return;
    api.window.close().catch((err) => showError(String(err)));
  }

  function submit() {
    if (sent) {
      close();
      return;
    }
    send.disabled = true;
    send.classList.add("working");
    clearError();
    api
      .invoke("feedback_send", { message: message.value, email: email.value })
      .then(
        () => {
          sent = true;
          form.hidden = true;
          done.hidden = false;
          cancel.hidden = true;
          send.textContent = "Done";
        },
        (err) => showError(String(err))
      )
      .then(() => {
        send.disabled = false;
        send.classList.remove("working");
      });
  }

  send.addEventListener("click", submit);
  cancel.addEventListener("click", close);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      close();
    } else if (event.key === "Enter" && event.ctrlKey && !send.disabled) {
      event.preventDefault();
      submit();
    }
  });

  if (!api) {
    showError("This page runs inside the Fernwick desktop app.");
    send.disabled = true;
    return;
  }
  message.focus();
})();

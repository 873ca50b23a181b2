// Placeholder of the line-icon helper: the full set of drawings comes later.
"use strict";
window.FWIcons = function (name, extra) {
  void extra;
  throw new Error("no icon " + name);
};

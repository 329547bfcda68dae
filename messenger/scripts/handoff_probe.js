// Tells the Messenger what the probe page of a browser handoff says about signing in: the
// content of its sign-in marker, or "unavailable" without one. Acts only on that exact page.
(function () {
  "use strict";
  var expected = %%QV_EXPECTED%%;
  if (window.top !== window || window.location.href !== expected) return;
  var marker = document.querySelector('meta[name="qv-desktop-signin"]');
  var status = (marker && marker.getAttribute("content")) || "unavailable";
  window.chrome.webview.postMessage(JSON.stringify({ type: "qv-desktop-handoff-probe", status: status }));
})();

// Shows the state of a browser handoff on its probe page: the confirmation code to compare with
// the browser tab, or why the sign-in did not finish. Texts go in as plain text.
(function () {
  "use strict";
  var status = %%QV_STATUS%%;
  var expected = status[0], heading = status[1], message = status[2], code = status[3];
  if (window.top !== window || window.location.href !== expected || !document.body) return;
  var marker = document.querySelector('meta[name="qv-desktop-signin"]');
  var said = marker ? marker.getAttribute("content") : null;
  if (said === "mismatch" || (code && said !== "required")) return;
  var section = document.createElement("section");
  section.id = "qv-desktop-handoff-status";
  section.setAttribute("role", "status");
  if (heading) {
    var h1 = document.createElement("h1");
    h1.textContent = heading;
    section.appendChild(h1);
  }
  var p = document.createElement("p");
  p.textContent = message;
  section.appendChild(p);
  if (code) {
    var strong = document.createElement("strong");
    strong.textContent = code;
    section.appendChild(strong);
  }
  var old = document.getElementById("qv-desktop-handoff-status");
  if (old) old.remove();
  document.body.appendChild(section);
})();

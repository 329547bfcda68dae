// Installed in every document of the Messenger's web view: on the site's login form, a button
// that signs in with the account of the user's browser; on the probe page that asks for a
// sign-in, the choice between the browser and this window. The Messenger fills in the
// placeholders before it installs the script.
(function () {
  "use strict";
  var siteHost = %%QV_SITE_HOST%%;
  var wwwHost = %%QV_SITE_WWW_HOST%%;
  var texts = %%QV_TEXTS%%;
  var views = ["mail", "chat", "call", "voice", "video"];
  var loc = window.location;
  if (window.top !== window || loc.protocol !== "https:" || loc.port !== "" ||
      (loc.hostname !== siteHost && loc.hostname !== wwwHost)) {
    return;
  }
  var channel = window.chrome && window.chrome.webview;
  if (!channel || typeof channel.postMessage !== "function") return;

  function post(type) {
    channel.postMessage(JSON.stringify({ type: type }));
  }

  function textsOf(locale) {
    return Object.prototype.hasOwnProperty.call(texts, locale) ? texts[locale] : null;
  }

  function loginButton() {
    var form = document.querySelector("form.woocommerce-form-login");
    if (!form || !document.body || document.body.classList.contains("logged-in") ||
        document.getElementById("qv-desktop-browser-signin")) {
      return;
    }
    var lang = (document.documentElement.lang || "").slice(0, 2).toLowerCase();
    var t = textsOf(new URLSearchParams(loc.search).get("qv_ui")) || textsOf(lang) || texts.en;
    var button = document.createElement("button");
    button.type = "button";
    button.id = "qv-desktop-browser-signin";
    button.className = "woocommerce-button button";
    button.textContent = t.button;
    button.addEventListener("click", function (event) {
      if (event.isTrusted) post("qv-desktop-browser-signin");
    });
    form.insertBefore(button, form.firstChild);
  }

  function choices() {
    var q = new URLSearchParams(loc.search);
    var marker = document.querySelector('meta[name="qv-desktop-signin"]');
    var view = q.get("view"), locale = q.get("locale");
    var t = textsOf(locale);
    if (q.get("action") !== "qv_desktop_probe" || q.get("client_id") !== "qavira-desktop" ||
        q.has("handoff") || !marker || marker.getAttribute("content") !== "required" ||
        document.getElementById("qv-desktop-signin-options") || !t ||
        views.indexOf(view) < 0 || !document.body) {
      return;
    }
    var main = document.createElement("main");
    main.id = "qv-desktop-signin-options";
    var h1 = document.createElement("h1");
    h1.textContent = t.choicesHeading;
    var p = document.createElement("p");
    p.textContent = t.choicesText;
    var link = document.createElement("a");
    var target = new URL("/my-account/communications/", loc.origin);
    target.searchParams.set("qv_view", view);
    target.searchParams.set("qv_ui", locale);
    link.href = target.href;
    link.textContent = t.signInHere;
    link.addEventListener("click", function (event) {
      if (!event.isTrusted) return;
      try {
        post("qv-desktop-signin-here");
      } catch (e) {
        return;  // the link works as a link
      }
      event.preventDefault();
    });
    main.appendChild(h1);
    main.appendChild(p);
    main.appendChild(link);
    document.body.replaceChildren(main);
    post("qv-desktop-direct-probe");
  }

  function render() {
    if (loc.pathname === "/my-account/communications/") loginButton();
    if (loc.pathname === "/wp-admin/admin-post.php") choices();
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", render, { once: true });
  } else {
    render();
  }
})();

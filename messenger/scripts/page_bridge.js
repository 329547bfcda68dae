// The Messenger's page bridge, run at the creation of every document of the web view. The
// Messenger fills in the placeholders before it installs the script.
(function () {
  "use strict";
  var siteHost = "%%QV_SITE_HOST%%";
  var wwwHost = "%%QV_SITE_WWW_HOST%%";

  function post(message) {
    try {
      window.chrome.webview.postMessage(JSON.stringify(message));
    } catch (e) {
      // Outside the Messenger's web view there is nobody to tell.
    }
  }

  function siteHostName(hostname) {
    return hostname === siteHost || hostname === wwwHost;
  }

  // The absolute address of `href` against the document, or null when it does not parse.
  function resolve(href) {
    try {
      return new URL(String(href), document.baseURI);
    } catch (e) {
      return null;
    }
  }

  // The site's own pages learn that they run in the Messenger, and lose the toolbar's support
  // shortcut, which the Messenger offers itself.
  function markSitePage() {
    var loc = window.location;
    if (window.top !== window || loc.protocol !== "https:" || loc.port !== "" ||
        !siteHostName(loc.hostname)) {
      return;
    }
    window.qaviraDesktopSupport = true;
    window.qaviraDesktopVersion = "%%QV_DESKTOP_VERSION%%";
    window.qaviraDesktopCaps = Object.freeze(%%QV_DESKTOP_CAPS%%);
    var added = false;
    function addStyle() {
      if (added || !document.head) return;
      added = true;
      var style = document.createElement("style");
      style.textContent =
        "nav[data-qavira-window-toolbar] .qv-window-toolbar-shortcuts > li:has(> a[data-qv-comms-view=\"support\"]) { display: none !important; }";
      document.head.appendChild(style);
    }
    if (document.head) {
      addStyle();
    } else {
      document.addEventListener("DOMContentLoaded", addStyle, { once: true });
    }
  }

  // Links to other hosts open in the user's browser.
  function divertLinks() {
    document.addEventListener("click", function (event) {
      var target = event.target;
      var link = target && target.closest ? target.closest("a[href], area[href]") : null;
      if (!link) return;
      var url = resolve(link.getAttribute("href"));
      if (!url || (url.protocol !== "http:" && url.protocol !== "https:") ||
          siteHostName(url.hostname)) {
        return;
      }
      event.preventDefault();
      event.stopImmediatePropagation();
      post({ type: "qv-open-external", url: url.href });
    }, true);
  }

  // So do windows of other hosts.
  function divertWindows() {
    var previous = window.open;
    window.open = function (address) {
      var url = resolve(address === undefined ? "" : address);
      if (url && !siteHostName(url.hostname)) {
        post({ type: "qv-open-external", url: url.href });
        return null;
      }
      return previous.apply(window, arguments);
    };
  }

  markSitePage();
  divertLinks();
  divertWindows();
})();

window.external={invoke:s=>window.chrome.webview.postMessage(s)}

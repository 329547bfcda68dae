// Microsoft Edge WebView2 on Windows: COM on the UI thread, and the loader library's environment
// function, looked up by the normal library search (so a WebView2Loader.dll beside the program
// wins).
#pragma once

#include <memory>

#include "base/error.hpp"
#include "webview/webview.hpp"
#include "webview/webview2_windows.hpp"

namespace webview {

using wv2::CreateEnvironmentFn;

// Initialises COM on the calling (UI) thread as a single-threaded apartment; a failure is only
// logged.
void initCOM();

// The environment function of "WebView2Loader.dll", or the error of the lookup.
base::Result<CreateEnvironmentFn> findLoader();

// The Messenger's web view on Windows.
std::unique_ptr<WebView> newChromium();

}  // namespace webview

// Microsoft Edge WebView2 on Windows: COM on the UI thread, and the loader library's environment
// function, looked up by the normal library search (so a WebView2Loader.dll beside the program
// wins).
#pragma once

#include <windows.h>

#include <memory>

#include "base/error.hpp"
#include "webview/webview.hpp"

namespace webview {

// CreateCoreWebView2EnvironmentWithOptions of the loader library.
using CreateEnvironmentFn = HRESULT(WINAPI*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                             void* options, void* completedHandler);

// Initialises COM on the calling (UI) thread as a single-threaded apartment; a failure is only
// logged.
void initCOM();

// The environment function of "WebView2Loader.dll", or the error of the lookup.
base::Result<CreateEnvironmentFn> findLoader();

// The Messenger's web view on Windows.
std::unique_ptr<WebView> newChromium();

}  // namespace webview

#include "webview/webview.hpp"

namespace webview {

base::Error loaderError(const base::Error& disk, const base::Error& memory) {
  return base::Error("Unable to load WebView2Loader.dll from disk: " + disk.text() +
                         " -- or from memory: " + memory.text(),
                     memory);
}

std::string embedErrorLine(const base::Error& e) {
  return "Error calling Webview2Loader: " + e.text();
}

}  // namespace webview

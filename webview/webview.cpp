#include "webview/webview.hpp"

namespace webview {

base::Error loaderError(const base::Error& disk, const base::Error& memory) {
  return base::Error("Unable to load WebView2Loader.dll from disk: " + disk.text() +
                         " -- or from memory: " + memory.text(),
                     memory);
}

int permissionState(int stored, int kind, std::string_view address, const permissionRules& rules,
                    const std::function<bool()>& askWithoutSaving) {
  if (stored != permissionAllow || !rules.sourceAllowed) return stored;
  if (rules.sourceAllowed(address)) return permissionAllow;
  if (rules.promptAllowed && rules.promptAllowed(kind, address)) {
    return askWithoutSaving() ? permissionDefault : permissionDeny;
  }
  return permissionDeny;
}

std::string embedErrorLine(const base::Error& e) {
  return "Error calling Webview2Loader: " + e.text();
}

}  // namespace webview

#include "webview/chromium_windows.hpp"

#include <objbase.h>

#include <cstdio>

#include "base/windows/win.hpp"

namespace webview {
namespace {

// What embedding is built on so far: the loader lookup. A found loader is reported as not yet
// usable; the binding of the environment, controller and web view goes into Embed.
class Chromium final : public WebView {
 public:
  bool Embed(void*) override {
    auto create = findLoader();
    base::logLine(embedErrorLine(create ? base::Error("this build does not bind WebView2 yet")
                                        : create.error()));
    return false;
  }
  void Navigate(std::string_view) override {}
  void Init(std::string_view) override {}
  void Eval(std::string_view) override {}
  void Resize() override {}
  base::Result<std::string> GetSource() override {
    return base::fail("WebView2 GetSource failed: 0x80004005");
  }
  void Focus() override {}
};

}  // namespace

void initCOM() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    char line[64];
    std::snprintf(line, sizeof line, "Warning: CoInitializeEx call failed: E=%08lx",
                  static_cast<unsigned long>(hr));
    base::logLine(line);
  }
}

base::Result<CreateEnvironmentFn> findLoader() {
  base::Error disk("no such module");
  if (HMODULE m = LoadLibraryW(L"WebView2Loader.dll")) {
    if (auto* f = GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")) {
      return reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(f));
    }
    disk =
        base::win32Error("GetProcAddress CreateCoreWebView2EnvironmentWithOptions", GetLastError());
    FreeLibrary(m);
  } else {
    disk = base::win32Error("LoadLibrary WebView2Loader.dll", GetLastError());
  }
  // This program carries no memory image of the loader.
  return base::fail(
      loaderError(disk, base::Error("no copy of WebView2Loader.dll is built into this program")));
}

std::unique_ptr<WebView> newChromium() {
  return std::make_unique<Chromium>();
}

}  // namespace webview

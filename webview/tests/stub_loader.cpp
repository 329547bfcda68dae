// A stand-in WebView2Loader.dll for the loader lookup's test: it only has to be found.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, void*) {
  return E_NOTIMPL;
}

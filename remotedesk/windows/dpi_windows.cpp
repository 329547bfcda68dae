/*
 * Looks up the DPI functions of user32.dll at run time and keeps the pointers in statics, so the
 * program still starts on a Windows without them. The setters try the newer call first and fall
 * back to an older one, from thread to process to system-wide awareness.
 */
#include "remotedesk/windows/dpi_windows.hpp"

#include <windows.h>

#include "base/windows/win.hpp"

namespace remotedesk {

namespace {
// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
const auto perMonitorV2 = reinterpret_cast<DPI_AWARENESS_CONTEXT>(static_cast<INT_PTR>(-4));
}  // namespace

unsigned systemDPI() {
  using getDpiFn = UINT(WINAPI*)();
  static const auto getDpi = base::systemFunction<getDpiFn>(L"user32.dll", "GetDpiForSystem");
  const UINT dpi = getDpi != nullptr ? getDpi() : 0;
  // A missing function gives 0, which becomes 96 here; 144 passes through unchanged.
  return dpi >= 96 ? dpi : 96;
}

void setDPIAware() {
  using setContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  using setAwareFn = BOOL(WINAPI*)();
  static const auto setContext =
      base::systemFunction<setContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
  static const auto setAware =
      base::systemFunction<setAwareFn>(L"user32.dll", "SetProcessDPIAware");
  if (setContext != nullptr && setContext(perMonitorV2)) return;
  if (setAware != nullptr) setAware();
}

void setThreadDPIAware() {
  using setThreadContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  static const auto setThreadContext =
      base::systemFunction<setThreadContextFn>(L"user32.dll", "SetThreadDpiAwarenessContext");
  // Null means that the thread's awareness did not change, so the process-wide setting is tried.
  if (setThreadContext != nullptr && setThreadContext(perMonitorV2) != nullptr) return;
  setDPIAware();
}

}  // namespace remotedesk

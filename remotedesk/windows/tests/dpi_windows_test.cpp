/*
 * Checks that a thread can be switched to per-monitor DPI awareness and that the system DPI reads
 * as 96 or more.
 */
#include "remotedesk/windows/dpi_windows.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/windows/win.hpp"

namespace remotedesk {
namespace {

TEST(Dpi, ThreadBecomesPerMonitorAware) {
  using getContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)();
  using equalFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
  auto getContext =
      base::systemFunction<getContextFn>(L"user32.dll", "GetThreadDpiAwarenessContext");
  auto equal = base::systemFunction<equalFn>(L"user32.dll", "AreDpiAwarenessContextsEqual");
  ASSERT_NE(getContext, nullptr);
  ASSERT_NE(equal, nullptr);
  // DPI awareness belongs to a thread, so a short-lived one is changed and the test runner's own
  // stays as it was.
  std::thread([&] {
    setThreadDPIAware();
    EXPECT_TRUE(equal(getContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  }).join();
  EXPECT_GE(systemDPI(), 96u);
}

}  // namespace
}  // namespace remotedesk

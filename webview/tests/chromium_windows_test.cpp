// The WebView2 loader lookup: the normal library search, so a WebView2Loader.dll beside the
// program is the one found; without one, the error names both ways it was looked for.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/windows/win.hpp"
#include "webview/chromium_windows.hpp"

namespace webview {
namespace {

TEST(Loader, FoundBesideTheProgramOrReportedMissing) {
  auto self = base::programPath();
  ASSERT_TRUE(self);
  const base::Path beside = self->parent_path() / "WebView2Loader.dll";
  std::error_code ec;
  std::filesystem::remove(beside, ec);

  auto missing = findLoader();
  ASSERT_FALSE(missing);
  const std::string text = missing.error().text();
  EXPECT_TRUE(text.starts_with("Unable to load WebView2Loader.dll from disk: ")) << text;
  EXPECT_NE(text.find(" -- or from memory: "), std::string::npos) << text;
  ASSERT_NE(missing.error().cause(), nullptr) << "the memory error stays reachable";
  EXPECT_EQ(embedErrorLine(missing.error()), "Error calling Webview2Loader: " + text);
  EXPECT_FALSE(newChromium()->Embed(nullptr));

  ASSERT_TRUE(std::filesystem::copy_file(base::pathOf(QV_STUB_LOADER), beside, ec)) << ec.message();
  auto found = findLoader();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ((*found)(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  FreeLibrary(GetModuleHandleW(L"WebView2Loader.dll"));
  std::filesystem::remove(beside, ec);
}

}  // namespace
}  // namespace webview

// The search for suite programs and closing them, with real launchers of this build running from
// folders of the test.
#include "payload/suite_processes_windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/cmdline.hpp"
#include "base/file.hpp"
#include "payload/payload.hpp"

namespace payload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program started by the test, ended with the test.
class Child {
 public:
  Child(const fs::path& exe, const std::wstring& args = L"") {
    std::wstring commandLine = base::wide(base::quoteWindowsArg(base::utf8Path(exe))) + L" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ok_ = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         exe.parent_path().c_str(), &si, &pi_);
  }
  ~Child() {
    if (!ok_) return;
    if (running()) TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return ok_; }
  DWORD pid() const { return pi_.dwProcessId; }
  HANDLE thread() const { return pi_.hThread; }
  bool running() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  bool ended(std::chrono::milliseconds limit) const {
    return WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

  // Its top-level window of class `cls`, waited for at most `limit`.
  HWND window(const wchar_t* cls, std::chrono::seconds limit = 20s) const {
    const auto end = Clock::now() + limit;
    do {
      HWND w = nullptr;
      while ((w = FindWindowExW(nullptr, w, cls, nullptr)) != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pi_.dwProcessId) return w;
      }
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < end);
    return nullptr;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool ok_ = false;
};

class SuiteProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::createTempFolder(fs::temp_directory_path(), "qv-suite-processes-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
    bin_ = root_ / "install" / "bin";
    other_ = root_ / "elsewhere";
    fs::create_directories(bin_);
    fs::create_directories(other_);
    fs::copy_file(QV_LAUNCHER_EXE, bin_ / "Qavira-Desktop.exe");
    fs::copy_file(QV_LAUNCHER_EXE, other_ / "Qavira-Desktop.exe");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_, bin_, other_;
};

constexpr const wchar_t* kLauncherClass = L"QaviraDesktopSuiteLauncher";

TEST_F(SuiteProcesses, FindsAndClosesOnlyWhatRunsFromTheProgramDirectory) {
  Child installed(bin_ / "Qavira-Desktop.exe"), elsewhere(other_ / "Qavira-Desktop.exe");
  ASSERT_TRUE(installed.started() && elsewhere.started());
  ASSERT_NE(installed.window(kLauncherClass), nullptr);
  ASSERT_NE(elsewhere.window(kLauncherClass), nullptr);

  auto found = installedSuiteProcesses(bin_);
  EXPECT_FALSE(found.error);
  ASSERT_EQ(found.found.size(), 1u);
  ASSERT_TRUE(found.found.contains(installed.pid()));
  EXPECT_EQ(found.found.at(installed.pid()).program->name, L"Qavira-Desktop.exe");
  auto image = fs::path(processImage(found.found.at(installed.pid()).handle.get()));
  EXPECT_TRUE(fs::equivalent(image, bin_ / "Qavira-Desktop.exe")) << image.string();
  // Another spelling of the same folder finds it too.
  std::wstring upper = bin_.wstring();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  const fs::path spelled = fs::path(upper) / L".." / L"BIN" / L".";
  EXPECT_TRUE(installedSuiteProcesses(spelled).found.contains(installed.pid())) << spelled;

  // A background update closes a running launcher.
  ASSERT_TRUE(closeInstalledSuite(bin_, true));
  EXPECT_TRUE(installed.ended(1s));
  EXPECT_TRUE(elsewhere.running()) << "a launcher of another folder is left alone";
  ASSERT_TRUE(closeInstalledSuite(other_, false));
  EXPECT_TRUE(elsewhere.ended(1s));
  EXPECT_TRUE(closeInstalledSuite(bin_, false)) << "nothing runs: nothing to close";
}

TEST_F(SuiteProcesses, AProgramThatCannotBeAskedOrDoesNotEndStopsTheInstall) {
  {
    // A launcher that answers nothing: its window thread is suspended.
    Child stuck(bin_ / "Qavira-Desktop.exe");
    ASSERT_TRUE(stuck.started());
    ASSERT_NE(stuck.window(kLauncherClass), nullptr);
    ASSERT_NE(SuspendThread(stuck.thread()), DWORD(-1));
    const auto start = Clock::now();
    auto s = closeInstalledSuite(bin_, false);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errSuiteCouldNotClose)) << s.error().text();
    EXPECT_GE(took, 6900ms);
    EXPECT_LT(took, 12s);
    EXPECT_TRUE(stuck.running());
    // Once it runs again it finds the request and ends.
    ResumeThread(stuck.thread());
    EXPECT_TRUE(stuck.ended(10s));
  }
  {
    // A launcher without its window (here one that shows a failure: there is no Support program
    // next to it) cannot be asked.
    Child windowless(bin_ / "Qavira-Desktop.exe", L"--open-uri qavira-suite://open/support/en");
    ASSERT_TRUE(windowless.started());
    ASSERT_NE(windowless.window(L"#32770"), nullptr) << "its message box";
    auto s = closeInstalledSuite(bin_, false);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errSuiteCouldNotClose)) << s.error().text();
    EXPECT_TRUE(windowless.running());
  }
}

}  // namespace
}  // namespace payload

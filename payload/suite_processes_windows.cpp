#include "payload/suite_processes_windows.hpp"

#include <tlhelp32.h>

#include <build_settings.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/winpath.hpp"
#include "payload/payload.hpp"

namespace payload {
namespace {

using base::fail;
using Clock = std::chrono::steady_clock;

// The suite form of the Messenger's versioned window class, "QVDesktopMain_1_6_1_Suite".
const std::wstring& messengerClass() {
  static const std::wstring cls = [] {
    std::string version(settings::messengerVersion);
    std::replace(version.begin(), version.end(), '.', '_');
    return base::wide("QVDesktopMain_" + version + "_Suite");
  }();
  return cls;
}

const suiteProgram* programs() {
  static const suiteProgram table[] = {
      {L"Qavira-Desktop.exe", L"QaviraDesktopSuiteLauncher", WM_CLOSE},
      {L"Qavira-Messenger.exe", messengerClass(), 0},
      {L"Qavira-Support.exe", L"", 0},
  };
  return table;
}

bool equalFold(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring cleanPath(std::wstring_view p) {
  return base::wide(base::cleanWindowsPath(base::narrow(p)));
}

// The program directory as processes report their images: absolute, with long names.
std::wstring fullDirectory(const base::Path& dir) {
  std::error_code ec;
  std::wstring full = std::filesystem::absolute(dir, ec).wstring();
  if (ec) full = dir.wstring();
  std::wstring longName(32768, L'\0');
  DWORD n = GetLongPathNameW(full.c_str(), longName.data(), static_cast<DWORD>(longName.size()));
  if (n > 0 && n < longName.size()) full.assign(longName.data(), n);
  return full;
}

bool running(HANDLE process) {
  return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

}  // namespace

std::span<const suiteProgram> suitePrograms() {
  return {programs(), 3};
}

std::wstring processImage(HANDLE process) {
  constexpr DWORD kSize = 32768;
  std::wstring buf(kSize, L'\0');
  DWORD n = kSize;
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n) || n == 0 || n >= kSize - 1) {
    return {};
  }
  buf.resize(n);
  return buf;
}

installedProcesses installedSuiteProcesses(const base::Path& programDir) {
  installedProcesses out;
  base::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    out.error = base::win32Error("process snapshot", GetLastError());
    return out;
  }
  const std::wstring dir = fullDirectory(programDir);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    for (const suiteProgram& program : suitePrograms()) {
      if (!equalFold(entry.szExeFile, program.name)) continue;
      base::Handle process(
          OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      std::wstring image = process ? processImage(process.get()) : std::wstring();
      // The same name running from another folder is another installation's.
      if (!image.empty() &&
          equalFold(cleanPath(image), cleanPath(dir + L"\\" + std::wstring(program.name)))) {
        out.found[entry.th32ProcessID] = suiteProcess{std::move(process), &program, nullptr};
      }
      break;
    }
  }
  if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
    out.error = base::win32Error("process walk", code);
  }
  return out;
}

base::Status closeInstalledSuite(const base::Path& programDir, bool background) {
  auto walk = installedSuiteProcesses(programDir);
  if (walk.error) return fail(errSuiteCouldNotClose);
  auto& found = walk.found;
  for (auto it = found.begin(); it != found.end();) {
    if (!running(it->second.handle.get())) {
      it = found.erase(it);
      continue;
    }
    const std::wstring_view name = it->second.program->name;
    if (background && name != L"Qavira-Desktop.exe") return fail(errChildAppRunning);
    if (!background && name == L"Qavira-Support.exe") return fail(errRemoteSupportRunning);
    ++it;
  }
  if (found.empty()) return {};

  struct Search {
    std::map<DWORD, suiteProcess>* found;
  } search{&found};
  BOOL listed = EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& procs = *reinterpret_cast<Search*>(p)->found;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        auto it = procs.find(pid);
        if (it == procs.end()) return TRUE;
        wchar_t cls[129] = {};
        int n = GetClassNameW(w, cls, 129);
        const std::wstring_view want = it->second.program->windowClass;
        if (n > 0 && !want.empty() && std::wstring_view(cls, n) == want) it->second.window = w;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!listed) return fail(errSuiteCouldNotClose);

  const UINT quit = RegisterWindowMessageW(L"Qavira Desktop Quit");
  for (auto& [pid, process] : found) {
    if (!running(process.handle.get())) continue;
    DWORD owner = 0;
    if (process.window != nullptr) GetWindowThreadProcessId(process.window, &owner);
    const UINT message =
        process.program->name == L"Qavira-Messenger.exe" ? quit : process.program->closeMessage;
    if (process.window == nullptr || !IsWindow(process.window) || owner != pid || message == 0) {
      return fail(errSuiteCouldNotClose);
    }
    if (!PostMessageW(process.window, message, 0, 0) && running(process.handle.get())) {
      return fail(errSuiteCouldNotClose);
    }
  }

  const auto deadline = Clock::now() + std::chrono::seconds(7);
  for (auto& [pid, process] : found) {
    auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (WaitForSingleObject(process.handle.get(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      return fail(errSuiteCouldNotClose);
    }
  }
  return {};
}

}  // namespace payload

/*
 * Writes files through Win32 handles and creates folders and new files. createNewFile passes its
 * handle to a handleWriter, which owns it until Close or destruction; INVALID_HANDLE_VALUE marks a
 * closed writer, and later writes fail.
 */
#include <windows.h>

#include <system_error>

#include "remotedesk/files.hpp"

namespace remotedesk {

namespace {

class handleWriter final : public FileWriter {
 public:
  explicit handleWriter(HANDLE h) : h_(h) {}
  ~handleWriter() override { (void)Close(); }

  base::Status write(base::ByteView data) override {
    if (h_ == INVALID_HANDLE_VALUE) return base::fail(base::errClosed);
    while (!data.empty()) {
      // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
      // takes calls of 1, 1 and 0.5 if each writes in full.
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) {
        return base::fail(base::win32Error("WriteFile", GetLastError()));
      }
      data = data.subspan(n);
    }
    return {};
  }

  base::Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    // Reset first, so a second Close or the destructor does nothing, even after CloseHandle
    // failed.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return base::fail(base::win32Error("CloseHandle", GetLastError()));
    return {};
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Status makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An error is ignored when the folder exists after all.
  if (ec && !std::filesystem::is_directory(dir)) {
    return base::fail("mkdir " + utf8Path(dir) + ": " + ec.message());
  }
  return {};
}

base::Result<std::unique_ptr<FileWriter>> createNewFile(const std::filesystem::path& p) {
  // CREATE_NEW fails on an existing file instead of truncating it. While the handle is open,
  // others may read the file but not open it for writing or deletion.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::fail(base::win32Error("open " + utf8Path(p), GetLastError()));
  }
  return std::unique_ptr<FileWriter>(std::make_unique<handleWriter>(h));
}

}  // namespace remotedesk

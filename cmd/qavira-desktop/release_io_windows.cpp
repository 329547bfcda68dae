/*
 * Implements the same file operations on Win32 handles. examine opens a path briefly for its
 * attributes, while a File keeps its handle until it is closed or moved from; both describe files
 * through infoOf, so their ids can be compared. The share modes matter as much as the access
 * rights: they decide what others may do to a file while a File holds it open. Errors carry the
 * operation, the name and the system's code.
 */
#include <windows.h>

#include <algorithm>

#include "cmd/qavira-desktop/release_io.hpp"

namespace releases {
namespace {

// Not constexpr, since a reinterpret_cast is not allowed in a constant expression.
const std::intptr_t kClosed = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

HANDLE h(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

base::Error opError(std::string_view op, const std::string& name, DWORD code) {
  return base::win32Error(std::string(op) + " " + name, code);
}

// The order of the tests matters: a junction carries both the reparse and the directory attribute
// and must come out as Link, not Directory.
FileInfo toInfo(const BY_HANDLE_FILE_INFORMATION& fi) {
  FileInfo info;
  // Every reparse point (symbolic link, junction, mount point) counts as a link.
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.kind = FileKind::Link;
  } else if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::Directory;
  } else if (fi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    info.kind = FileKind::Other;
  } else {
    info.kind = FileKind::Regular;
  }
  // Windows reports the size in two 32-bit halves: high 1 and low 5 give 4294967301. Widening
  // before the shift keeps the high half from being lost.
  info.size = (std::uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info.id = {fi.dwVolumeSerialNumber, (std::uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
  return info;
}

base::Result<FileInfo> infoOf(HANDLE file, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(file, &fi))
    return base::fail(opError("stat", name, GetLastError()));
  return toInfo(fi);
}

}  // namespace

base::Result<std::optional<FileInfo>> examine(const Path& path) {
  // Attributes only, shared with everyone, the reparse point itself; folders need backup
  // semantics to be opened at all.
  HANDLE file = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A missing file and a missing parent folder have separate codes here; both mean that nothing
    // exists at the path.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileInfo>();
    }
    return base::fail(opError("lstat", pathText(path), code));
  }
  // infoOf builds its error before CloseHandle runs, so closing cannot overwrite the last-error
  // code it reports.
  auto info = infoOf(file, pathText(path));
  CloseHandle(file);
  if (!info) return base::fail(info.error());
  return std::optional<FileInfo>(*info);
}

base::Result<File> File::openRead(const Path& path) {
  // Leaving out write and delete sharing is what blocks changes, renames and deletion while the
  // handle is open; the open itself fails if someone already holds the file for writing. Without
  // backup semantics a folder cannot be opened here.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return base::fail(opError("open", pathText(path), GetLastError()));
  }
  return File(reinterpret_cast<std::intptr_t>(file), pathText(path));
}

base::Result<File> File::createNew(const Path& path) {
  // CREATE_NEW fails when the name is taken, so an existing file is never truncated. The handle
  // has write access only; reading the content back needs a separate openRead.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return base::fail(opError("open", pathText(path), GetLastError()));
  }
  return File(reinterpret_cast<std::intptr_t>(file), pathText(path));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    // The source is left closed, so its destructor cannot close the handle that now belongs here.
    handle_ = std::exchange(other.handle_, kClosed);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  (void)close();
}

bool File::isOpen() const {
  return handle_ != kClosed;
}

base::Result<FileInfo> File::info() const {
  if (!isOpen()) return base::fail(base::wrap("stat " + name_ + ": ", base::errClosed));
  return infoOf(h(handle_), name_);
}

base::Result<std::size_t> File::read(base::MutableBytes buf) {
  if (!isOpen()) return base::fail(base::wrap("read " + name_ + ": ", base::errClosed));
  if (buf.empty()) return 0;
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB. A larger buffer is simply
  // filled in part, and the caller reads again.
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(h(handle_), buf.data(), want, &got, nullptr)) {
    return base::fail(opError("read", name_, GetLastError()));
  }
  // For a file, a successful read of zero bytes means the end was reached; it is turned into
  // errEOF, as on POSIX.
  if (got == 0) return base::fail(base::errEOF);
  return static_cast<std::size_t>(got);
}

base::Status File::write(base::ByteView data) {
  if (!isOpen()) return base::fail(base::wrap("write " + name_ + ": ", base::errClosed));
  while (!data.empty()) {
    // The same cap splits large writes: 2.5 GiB go out as 1, 1 and 0.5 GiB when each call takes
    // all it is offered.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h(handle_), data.data(), want, &put, nullptr)) {
      return base::fail(opError("write", name_, GetLastError()));
    }
    data = data.subspan(put);
  }
  return {};
}

base::Status File::sync() {
  if (!isOpen()) return base::fail(base::wrap("sync " + name_ + ": ", base::errClosed));
  if (!FlushFileBuffers(h(handle_))) return base::fail(opError("sync", name_, GetLastError()));
  return {};
}

base::Status File::close() {
  if (!isOpen()) return {};
  // Marked closed before the call, so a failed close is reported once and is not tried again by
  // the destructor.
  HANDLE file = h(std::exchange(handle_, kClosed));
  if (!CloseHandle(file)) return base::fail(opError("close", name_, GetLastError()));
  return {};
}

base::Status replaceFile(const Path& from, const Path& to) {
  // Without the flag that allows copying, a move to another volume fails instead of turning into a
  // copy that could stop halfway.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return base::fail(
        base::win32Error("rename " + pathText(from) + " " + pathText(to), GetLastError()));
  }
  return {};
}

}  // namespace releases

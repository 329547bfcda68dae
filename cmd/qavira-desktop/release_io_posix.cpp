/*
 * Implements examining, opening, reading, writing and renaming files on POSIX descriptors. lstat
 * and fstat results both pass through toInfo, so the id seen for a path can be compared with the
 * id of the file opened later. A File owns one descriptor: moving hands it over, closing marks it
 * closed, and the operations on a closed File fail with errClosed, except close, which then
 * succeeds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cmd/qavira-desktop/release_io.hpp"

namespace releases {
namespace {

constexpr std::intptr_t kClosed = -1;

// FIFOs, sockets and devices match none of the tests and keep the default kind, Other.
FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::Link;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Inode numbers repeat across file systems, so the device number is part of the identity.
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

base::Error opError(std::string_view op, const std::string& name, int code) {
  return base::errnoError(std::string(op) + " " + name, code);
}

}  // namespace

base::Result<std::optional<FileInfo>> examine(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT also covers a missing parent folder. Other failures, such as a denied search
    // permission, stay errors, so "missing" is not confused with "could not look".
    if (errno == ENOENT) return std::optional<FileInfo>();
    return base::fail(opError("lstat", pathText(path), errno));
  }
  return std::optional<FileInfo>(toInfo(st));
}

base::Result<File> File::openRead(const Path& path) {
  // O_NOFOLLOW refuses a final link instead of opening it itself; for the callers that is the
  // same outcome, since a link is never the regular file they examined.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(opError("open", pathText(path), errno));
  return File(fd, pathText(path));
}

base::Result<File> File::createNew(const Path& path) {
  // O_EXCL makes the call fail if the name exists in any form, even as a dangling link, so no
  // existing file is opened or truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(opError("open", pathText(path), errno));
  return File(fd, pathText(path));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    // The source is left closed, so its destructor cannot close the descriptor that now belongs
    // here.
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
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return base::fail(opError("stat", name_, errno));
  }
  return toInfo(st);
}

base::Result<std::size_t> File::read(base::MutableBytes buf) {
  if (!isOpen()) return base::fail(base::wrap("read " + name_ + ": ", base::errClosed));
  // Answered before the system call, because a zero from read below is taken as the end of the
  // file.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::fail(base::errEOF);
    if (errno != EINTR) return base::fail(opError("read", name_, errno));
  }
}

base::Status File::write(base::ByteView data) {
  if (!isOpen()) return base::fail(base::wrap("write " + name_ + ": ", base::errClosed));
  while (!data.empty()) {
    // write may accept fewer bytes than offered: if 10 are given and 4 taken, the loop goes on
    // with the remaining 6. An interrupted call is repeated with the same data.
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(opError("write", name_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status File::sync() {
  if (!isOpen()) return base::fail(base::wrap("sync " + name_ + ": ", base::errClosed));
  if (::fsync(static_cast<int>(handle_)) != 0) return base::fail(opError("sync", name_, errno));
  return {};
}

base::Status File::close() {
  if (!isOpen()) return {};
  int fd = static_cast<int>(std::exchange(handle_, kClosed));
  // The descriptor is gone whatever close reports; EINTR must not lead to a second close.
  if (::close(fd) != 0 && errno != EINTR) return base::fail(opError("close", name_, errno));
  return {};
}

base::Status replaceFile(const Path& from, const Path& to) {
  // rename swaps the name in one step, but only within one file system; across two it fails and
  // nothing is copied.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::fail(base::errnoError("rename " + pathText(from) + " " + pathText(to), errno));
  }
  return {};
}

}  // namespace releases

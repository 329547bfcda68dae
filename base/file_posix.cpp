/*
 * Implements path and open-file operations on POSIX system calls, turning system failures into
 * errors that name the operation and the file. The openers hand a descriptor to a File, whose
 * methods work on that descriptor until close swaps handle_ for kClosed; from then on info, sync
 * and the I/O methods fail with errClosed. Interrupted reads and writes are retried here. The free
 * functions work on paths and need no open File.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "base/file.hpp"

namespace base {
namespace {

FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  // Sockets, pipes and devices match no branch and keep the kind a new FileInfo starts with.
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::Link;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Inode numbers repeat between devices, so it takes the pair to identify a file.
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

Error opError(std::string_view op, const std::string& name, int code) {
  return errnoError(std::string(op) + " " + name, code);
}

}  // namespace

// lstat reports a link as a link, even a dangling one. A missing path gives an empty optional;
// other failures are errors.
Result<std::optional<FileInfo>> examine(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileInfo>();
    return fail(opError("lstat", utf8Path(path), errno));
  }
  return std::optional<FileInfo>(toInfo(st));
}

// POSIX never stops others from writing, renaming or deleting an open file.
Result<File> File::openRead(const Path& path, Links links, Sharing) {
  // O_NOFOLLOW refuses a final link instead of opening it itself; for callers that examined a
  // regular file first that is the same outcome.
  int flags = O_RDONLY | O_CLOEXEC | (links == Links::DoNotFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(opError("open", utf8Path(path), errno));
  return File(fd, utf8Path(path));
}

// O_EXCL makes an existing name an error, a dangling link included. The mask drops set-id and
// sticky bits, and the umask applies after it: 04666 becomes 0666, then 0644 under umask 022.
Result<File> File::createNew(const Path& path, std::filesystem::perms mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode & std::filesystem::perms::all));
  if (fd < 0) return fail(opError("open", utf8Path(path), errno));
  return File(fd, utf8Path(path));
}

// Neither creates nor truncates: writing 3 bytes to a 10-byte file leaves the last 7 as they were.
Result<File> File::openWrite(const Path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(opError("open", utf8Path(path), errno));
  return File(fd, utf8Path(path));
}

Result<FileInfo> File::info() const {
  if (!isOpen()) return fail(wrap("stat " + name_, errClosed));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(opError("stat", name_, errno));
  return toInfo(st);
}

Result<std::size_t> File::read(MutableBytes buf) {
  if (!isOpen()) return fail(wrap("read " + name_, errClosed));
  // Zero is returned for an empty buffer alone; the end of the file is errEOF.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(errEOF);
    if (errno != EINTR) return fail(opError("read", name_, errno));
  }
}

// Fills the buffers in order and returns the total, which is short at the end of the file and 0,
// not errEOF, when nothing was left.
Result<std::size_t> File::readSpread(std::span<const MutableBytes> bufs) {
  if (!isOpen()) return fail(wrap("read " + name_, errClosed));
  std::vector<iovec> iov;
  iov.reserve(bufs.size());
  for (const auto& b : bufs) {
    if (!b.empty()) iov.push_back({b.data(), b.size()});
  }
  std::size_t total = 0;
  for (std::size_t next = 0; next < iov.size();) {
    // readv refuses more than IOV_MAX buffers in one call, so longer lists go in batches.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - next, IOV_MAX));
    ssize_t n = ::readv(static_cast<int>(handle_), iov.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(opError("read", name_, errno));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // Past the buffers filled; a partly filled one goes on where it stopped.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      // With buffers of 4 and 8 bytes and n = 6, the first takes 4 and next moves on; the second
      // takes 2 and keeps its last 6 bytes for the next readv.
      const std::size_t take = std::min(left, iov[next].iov_len);
      iov[next].iov_base = static_cast<std::uint8_t*>(iov[next].iov_base) + take;
      iov[next].iov_len -= take;
      left -= take;
      if (iov[next].iov_len == 0) ++next;
    }
  }
  return total;
}

Status File::write(ByteView data) {
  if (!isOpen()) return fail(wrap("write " + name_, errClosed));
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(opError("write", name_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (!isOpen()) return fail(wrap("sync " + name_, errClosed));
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(opError("sync", name_, errno));
  return {};
}

Status File::close() {
  if (!isOpen()) return {};
  // Given up before the call, so that closing again cannot hit a descriptor number already reused.
  int fd = static_cast<int>(std::exchange(handle_, kClosed));
  // The descriptor is gone whatever close reports; EINTR must not lead to a second close.
  if (::close(fd) != 0 && errno != EINTR) return fail(opError("close", name_, errno));
  return {};
}

Status replaceFile(const Path& from, const Path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errnoError("rename " + utf8Path(from) + " " + utf8Path(to), errno));
  }
  return {};
}

// The kernel checks for an existing target and renames in one step, so a file appearing meanwhile
// is not replaced.
Status renameNew(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(errnoError("rename " + utf8Path(from) + " " + utf8Path(to), errno));
  }
  return {};
}

// Parents come first: for a/b/c with a present, a/b is made and then a/b/c. The recursion ends at
// an existing folder, a name without a parent, or the root, which is its own parent.
Status createFolders(const Path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = createFolders(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  // Saved because is_directory below may change errno.
  int err = errno;
  // Made by someone else meanwhile.
  if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return fail(opError("mkdir", utf8Path(dir), err));
}

}  // namespace base

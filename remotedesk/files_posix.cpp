/*
 * Writes files through POSIX descriptors and creates folders and new files. createNewFile opens
 * the descriptor and hands it to an fdWriter, which owns it until Close or destruction; failed
 * system calls come back as errors built from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "remotedesk/files.hpp"

namespace remotedesk {

namespace {

base::Status writeAll(int fd, base::ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("write", errno));
    }
    // write may accept only part of the data; the loop goes on with the rest.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

class fdWriter final : public FileWriter {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  ~fdWriter() override { (void)Close(); }

  base::Status write(base::ByteView data) override {
    if (fd_ < 0) return base::fail(base::errClosed);
    return writeAll(fd_, data);
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close a descriptor number that has since
    // been reused.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::fail(base::errnoError("close", errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

base::Status makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first: "a/b/c" makes "a", then "a/b". The recursion ends at an existing folder,
  // an empty parent or the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeDirs(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(base::errnoError("mkdir " + dir.string(), errno));
  }
  return {};
}

base::Result<std::unique_ptr<FileWriter>> createNewFile(const std::filesystem::path& p) {
  // O_EXCL makes the open fail if the name exists, even as a symbolic link.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::errnoError("open " + p.string(), errno));
  return std::unique_ptr<FileWriter>(std::make_unique<fdWriter>(fd));
}

}  // namespace remotedesk

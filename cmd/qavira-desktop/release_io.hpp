// Files and copies for verified release downloads: examining a path without following links,
// open files whose identity can be compared with what was examined, new and temporary files,
// and copies that hash what they move and stop one byte past a limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/io.hpp"

namespace releases {

using Path = std::filesystem::path;

// A path as error texts show it (UTF-8).
std::string pathText(const Path& p);

// The identity of a file: equal ids name the same file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

enum class FileKind { Regular, Directory, Link, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  FileId id;
};

// Examines `path` itself, not what a final link points to; nothing when it does not exist.
base::Result<std::optional<FileInfo>> examine(const Path& path);

// An open file, closed when destroyed. Reads end with base::errEOF.
class File final : public base::Reader, public base::Writer {
 public:
  // Opens for reading without following a final link: Windows opens the link itself, POSIX
  // refuses it. While it is open on Windows, others may read the file but not write, rename or
  // delete it.
  static base::Result<File> openRead(const Path& path);
  // Creates a file that must not exist yet, for writing, readable by its owner only where the
  // system has such permissions.
  static base::Result<File> createNew(const Path& path);
  // Creates a new file in `dir` named `prefix` followed by random characters.
  static base::Result<std::pair<File, Path>> createTemp(const Path& dir, std::string_view prefix);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  base::Result<FileInfo> info() const;
  base::Result<std::size_t> read(base::MutableBytes buf) override;
  base::Status write(base::ByteView data) override;
  // Flushes the file's data to the disk.
  base::Status sync();
  // Idempotent; reports a failed close once.
  base::Status close();
  bool isOpen() const;

 private:
  File(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  std::intptr_t handle_;  // a descriptor or a HANDLE; kClosed when closed
  std::string name_;      // for error texts
};

// Renames `from` to `to`, replacing a file that `to` names.
base::Status replaceFile(const Path& from, const Path& to);

// Creates the folder and its parents when missing.
base::Status createFolders(const Path& dir);

// A writer that hashes and counts what passes through to an optional inner writer.
class HashWriter final : public base::Writer {
 public:
  explicit HashWriter(base::Writer* inner = nullptr) : inner_(inner) {}
  base::Status write(base::ByteView data) override;
  std::uint64_t count() const { return count_; }
  // Lower-case hexadecimal SHA-256 of everything written.
  std::string hexDigest();

 private:
  base::Writer* inner_;
  base::Sha256 hash_;
  std::uint64_t count_ = 0;
};

// Copies from `r` into `w` until the end of `r` or until `max` bytes were copied.
base::Status copyAtMost(base::Reader& r, base::Writer& w, std::uint64_t max);

// What a GET does with an accepted answer, in place of an open response body: the answer is
// checked when its head arrives, then its body is streamed; ending the request closes the body.
struct BodyHandler {
  // Runs before any body byte; an error ends the request and is returned.
  std::function<base::Status(const base::Response&)> onResponse;
  // Receives the body in order; without it the body is collected in Response::body.
  std::function<base::Status(base::ByteView)> onBody;
  // Reading stops once more than this many body bytes arrived (base::Response::bodyOverLimit).
  std::optional<std::size_t> limit;
};

}  // namespace releases

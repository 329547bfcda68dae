// File transfer from the viewer to the host: the three viewer messages and the host's answer,
// the host's receiving side with its limits, and the directory sink that saves received files
// under safe, unique names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/io.hpp"
#include "base/stop.hpp"

namespace remotedesk {

// Largest file either side accepts: 4 GiB (this size itself is accepted).
inline constexpr std::int64_t maxFileSize = std::int64_t{1} << 32;
// File bytes the viewer puts into one data message (at most 65,536 are allowed): with the
// message header and the file id, a message fills one 64 KiB write.
inline constexpr std::size_t fileChunk = 64 * 1024 - 5 - 4;
// Most files a host receives at once in one session.
inline constexpr std::size_t maxOpenFiles = 4;

// kindFileBegin: {"id","name","size"}.
struct fileBegin {
  std::uint32_t ID = 0;
  std::string Name;
  std::int64_t Size = 0;
};

// kindFileAck: {"id","name","ok","msg"}, "msg" left out when empty.
struct fileAck {
  std::uint32_t ID = 0;
  std::string Name;
  bool OK = false;
  std::string Msg;
};

std::string encodeFileBegin(const fileBegin& b);
// Any key order, unknown keys ignored, missing keys empty; a mistyped value or an id outside
// 32 bits fails.
base::Result<fileBegin> parseFileBegin(std::string_view payload);
std::string encodeFileAck(const fileAck& a);
base::Result<fileAck> parseFileAck(std::string_view payload);
// kindFileData: the id as 32 bits (fileIDLen bytes), then the bytes.
inline constexpr std::uint32_t fileIDLen = 4;
base::Bytes fileDataPayload(std::uint32_t id, base::ByteView chunk);
// kindFileEnd: exactly the id as 32 bits.
base::Bytes fileEndPayload(std::uint32_t id);

// Where one received file is written, in place; close finishes it.
using FileWriter = base::LendingWriter;

struct NewFile {
  std::unique_ptr<FileWriter> W;
  std::string Path;  // UTF-8
};

// Where the host puts received files. All calls come from the session's reader thread.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // A new destination for a file announced under `name` (untrusted: the sink makes it safe).
  virtual base::Result<NewFile> Create(std::string_view name, std::int64_t size) = 0;
  // The file at `path` from `peer` is finished: no error means saved completely; otherwise the
  // file has already been removed and the error says why.
  virtual void Done(std::string_view peer, std::string_view path,
                    const std::optional<base::Error>& err) = 0;
};

// Saves files in a folder under safe, unique names.
class DirSink final : public FileSink {
 public:
  std::string Dir;  // UTF-8
  std::function<void(std::string_view peer, std::string_view path,
                     const std::optional<base::Error>& err)>
      OnDone;

  // Creates Dir when missing (rwxr-xr-x where the system has permissions), then a new file
  // (rw-r--r--) at UniquePath(Dir, SafeFileName(name)), written on a thread of its own so that
  // the session's reader goes on reading while the disk works; never replaces an existing file.
  // The size is not used.
  base::Result<NewFile> Create(std::string_view name, std::int64_t size) override;
  void Done(std::string_view peer, std::string_view path,
            const std::optional<base::Error>& err) override;
};

// A name safe to create in a folder: no folder part, no characters Windows forbids or that
// disguise a name, never a device name (those get a "_" in front), at most 150 bytes with the
// extension kept before that "_", never empty.
std::string SafeFileName(std::string_view name);
// A path in dir that does not exist yet: name, then "stem (2).ext" up to "stem (9999).ext"; the
// last is returned unchecked.
std::string UniquePath(std::string_view dir, std::string_view name);

// UTF-8 texts as paths and back.
using base::pathOf;
using base::utf8Path;

// The host's side of file transfer in one session; runs on the session's reader thread.
class fileReceiver {
 public:
  using Answer = std::function<void(const fileAck&)>;
  // `answer` sends a kindFileAck; `stop` is the session's stop signal.
  fileReceiver(FileSink& sink, std::string peer, Answer answer, base::Stop stop);
  // Gives up every file still open.
  ~fileReceiver();
  fileReceiver(const fileReceiver&) = delete;
  fileReceiver& operator=(const fileReceiver&) = delete;

  // One message each. False when the session is being stopped: the open files were given up
  // and the reader ends.
  bool begin(base::ByteView payload);
  bool end(base::ByteView payload);
  // A kindFileData message whose `len` payload bytes the call reads from r, straight into the
  // file's writer. A failed read breaks the stream and is returned; the reader ends.
  base::Result<bool> data(base::Reader& r, std::uint32_t len);
  // Closes and removes every open file, reporting "the session ended before the file was
  // complete" to the sink; no answers are sent.
  void giveUpAll();

 private:
  struct incomingFile {
    std::unique_ptr<FileWriter> w;
    std::string path;
    std::string name;  // base name of path
    std::int64_t want = 0;
    std::int64_t got = 0;
  };
  using Files = std::map<std::uint32_t, incomingFile>;
  void abort(Files::iterator it, const std::string& why);

  FileSink& sink_;
  std::string peer_;
  Answer answer_;
  base::Stop stop_;
  Files open_;
};

}  // namespace remotedesk

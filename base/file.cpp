#include "base/file.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace base {
namespace {

// Another name of the same random form is possible only by chance or on purpose: callers try a
// few names.
constexpr int kTempTries = 100;

Result<Path> randomName(const Path& dir, std::string_view prefix) {
  auto random = randomBytes(8);
  if (!random) return fail(random.error());
  return dir / (std::string(prefix) + hexEncode(*random));
}

bool taken(const Path& p) {
  return examine(p).value_or(std::nullopt).has_value();
}

class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Status write(ByteView data) override {
    out_.append(asText(data));
    return {};
  }

 private:
  std::string& out_;
};

class BackgroundWriter final : public WriteCloser {
 public:
  explicit BackgroundWriter(std::unique_ptr<WriteCloser> w)
      : w_(std::move(w)), thread_([this] { loop(); }) {
    fill_.reserve(kPiece);
  }
  ~BackgroundWriter() override { (void)close(); }

  Status write(ByteView data) override {
    if (closed_) return fail(errClosed);
    while (!data.empty()) {
      if (fill_.size() == kPiece) {
        if (auto s = handOver(); !s) return s;
      }
      const std::size_t take = std::min(kPiece - fill_.size(), data.size());
      fill_.insert(fill_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
    return {};
  }

  Status close() override {
    if (closed_) return result_;
    closed_ = true;
    auto handed = handOver();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
    auto closed = w_->close();
    result_ = !handed ? handed : closed;
    return result_;
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;

  // Waits until the thread has written the previous piece, then gives it this one.
  Status handOver() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_; });
    if (err_) return fail(*err_);
    if (fill_.empty()) return {};
    std::swap(fill_, pending_);
    fill_.clear();
    ready_ = true;
    cv_.notify_all();
    return {};
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ready_ || quit_; });
      if (!ready_) return;
      lock.unlock();
      auto s = err_ ? Status() : w_->write(pending_);
      lock.lock();
      if (!s && !err_) err_ = s.error();
      ready_ = false;
      cv_.notify_all();
    }
  }

  std::unique_ptr<WriteCloser> w_;
  Bytes fill_;  // being filled by the caller
  bool closed_ = false;
  Status result_;

  std::mutex mu_;
  std::condition_variable cv_;
  Bytes pending_;  // being written by the thread while ready_
  bool ready_ = false;
  bool quit_ = false;
  std::optional<Error> err_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

Path pathOf(std::string_view utf8) {
  return Path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Path(const Path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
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

Result<std::pair<File, Path>> File::createTemp(const Path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    auto p = randomName(dir, prefix);
    if (!p) return fail(p.error());
    if (taken(*p)) continue;
    auto f = createNew(*p);
    if (f) return std::pair<File, Path>(std::move(*f), std::move(*p));
    if (taken(*p)) continue;  // lost a race for the name
    return fail(f.error());
  }
  return fail("create temporary file in " + utf8Path(dir) + ": no free name");
}

Result<Path> createTempFolder(const Path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    auto p = randomName(dir, prefix);
    if (!p) return fail(p.error());
    std::error_code ec;
    if (std::filesystem::create_directory(*p, ec)) return p;
    if (ec) return fail("mkdir " + utf8Path(*p) + ": " + ec.message());
  }
  return fail("create temporary folder in " + utf8Path(dir) + ": no free name");
}

Result<std::string> readFile(const Path& path, std::size_t max) {
  auto f = File::openRead(path);
  if (!f) return fail(f.error());
  std::string out;
  StringWriter w(out);
  if (auto s = copyAtMost(*f, w, max); !s) return fail(s.error());
  return out;
}

Status copyAtMost(Reader& r, Writer& w, std::uint64_t max) {
  std::array<std::uint8_t, 64 * 1024> buf;
  std::uint64_t copied = 0;
  while (copied < max) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max - copied));
    auto n = r.read(MutableBytes(buf.data(), want));
    if (!n) {
      if (n.error().is(errEOF)) return {};
      return fail(n.error());
    }
    if (auto s = w.write(ByteView(buf.data(), *n)); !s) return s;
    copied += *n;
  }
  return {};
}

std::unique_ptr<WriteCloser> writeInBackground(std::unique_ptr<WriteCloser> w) {
  return std::make_unique<BackgroundWriter>(std::move(w));
}

}  // namespace base

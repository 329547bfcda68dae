#include "testing/pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace qvtest {

using namespace base;
namespace {

const Error errBrokenPipe("write on a pipe whose other end is closed");

// Everything both ends share, under one lock. Side i reads buf[i] and writes buf[1 - i].
struct Shared {
  explicit Shared(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;  // any change: data, room, close, deadline
  std::deque<std::uint8_t> buf[2];
  bool closed[2] = {false, false};
  Deadline readDeadline[2], writeDeadline[2];
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), me_(side), peer_(1 - side) {}
  ~PipeEnd() override { close(); }

  Result<std::size_t> read(MutableBytes out) override {
    std::unique_lock lock(s_->mu);
    auto& in = s_->buf[me_];
    for (;;) {
      if (s_->closed[me_]) return fail(errClosed);
      if (passed(s_->readDeadline[me_])) return fail(errTimeout);
      if (out.empty()) return 0;
      if (!in.empty()) break;
      if (s_->closed[peer_]) return fail(errEOF);
      wait(lock, s_->readDeadline[me_]);
    }
    std::size_t n = std::min(out.size(), in.size());
    std::copy_n(in.begin(), n, out.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    s_->cv.notify_all();
    return n;
  }

  Status write(ByteView data) override {
    std::unique_lock lock(s_->mu);
    auto& out = s_->buf[peer_];
    for (;;) {
      if (s_->closed[me_]) return fail(errClosed);
      if (passed(s_->writeDeadline[me_])) return fail(errTimeout);
      if (s_->closed[peer_]) return fail(errBrokenPipe);
      if (data.empty()) return {};
      std::size_t room = s_->capacity - out.size();
      if (room > 0) {
        std::size_t n = std::min(room, data.size());
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        s_->cv.notify_all();
        continue;
      }
      wait(lock, s_->writeDeadline[me_]);
    }
  }

  void setReadDeadline(Deadline d) override { setDeadline(s_->readDeadline[me_], d); }
  void setWriteDeadline(Deadline d) override { setDeadline(s_->writeDeadline[me_], d); }

  void close() override {
    std::lock_guard lock(s_->mu);
    if (s_->closed[me_]) return;
    s_->closed[me_] = true;
    s_->buf[me_].clear();  // nobody will read what the peer sent us
    s_->cv.notify_all();
  }

  std::string localAddr() const override { return me_ == 0 ? "pipe:a" : "pipe:b"; }
  std::string remoteAddr() const override { return me_ == 0 ? "pipe:b" : "pipe:a"; }

 private:
  static bool passed(const Deadline& d) { return d && Clock::now() >= *d; }

  void wait(std::unique_lock<std::mutex>& lock, const Deadline& d) {
    if (d) {
      s_->cv.wait_until(lock, *d);
    } else {
      s_->cv.wait(lock);
    }
  }

  void setDeadline(Deadline& field, Deadline d) {
    std::lock_guard lock(s_->mu);
    field = d;
    s_->cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
  const int me_, peer_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> pipePair(std::size_t capacity) {
  auto shared = std::make_shared<Shared>(capacity);
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

}  // namespace qvtest

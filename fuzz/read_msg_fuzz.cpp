// Session stream: messages read one after the other until the stream fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "remotedesk/proto.hpp"

namespace {

// Hands out the input in pieces whose sizes come from the input itself, like a network does.
class Source : public base::Reader {
 public:
  Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  base::Result<std::size_t> read(base::MutableBytes buf) override {
    if (pos_ == size_) return base::fail(base::errEOF);
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{1} + data_[pos_] % 64});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Source src(data, size);
  base::BufReader r(src, 4096);
  std::size_t total = 0;
  for (;;) {
    auto m = remotedesk::readMsg(r);
    if (!m) break;
    total += 5 + m->payload.size();
    if (total > size) std::abort();  // more bytes than the stream held
  }
  return 0;
}

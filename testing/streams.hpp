// In-memory streams for the wire-format tests.
#pragma once

#include <algorithm>
#include <string>

#include "base/io.hpp"

namespace qvtest {

// Hands out its bytes at most `chunk` at a time, then EOF; counts what was handed out.
class ChunkReader : public base::Reader {
 public:
  explicit ChunkReader(std::string data, std::size_t chunk = 1 << 30)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Result<std::size_t> read(base::MutableBytes buf) override {
    if (pos_ == data_.size()) return base::fail(base::errEOF);
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class StringWriter : public base::Writer {
 public:
  base::Status write(base::ByteView data) override {
    if (broken) return base::fail("broken pipe");
    out.append(base::asText(data));
    return {};
  }
  std::string out;
  bool broken = false;
};

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

}  // namespace qvtest

/*
 * Moves bytes between callers and an underlying stream, with fixed buffers that cut down the
 * number of calls to it. The reader keeps its unread bytes between two indexes, hands those out
 * first and refills from the source when they run short. The writer collects small pieces and
 * passes them on when its buffer fills or on flush, so a caller must flush after the last write.
 * Both hold only references, so the source or destination must outlive them.
 */
#include "base/io.hpp"

#include <algorithm>
#include <cstring>

namespace base {

const Error errLineTooLong("line too long");

// An error other than errEOF discards the count, though bytes read before it are already in buf.
Result<std::size_t> readUpTo(Reader& r, MutableBytes buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      if (n.error().is(errEOF)) break;
      return fail(n.error());
    }
    got += *n;
  }
  return got;
}

Status readFull(Reader& r, MutableBytes buf) {
  auto n = readUpTo(r, buf);
  if (!n) return fail(n.error());
  if (*n == buf.size()) return {};
  return fail(*n == 0 ? errEOF : errUnexpectedEOF);
}

BufReader::BufReader(Reader& src, std::size_t size)
    : src_(src), buf_(std::max<std::size_t>(size, 16)) {}

// Needs free space once the unread bytes have moved to the front; callers refill only when the
// buffer is empty or holds less than a peek asks for.
Status BufReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = src_.read(MutableBytes(buf_).subspan(end_));
  if (!n) return fail(n.error());
  end_ += *n;
  return {};
}

Result<std::size_t> BufReader::read(MutableBytes out) {
  if (out.empty()) return 0;
  if (start_ == end_) {
    // Large reads bypass the buffer.
    if (out.size() >= buf_.size()) return src_.read(out);
    start_ = end_ = 0;
    if (auto s = fill(); !s) return fail(s.error());
  }
  std::size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<ByteView> BufReader::peek(std::size_t n) {
  if (n > buf_.size()) return fail("peek larger than the buffer");
  while (end_ - start_ < n) {
    if (auto s = fill(); !s) return fail(s.error());
  }
  // Taken after the loop because fill() may move the bytes; a later refill can overwrite this
  // view.
  return ByteView(buf_.data() + start_, n);
}

Result<std::uint8_t> BufReader::readByte() {
  if (start_ == end_) {
    if (auto s = fill(); !s) return fail(s.error());
  }
  return buf_[start_++];
}

Result<std::string> BufReader::readUntil(char delim, std::size_t max) {
  std::string line;
  for (;;) {
    auto* begin = buf_.data() + start_;
    auto* found = static_cast<std::uint8_t*>(std::memchr(begin, delim, end_ - start_));
    std::size_t take = found ? static_cast<std::size_t>(found - begin) + 1 : end_ - start_;
    // The limit counts the delimiter: with max 4, "abc\n" passes and "abcd\n" fails. The piece
    // that crosses it stays buffered, where skipUntil finds it.
    if (line.size() + take > max) return fail(errLineTooLong);
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (found) return line;
    start_ = end_ = 0;
    if (auto s = fill(); !s) return fail(s.error());
  }
}

Result<std::uint64_t> BufReader::skipUntil(char delim) {
  std::uint64_t skipped = 0;
  for (;;) {
    auto* begin = buf_.data() + start_;
    auto* found = static_cast<std::uint8_t*>(std::memchr(begin, delim, end_ - start_));
    std::size_t take = found ? static_cast<std::size_t>(found - begin) + 1 : end_ - start_;
    skipped += take;
    start_ += take;
    if (found) return skipped;
    start_ = end_ = 0;
    if (auto s = fill(); !s) return fail(s.error());
  }
}

BufWriter::BufWriter(Writer& dst, std::size_t size)
    : dst_(dst), buf_(std::max<std::size_t>(size, 16)) {}

Status BufWriter::write(ByteView data) {
  if (err_) return fail(*err_);
  while (!data.empty()) {
    // With bytes pending, a direct write would overtake them. With 10 of 16 bytes held, a write of
    // 30 first adds 6 and flushes, then sends the other 24 directly.
    if (n_ == 0 && data.size() >= buf_.size()) {
      // Nothing buffered and a large write: send it straight through.
      if (auto s = dst_.write(data); !s) {
        err_ = s.error();
        return s;
      }
      return {};
    }
    std::size_t take = std::min(data.size(), buf_.size() - n_);
    std::memcpy(buf_.data() + n_, data.data(), take);
    n_ += take;
    data = data.subspan(take);
    if (n_ == buf_.size()) {
      if (auto s = flush(); !s) return s;
    }
  }
  return {};
}

Status BufWriter::flush() {
  if (err_) return fail(*err_);
  if (n_ == 0) return {};
  if (auto s = dst_.write(ByteView(buf_.data(), n_)); !s) {
    // Kept for good, since how much the destination took is unknown and a retry could repeat
    // bytes.
    err_ = s.error();
    return s;
  }
  n_ = 0;
  return {};
}

}  // namespace base

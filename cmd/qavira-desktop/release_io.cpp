/*
 * Holds the parts of the file layer that make no direct system call: finding a free temporary
 * name, making folders, and copying through a hashing writer. createTemp builds on examine and
 * createNew, whose bodies differ per platform. copyAtMost pulls chunks from a Reader and pushes
 * them into a Writer; a HashWriter there passes bytes to its inner writer first, then hashes and
 * counts them.
 */
#include "cmd/qavira-desktop/release_io.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text.hpp"

namespace releases {

std::string pathText(const Path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

base::Result<std::pair<File, Path>> File::createTemp(const Path& dir, std::string_view prefix) {
  // Another file of the same name is possible only by chance or on purpose: try a few names.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = base::randomBytes(8);
    if (!random) return base::fail(random.error());
    Path p = dir / (std::string(prefix) + base::hexEncode(*random));
    // An examine that fails is treated like a free name; createNew then decides, and its exclusive
    // creation leaves an existing file untouched.
    if (examine(p).value_or(std::nullopt)) continue;
    auto f = createNew(p);
    if (f) return std::pair<File, Path>(std::move(*f), std::move(p));
    if (examine(p).value_or(std::nullopt)) continue;  // lost a race for the name
    return base::fail(f.error());
  }
  return base::fail("create temporary file in " + pathText(dir) + ": no free name");
}

base::Status createFolders(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("mkdir " + pathText(dir) + ": " + ec.message());
  return {};
}

base::Status HashWriter::write(base::ByteView data) {
  if (inner_) {
    if (auto s = inner_->write(data); !s) return s;
  }
  hash_.update(data);
  count_ += data.size();
  return {};
}

std::string HashWriter::hexDigest() {
  auto d = hash_.final();
  return base::hexEncode(base::ByteView(d));
}

base::Status copyAtMost(base::Reader& r, base::Writer& w, std::uint64_t max) {
  std::array<std::uint8_t, 64 * 1024> buf;
  std::uint64_t copied = 0;
  while (copied < max) {
    // With max 3 the first request is for 3 bytes, not 64 KiB, so nothing past the limit is taken
    // from r.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max - copied));
    auto n = r.read(base::MutableBytes(buf.data(), want));
    if (!n) {
      if (n.error().is(base::errEOF)) return {};
      return base::fail(n.error());
    }
    if (auto s = w.write(base::ByteView(buf.data(), *n)); !s) return s;
    copied += *n;
  }
  return {};
}

}  // namespace releases

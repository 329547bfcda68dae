#include "testing/png.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qvtest {
namespace {

TEST(Png, WritesAValidRgbFile) {
  remotedesk::Frame f = remotedesk::NewFrame(1, 1);
  f.Pix = {3, 2, 1, 99};  // blue, green, red, ignored
  const auto path = std::filesystem::temp_directory_path() / "qvtest_png_test.png";
  ASSERT_TRUE(writePNG(path, f));
  std::vector<std::uint8_t> got;
  {
    std::ifstream in(path, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(path);

  std::vector<std::uint8_t> want = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto add = [&](std::initializer_list<std::uint8_t> b) { want.insert(want.end(), b); };
  add({0, 0, 0, 13, 'I', 'H', 'D', 'R'});
  add({0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});  // 1 x 1, 8 bits, RGB
  add({0x90, 0x77, 0x53, 0xDE});                 // CRC of the header
  add({0, 0, 0, 15, 'I', 'D', 'A', 'T'});
  add({0x78, 0x01});              // zlib header
  add({1, 4, 0, 0xFB, 0xFF});     // the last stored block, 4 bytes
  add({0, 1, 2, 3});              // no filter, then red, green, blue
  add({0x00, 0x0E, 0x00, 0x07});  // Adler-32
  ASSERT_GE(got.size(), want.size() + 4 + 12);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + want.size()), want);
  const std::vector<std::uint8_t> iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(std::vector<std::uint8_t>(got.end() - 12, got.end()), iend);
}

}  // namespace
}  // namespace qvtest

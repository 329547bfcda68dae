/*
 * Checks the frame helpers and the rectangle codec against pictures whose pixels are computed, so
 * expected results can be worked out by hand. DirtyRects gets a picture and a changed copy;
 * EncodeRect's payload goes to ApplyRect, which writes it into a second frame. Rectangles are
 * half-open, X1 and Y1 lying one past the last pixel. Where stray writes matter, the destination
 * is filled with a marker byte first, and colours are compared with a tolerance because JPEG loses
 * detail.
 */
#include "remotedesk/frames.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

namespace remotedesk {
namespace {

// Steps by Stride rather than 4 * W, so it also works on padded rows. There is no bounds check: x
// and y must lie inside the picture.
std::uint8_t* px(Frame& f, int x, int y) {
  return f.Pix.data() + y * f.Stride + x * 4;
}
const std::uint8_t* px(const Frame& f, int x, int y) {
  return f.Pix.data() + y * f.Stride + x * 4;
}

// Smooth colours with a fourth byte that is not 255.
Frame picture(int w, int h) {
  Frame f = NewFrame(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px(f, x, y);
      // x stays below w, so the result never passes 255: with w = 300 the last column gives 299 *
      // 255 / 300 = 254.
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h));
      p[3] = 0x11;
    }
  }
  return f;
}

// Changes one pixel inside each given tile (column, row).
Frame withDirtyTiles(const Frame& base, std::initializer_list<std::pair<int, int>> tiles) {
  Frame f;
  f.CopyFrom(base);
  // The exclusive or guarantees a different byte, but naming a tile twice would restore it. A
  // partial tile needs at least 6 columns and 8 rows for this pixel to exist.
  for (auto [tx, ty] : tiles) px(f, tx * 64 + 5, ty * 64 + 7)[1] ^= 0x40;
  return f;
}

TEST(Frame, NewFrameAndCopyFrom) {
  Frame f = NewFrame(3, 2);
  EXPECT_EQ(f.Stride, 12);
  EXPECT_EQ(f.Pix, std::vector<std::uint8_t>(24, 0));
  // A negative side gives an empty picture; the size is not computed from the negative number.
  EXPECT_EQ(NewFrame(-4, 5).Pix.size(), 0u);

  // A source with padding after each row: only 4 * W bytes a row are copied.
  Frame src{2, 2, 12, {1, 2,  3,  4,  5,  6,  7,  8,  99, 99, 99, 99,  //
                       9, 10, 11, 12, 13, 14, 15, 16, 99, 99, 99, 99}};
  f.CopyFrom(src);
  EXPECT_EQ(f.W, 2);
  EXPECT_EQ(f.H, 2);
  EXPECT_EQ(f.Stride, 8);
  EXPECT_EQ(f.Pix,
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  // Both pictures are 2 x 2, so the second copy needs the same 16 bytes. The address would change
  // if CopyFrom allocated a new array each time.
  const std::uint8_t* before = f.Pix.data();
  Frame other = picture(2, 2);
  f.CopyFrom(other);
  EXPECT_EQ(f.Pix.data(), before) << "same size: the pixel array is reused";
  EXPECT_EQ(f.Pix, other.Pix);
}

TEST(Frame, AllocFrameReportsImpossibleSizes) {
  // The byte count would be about 1.8e19, more than a signed 64-bit number holds, so the size has
  // to be refused before it is used.
  auto f = allocFrame(INT_MAX, INT_MAX);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "picture too large: 2147483647 x 2147483647");
  ASSERT_TRUE(allocFrame(640, 480));
  EXPECT_EQ(allocFrame(640, 480)->Pix.size(), 640u * 480 * 4);
}

TEST(DirtyRects, WholePictureWhenThereIsNothingToCompare) {
  Frame cur = picture(1920, 1080);
  EXPECT_EQ(DirtyRects(nullptr, cur), (std::vector<Rect>{{0, 0, 1920, 1080}}));
  Frame smaller = picture(1920, 1079);
  EXPECT_EQ(DirtyRects(&smaller, cur), (std::vector<Rect>{{0, 0, 1920, 1080}}));
  // An empty list means that nothing changed, which callers must tell apart from the whole picture
  // returned above.
  EXPECT_TRUE(DirtyRects(&cur, cur).empty());
}

TEST(DirtyRects, FindsChangedTiles) {
  Frame big = picture(1920, 1080);
  Frame one = big;
  // Pixel (100, 70) lies in tile column 100 / 64 = 1 and row 70 / 64 = 1, hence the square from 64
  // to 128 both ways.
  px(one, 100, 70)[0] ^= 1;
  EXPECT_EQ(DirtyRects(&big, one), (std::vector<Rect>{{64, 64, 128, 128}}));

  Frame fourth = big;
  // picture() stores 0x11 here. The pixel is in tile column 29 and row 16, which start at 1856 and
  // 1024; the picture's edge cuts that tile to 64 x 56.
  px(fourth, 1919, 1079)[3] = 0x12;
  EXPECT_EQ(DirtyRects(&big, fourth), (std::vector<Rect>{{1856, 1024, 1920, 1080}}))
      << "the fourth byte is compared too; the last tiles are partial";

  Frame narrow = picture(1000, 200);
  Frame edge = narrow;
  px(edge, 999, 10)[2] ^= 0x80;
  EXPECT_EQ(DirtyRects(&narrow, edge), (std::vector<Rect>{{960, 0, 1000, 64}}));

  // Bytes past 4 * W in a padded row are not part of the picture.
  Frame padded{2, 1, 16, std::vector<std::uint8_t>(16, 0)};
  // Each row is 16 bytes long but W = 2 uses 8 of them, so byte 12 is padding.
  Frame padded2 = padded;
  padded2.Pix[12] = 1;
  EXPECT_TRUE(DirtyRects(&padded, padded2).empty());
}

TEST(DirtyRects, MergesRunsOfEqualWidthDownwards) {
  // This makes 10 x 10 full tiles. The largest case below dirties six of them, far from the limits
  // at which DirtyRects falls back to the whole picture.
  const Frame base = picture(640, 640);
  struct Case {
    const char* what;
    Frame cur;
    // The lists are compared element by element, so the order of the rectangles counts as well. A
    // run grows downwards only while the row below has a run with the same left and right ends;
    // otherwise it is finished and a new one starts.
    std::vector<Rect> want;
  } cases[] = {
      {"a 2 x 2 block", withDirtyTiles(base, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}), {{0, 0, 128, 128}}},
      {"a wider run below finishes the one above",
       withDirtyTiles(base, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}}),
       {{0, 0, 128, 64}, {0, 64, 192, 128}}},
      {"a clean tile between keeps two runs",
       withDirtyTiles(base, {{3, 2}, {5, 2}}),
       {{192, 128, 256, 192}, {320, 128, 384, 192}}},
      {"finished runs come before open ones",
       withDirtyTiles(base, {{4, 0}, {0, 0}, {4, 1}, {0, 1}, {4, 2}, {4, 3}}),
       {{0, 0, 64, 128}, {256, 0, 320, 256}}},
      {"a run that stops and starts again is two",
       withDirtyTiles(base, {{1, 0}, {1, 2}}),
       {{64, 0, 128, 64}, {64, 128, 128, 192}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DirtyRects(&base, c.cur), c.want) << c.what;
}

TEST(DirtyRects, TooManyOrTooLargeGivesTheWholePicture) {
  const Frame base = picture(1920, 1080);  // 30 x 17 tiles
  // Tiles on every other column of every other row touch no other dirty tile.
  auto isolated = [&](int n) {
    Frame f = base;
    // Fifteen tiles fit in a row at a spacing of 128 pixels. For i = 40 this gives column 10 and
    // row 2, that is pixel (1281, 257).
    for (int i = 0; i < n; ++i) px(f, (i % 15) * 128 + 1, (i / 15) * 128 + 1)[0] ^= 0xFF;
    return f;
  };
  // Forty rectangles are still returned one by one; the forty-first tips the result over to a
  // single full rectangle.
  EXPECT_EQ(DirtyRects(&base, isolated(40)).size(), 40u);
  EXPECT_EQ(DirtyRects(&base, isolated(41)), (std::vector<Rect>{{0, 0, 1920, 1080}}));

  // 640 x 640: seven whole tile rows are exactly 70 %, one tile more is above it.
  const Frame sq = picture(640, 640);
  Frame seventy = sq;
  for (int ty = 0; ty < 7; ++ty) {
    for (int tx = 0; tx < 10; ++tx) px(seventy, tx * 64, ty * 64)[0] ^= 1;
  }
  EXPECT_EQ(DirtyRects(&sq, seventy), (std::vector<Rect>{{0, 0, 640, 448}}));
  // Now 71 of 100 tiles are dirty. At exactly 70 the merged 640 x 448 rectangle was still
  // returned, so the limit itself is allowed.
  px(seventy, 0, 7 * 64)[0] ^= 1;
  EXPECT_EQ(DirtyRects(&sq, seventy), (std::vector<Rect>{{0, 0, 640, 640}}));
}

// The mean shows a general drift in colour, while the maximum catches a single badly wrong pixel
// that the mean would hide.
struct Diff {
  double mean = 0;
  int max = 0;
};

// Colour difference between two frames inside r.
Diff compare(const Frame& a, const Frame& b, Rect r) {
  Diff d;
  long sum = 0, n = 0;
  for (int y = r.Y0; y < r.Y1; ++y) {
    for (int x = r.X0; x < r.X1; ++x) {
      // The fourth byte is left out because the codec does not carry it: ApplyRect writes 255
      // there whatever the source held.
      for (int c = 0; c < 3; ++c) {
        int e = std::abs(px(a, x, y)[c] - px(b, x, y)[c]);
        sum += e;
        ++n;
        d.max = std::max(d.max, e);
      }
    }
  }
  // An empty rectangle counts no samples, and the test avoids dividing by zero.
  d.mean = n ? static_cast<double>(sum) / n : 0;
  return d;
}

TEST(Codec, EncodeThenApplyReproducesTheRectangle) {
  const Frame src = picture(300, 200);
  const Rect r{10, 20, 110, 91};
  auto payload = EncodeRect(src, r, 90);
  ASSERT_TRUE(payload) << payload.error().text();
  ASSERT_GT(payload->size(), 8u);
  // The header holds x, y, width and height as 16-bit numbers, high byte first: 110 - 10 = 100 and
  // 91 - 20 = 71. The odd height also exercises chroma halving.
  EXPECT_EQ(base::Bytes(payload->begin(), payload->begin() + 8),
            (base::Bytes{0, 10, 0, 20, 0, 100, 0, 71}));
  EXPECT_EQ((*payload)[8], 0xFF);
  EXPECT_EQ((*payload)[9], 0xD8) << "a JPEG follows the header";
  // Baseline (a start-of-frame 0 marker) with 4:2:0 chroma subsampling.
  bool baseline = false;
  for (std::size_t i = 8; i + 1 < payload->size(); ++i) {
    if ((*payload)[i] == 0xFF && (*payload)[i + 1] == 0xC0) baseline = true;
  }
  EXPECT_TRUE(baseline);
  tjhandle tj = tjInitDecompress();
  int jw = 0, jh = 0, subsamp = -1, colorspace = -1;
  EXPECT_EQ(tjDecompressHeader3(tj, payload->data() + 8, payload->size() - 8, &jw, &jh, &subsamp,
                                &colorspace),
            0);
  tjDestroy(tj);
  EXPECT_EQ(subsamp, TJSAMP_420);
  EXPECT_EQ(colorspace, TJCS_YCbCr);

  // The destination has padded rows full of a marker byte: nothing outside r may change.
  Frame dst{300, 200, 300 * 4 + 12, std::vector<std::uint8_t>((300 * 4 + 12) * 200, 0x5A)};
  auto got = ApplyRect(dst, *payload);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, r);
  Diff d = compare(src, dst, r);
  EXPECT_LT(d.mean, 2.0);
  EXPECT_LE(d.max, 24);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < dst.Stride; ++x) {
      // x counts bytes here, not pixels, so the column limits are multiplied by 4: bytes 40 to 439
      // of rows 20 to 90 are inside.
      bool inside = y >= r.Y0 && y < r.Y1 && x >= r.X0 * 4 && x < r.X1 * 4;
      std::uint8_t v = dst.Pix[y * dst.Stride + x];
      if (!inside) {
        ASSERT_EQ(v, 0x5A) << "written outside the rectangle at byte " << x << ", row " << y;
      } else if (x % 4 == 3) {
        ASSERT_EQ(v, 255) << "fourth byte at " << x / 4 << ", " << y;
      }
    }
  }
}

TEST(Codec, EncodeRectChecksTheRectangle) {
  const Frame src = picture(64, 64);
  // In turn: one column too wide, a negative corner, zero width, and corners in the wrong order.
  for (Rect r : {Rect{0, 0, 65, 64}, Rect{-1, 0, 10, 10}, Rect{5, 5, 5, 9}, Rect{9, 9, 3, 3}}) {
    auto p = EncodeRect(src, r, 70);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "rect outside the screen");
  }
  // The last pixel of the corner is the smallest valid rectangle, and its ends of 64 may equal the
  // picture's size.
  auto one = EncodeRect(src, {63, 63, 64, 64}, 70);
  ASSERT_TRUE(one);
  Frame dst = NewFrame(64, 64);
  EXPECT_EQ(ApplyRect(dst, *one), (Rect{63, 63, 64, 64}));
}

// A grey-scale JPEG of w x h, as other encoders may send.
base::Bytes greyJpeg(int w, int h, std::uint8_t level) {
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h, level);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the output itself, so the bytes are copied
  // out before tjFree releases them.
  EXPECT_EQ(tjCompress2(tj, grey.data(), w, w, h, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 95, 0), 0);
  base::Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

TEST(Codec, ApplyRectConvertsGreyPictures) {
  // Position (4, 2) and size 16 x 8, which must match the JPEG appended below.
  base::Bytes payload{0, 4, 0, 2, 0, 16, 0, 8};
  base::Bytes jpeg = greyJpeg(16, 8, 200);
  payload.insert(payload.end(), jpeg.begin(), jpeg.end());
  Frame f = NewFrame(32, 32);
  ASSERT_TRUE(ApplyRect(f, payload));
  const std::uint8_t* p = px(f, 4, 2);
  EXPECT_NEAR(p[0], 200, 2);
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_EQ(p[3], 255);
  // The pixel just left of the rectangle keeps the zero from NewFrame; inside, the fourth byte
  // became 255.
  EXPECT_EQ(px(f, 3, 2)[3], 0);
}

TEST(Codec, ApplyRectRejectsBadPayloads) {
  const Frame src = picture(64, 64);
  auto small = EncodeRect(src, {0, 0, 32, 32}, 70);
  ASSERT_TRUE(small);
  auto header = [&](int x, int y, int w, int h) {
    base::Bytes p = *small;
    // Splits each number into high and low byte, so 33 becomes 0, 33. The JPEG behind the header
    // stays the valid 32 x 32 one, leaving the header as the sole fault.
    p[0] = static_cast<std::uint8_t>(x >> 8), p[1] = static_cast<std::uint8_t>(x);
    p[2] = static_cast<std::uint8_t>(y >> 8), p[3] = static_cast<std::uint8_t>(y);
    p[4] = static_cast<std::uint8_t>(w >> 8), p[5] = static_cast<std::uint8_t>(w);
    p[6] = static_cast<std::uint8_t>(h >> 8), p[7] = static_cast<std::uint8_t>(h);
    return p;
  };
  base::Bytes truncated(small->begin(), small->begin() + small->size() / 2);
  // Damaged entropy-coded data: every seventh byte after the start-of-scan segment.
  base::Bytes corrupt = *small;
  std::size_t sos = 8;
  while (sos + 1 < corrupt.size() && !(corrupt[sos] == 0xFF && corrupt[sos + 1] == 0xDA)) ++sos;
  // Makes sure the marker was found and that enough data follows for the loop below to damage.
  ASSERT_LT(sos + 20, corrupt.size());
  // Sixteen bytes skip the 14-byte scan header of a three-component picture, and the last two
  // bytes, the end marker, are kept.
  for (std::size_t i = sos + 16; i < corrupt.size() - 2; i += 7) corrupt[i] = 0xFF;
  base::Bytes notJpeg{0, 0, 0, 0, 0, 32, 0, 32, 'h', 'e', 'l', 'l', 'o'};

  struct Case {
    const char* what;
    base::Bytes payload;
    const char* error;  // the exact text, or nullptr for the decoder's own
  } cases[] = {
      {"8 bytes", base::Bytes(8, 0), "short rect"},
      {"empty", {}, "short rect"},
      {"one pixel beyond the right edge", header(33, 0, 32, 32), "rect outside the screen"},
      {"one pixel beyond the bottom", header(0, 33, 32, 32), "rect outside the screen"},
      {"zero width", header(0, 0, 0, 32), "rect outside the screen"},
      {"zero height", header(0, 0, 32, 0), "rect outside the screen"},
      {"far outside", header(65535, 65535, 65535, 65535), "rect outside the screen"},
      {"64 x 64 announced, 32 x 32 sent", header(0, 0, 64, 64), "rect size mismatch"},
      {"32 x 31 announced, 32 x 32 sent", header(0, 0, 32, 31), "rect size mismatch"},
      {"truncated", truncated, nullptr},
      {"corrupt", corrupt, nullptr},
      {"not a JPEG", notJpeg, nullptr},
  };
  for (const Case& c : cases) {
    Frame dst{64, 64, 64 * 4, std::vector<std::uint8_t>(64 * 64 * 4, 0x5A)};
    dst.Pix.resize(64 * 64 * 4 + 64, 0x5A);  // slack after the last row must stay untouched
    auto got = ApplyRect(dst, c.payload);
    ASSERT_FALSE(got) << c.what;
    if (c.error) {
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    } else {
      EXPECT_EQ(got.error().text().rfind("jpeg: ", 0), 0u) << c.what << ": " << got.error().text();
    }
    // Starts at row 32, byte 8192: a decode that fails halfway may already have filled part of the
    // 32 x 32 rectangle above.
    for (std::size_t i = 64 * 32 * 4; i < dst.Pix.size(); ++i) {
      ASSERT_EQ(dst.Pix[i], 0x5A) << c.what << ": written outside the rectangle";
    }
    // A failed decode must leave nothing behind that spoils the next one, so a valid payload is
    // applied straight after each bad one.
    auto next = ApplyRect(dst, *small);
    EXPECT_TRUE(next) << "the rectangle after " << c.what << ": " << next.error().text();
  }
}

// Sessions start and end threads that encode and decode; an instance must stay sound however
// many threads used it and ended, while other threads reuse the memory they leave.
TEST(Codec, ThreadsThatEndLeaveTheCodecsSound) {
  const Frame src = picture(96, 64);
  const Rect r{0, 0, 96, 64};
  auto want = EncodeRect(src, r, 80);
  ASSERT_TRUE(want);
  std::atomic<bool> churning{true};
  // Allocates and fills blocks of many sizes, so that memory freed at a thread's end is soon
  // someone else's.
  std::thread churn([&] {
    std::vector<std::vector<std::uint8_t>> blocks(64);
    for (std::size_t i = 0; churning; ++i) blocks[i % 64].assign(8 + (i * 8) % 120, 0xEE);
  });
  std::atomic<int> failures{0};
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto payload = EncodeRect(src, r, 80);
        Frame dst = NewFrame(96, 64);
        // The order matters: the payload is read only once it is known to exist. Equal input must
        // give the very same bytes in whichever thread it is encoded.
        if (!payload || *payload != *want || !ApplyRect(dst, *payload)) ++failures;
      });
    }
    // Joining here ends eight threads before the next round starts eight new ones, 800 over the
    // whole test.
    for (auto& t : threads) t.join();
  }
  // The flag must drop before the join, or the churn loop would never end.
  churning = false;
  churn.join();
  EXPECT_EQ(failures, 0);
}

TEST(Fit, KeepsProportionsAndCentres) {
  struct Case {
    int sw, sh, dw, dh;
    // Left empty for sizes of zero or less. For 1920 x 1080 in 1280 x 800 the height becomes 1280
    // * 1080 / 1920 = 720, and the spare 80 rows are split 40 above and 40 below.
    Rect want;
  } cases[] = {
      {1920, 1080, 1280, 800, {0, 40, 1280, 760}},
      {1080, 1920, 800, 800, {175, 0, 625, 800}},
      {800, 600, 800, 600, {0, 0, 800, 600}},
      {100, 100, 1, 1, {0, 0, 1, 1}},
      {65535, 65535, 65535, 32767, {16384, 0, 49151, 32767}},
      {0, 1080, 1280, 800, {}},
      {1920, 0, 1280, 800, {}},
      {1920, 1080, 0, 800, {}},
      {1920, 1080, 1280, -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fit(c.sw, c.sh, c.dw, c.dh), c.want)
        << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
  }
}

}  // namespace
}  // namespace remotedesk

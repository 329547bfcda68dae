// Frame codec costs against their natural limits, measured in the same run: change detection
// against one memcmp of the whole picture, and the JPEG rectangle against bare TurboJPEG calls.
// Each benchmark is repeated and the fastest repetition of its thread's CPU time counts, so that
// other work on a shared machine disturbs the ratios as little as possible. The ratios are
// printed at the end.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "remotedesk/frames.hpp"

namespace {

using remotedesk::Frame;
using remotedesk::Rect;

// The texts printed by main spell out 1920x1080 and quality 70, and the shapes in desktop() have
// fixed coordinates, so a change here has to be carried there too.
constexpr int W = 1920, H = 1080;
constexpr int quality = 70;

// A picture like a desktop: a gradient wallpaper, windows with title bars and lines of small
// dark strokes standing for text, a photo-like area, a task bar with icons.
Frame desktop() {
  Frame f = remotedesk::NewFrame(W, H);
  // Writes one pixel in B, G, R, X byte order, the TJPF_BGRX layout that the bare calls name. It
  // checks no bounds, so the shapes below must stay inside the picture.
  auto put = [&](int x, int y, int r, int g, int b) {
    std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + x * 4;
    p[0] = static_cast<std::uint8_t>(b), p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(r), p[3] = 0;
  };
  auto fill = [&](int x0, int y0, int x1, int y1, int r, int g, int b) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) put(x, y, r, g, b);
    }
  };
  // A fixed seed gives the same picture in each run, which keeps timings and the encoded size
  // comparable. The upper 16 bits of the state are used, so values run from 0 to 65535.
  std::uint32_t seed = 12345;
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 16; };

  // The integer divisions keep the colours in a byte: red runs from 20 to 59, green from 60 to
  // 119, blue from 120 to 199.
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x)
      put(x, y, 20 + x * 40 / W, 60 + y * 60 / H, 120 + (x + y) * 80 / (W + H));
  }
  struct Win {
    int x0, y0, x1, y1;
  } wins[] = {{80, 60, 1100, 820}, {700, 200, 1780, 960}, {1300, 90, 1860, 520}};
  // Later windows cover earlier ones, and within a window the order matters too: the border is a
  // larger rectangle that the title bar and the body then cover except for one pixel.
  for (const Win& w : wins) {
    fill(w.x0 - 1, w.y0 - 1, w.x1 + 1, w.y1 + 1, 90, 90, 90);
    fill(w.x0, w.y0, w.x1, w.y0 + 32, 235, 238, 242);
    fill(w.x1 - 46, w.y0, w.x1, w.y0 + 32, 200, 60, 50);
    fill(w.x0, w.y0 + 32, w.x1, w.y1, 255, 255, 255);
    // For the first window the lines start at y = 110 and end at y = 790, since 790 + 12 is still
    // below 820 - 10.
    for (int line = w.y0 + 50; line + 12 < w.y1 - 10; line += 20) {
      // The random length leaves lines ragged on the right. In the first window, 1020 wide, it is
      // 0 to 979 pixels, so a line may also hold no glyph at all.
      int x = w.x0 + 16, end = w.x0 + 16 + static_cast<int>(rnd() % (w.x1 - w.x0 - 40));
      while (x + 8 < end) {
        // Glyphs are 4 to 8 pixels wide, so the test x + 8 < end leaves room for the widest.
        int glyph = 4 + static_cast<int>(rnd() % 5);
        for (int gy = 0; gy < 12; ++gy) {
          for (int gx = 0; gx < glyph; ++gx) {
            if (rnd() % 3 == 0) put(x + gx, line + gy, 30, 30, 35);
          }
        }
        x += glyph + 2 + (rnd() % 7 == 0 ? 6 : 0);
      }
    }
  }
  for (int y = 560; y < 940; ++y) {
    for (int x = 140; x < 640; ++x) {
      // v stays within -2 and 2, so red lies in 8 to 248 and blue, with its noise of 0 to 11, in
      // 10 to 181. No cast wraps.
      double v = std::sin(x * 0.031) * std::cos(y * 0.047) + std::sin((x + y) * 0.013);
      put(x, y, static_cast<int>(128 + 60 * v), static_cast<int>(110 + 50 * std::sin(x * 0.02)),
          static_cast<int>(90 + 40 * v) + static_cast<int>(rnd() % 12));
    }
  }
  fill(0, H - 48, W, H, 32, 34, 40);
  for (int i = 0; i < 12; ++i) {
    fill(12 + i * 56, H - 40, 12 + i * 56 + 32, H - 8, 60 + i * 15, 200 - i * 10, 90 + i * 12);
  }
  return f;
}

const Frame& picture() {
  // Built on the first call and shared afterwards, so the benchmarks work on the same pixels.
  static const Frame f = desktop();
  return f;
}

void BM_Memcmp(benchmark::State& state) {
  // Equal contents force memcmp to the end of the picture; a difference would let it stop early.
  Frame a = picture(), b = picture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.Pix.data(), b.Pix.data(), a.Pix.size()));
  }
}

void BM_DirtyRectsIdentical(benchmark::State& state) {
  Frame a = picture(), b = picture();
  for (auto _ : state) benchmark::DoNotOptimize(remotedesk::DirtyRects(&a, b));
}

void BM_DirtyRectsOneTile(benchmark::State& state) {
  Frame a = picture(), b = picture();
  // Flips the blue byte of the pixel at (960, 540). XOR with 0xFF changes any value, so the frames
  // are sure to differ.
  b.Pix[static_cast<std::size_t>(540) * b.Stride + 960 * 4] ^= 0xFF;
  for (auto _ : state) benchmark::DoNotOptimize(remotedesk::DirtyRects(&a, b));
}

void BM_TurboCompress(benchmark::State& state) {
  const Frame& f = picture();
  tjhandle tj = tjInitCompress();
  // TJFLAG_NOREALLOC needs a buffer of the worst-case size up front, which also keeps allocation
  // out of the timed loop.
  std::vector<unsigned char> out(tjBufSize(W, H, TJSAMP_420));
  for (auto _ : state) {
    // Set again on each pass because the call overwrites size with the compressed length.
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    if (tjCompress2(tj, f.Pix.data(), W, f.Stride, H, TJPF_BGRX, &buf, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations() * W * H);
}

void BM_EncodeRect(benchmark::State& state) {
  const Frame& f = picture();
  for (auto _ : state) {
    // One rectangle over the whole picture, so the same pixels are encoded as in the bare call.
    auto p = remotedesk::EncodeRect(f, {0, 0, W, H}, quality);
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->data());
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}

std::vector<std::uint8_t> encoded() {
  auto p = remotedesk::EncodeRect(picture(), {0, 0, W, H}, quality);
  return p ? *p : std::vector<std::uint8_t>();
}

void BM_TurboDecompress(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = encoded();
  Frame dst = remotedesk::NewFrame(W, H);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    // The JPEG data starts after the first 8 bytes of the payload, so the bare decoder skips them.
    if (tjDecompress2(tj, payload.data() + 8, payload.size() - 8, dst.Pix.data(), W, dst.Stride, H,
                      TJPF_BGRX, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    benchmark::DoNotOptimize(dst.Pix.data());
  }
  tjDestroy(tj);
  state.SetItemsProcessed(state.iterations() * W * H);
}

void BM_ApplyRect(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = encoded();
  Frame dst = remotedesk::NewFrame(W, H);
  for (auto _ : state) {
    auto r = remotedesk::ApplyRect(dst, payload);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(dst.Pix.data());
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}

// The vector must not be empty, as the result of min_element is dereferenced.
double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Shows the usual table and keeps the fastest repetition of each benchmark (CPU time, in
// microseconds).
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed benchmarks get no entry, and main then leaves out the lines that need them.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min" && !r.error_occurred) {
        // Dividing by the unit's multiplier gives seconds: 250 in microseconds becomes 0.00025,
        // and times 1e6 it is 250 again, whatever unit the benchmark reports in.
        best[r.run_name.function_name] =
            r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      }
    }
  }
  std::map<std::string, double> best;
};

}  // namespace

// The statistic's name "min" is what Reporter looks for; renaming it here alone would leave the
// ratios empty.
#define QV_BENCHMARK(fn)              \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMicrosecond) \
      ->Repetitions(5)                \
      ->DisplayAggregatesOnly()       \
      ->ComputeStatistics("min", minimum)

QV_BENCHMARK(BM_Memcmp);
QV_BENCHMARK(BM_DirtyRectsIdentical);
QV_BENCHMARK(BM_DirtyRectsOneTile);
QV_BENCHMARK(BM_TurboCompress);
QV_BENCHMARK(BM_EncodeRect);
QV_BENCHMARK(BM_TurboDecompress);
QV_BENCHMARK(BM_ApplyRect);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& t = reporter.best;
  auto ratio = [&](const char* what, const char* a, const char* b, const char* limit) {
    // A filter on the command line can leave either one out. Testing with count first matters,
    // since t[a] would insert a zero.
    if (t.count(a) && t.count(b)) {
      std::printf("ratio %s: %.3f (%s)\n", what, t[a] / t[b], limit);
    }
  };
  std::printf("\n");
  ratio("DirtyRects identical 1920x1080 / memcmp of the frame", "BM_DirtyRectsIdentical",
        "BM_Memcmp", "limit 1.5");
  ratio("DirtyRects one changed tile / memcmp of the frame", "BM_DirtyRectsOneTile", "BM_Memcmp",
        "about the same as identical");
  ratio("EncodeRect 1920x1080 q70 / bare tjCompress2", "BM_EncodeRect", "BM_TurboCompress",
        "limit 1.1");
  ratio("ApplyRect 1920x1080 / bare tjDecompress2", "BM_ApplyRect", "BM_TurboDecompress",
        "limit 1.1");
  const std::size_t jpegSize = encoded().size() - 8;
  // Bits a pixel are bytes times 8 over 2073600 pixels, so 518400 bytes would print as 2.000.
  std::printf(
      "encoded size of the 1920x1080 desktop at quality 70: %zu bytes (%.3f bits a pixel)\n",
      jpegSize, jpegSize * 8.0 / (W * H));
  const std::pair<const char*, const char*> speeds[] = {{"BM_EncodeRect", "encode"},
                                                        {"BM_ApplyRect", "decode"}};
  for (auto [name, label] : speeds) {
    if (t.count(name)) {
      // Pixels a microsecond equal megapixels a second: a frame in 10000 microseconds gives 207.4
      // and 10.00 ms.
      std::printf("%s: %.1f megapixels a second (%.2f ms a frame)\n", label, W * H / t[name],
                  t[name] / 1000);
    }
  }
  return 0;
}

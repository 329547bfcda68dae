// Screen capture under Wine against its natural limit, measured in the same run: the GDI
// capturer (whole desktop, pointer drawn in) against a bare BitBlt of the same area into a
// compatible bitmap and GetDIBits of its pixels. The two alternate in rounds, and the fastest
// round of each counts, so that other work on a shared machine disturbs the ratio as little as
// possible; the thread's CPU time is the steadier figure where the machine is busy. Run it on a
// 1920 x 1080 screen: ./qv bench windows.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "remotedesk/windows/capture_windows.hpp"
#include "testing/windows/desktop_windows.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int rounds = 9;
constexpr int perRound = 20;

// The mean time a call of f takes over one round: wall-clock time and the CPU time of the
// calling thread (which also does Wine's side of the screen copy).
struct cost {
  double wall = 1e9, cpu = 1e9;  // seconds
};

double threadSeconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto seconds = [](FILETIME t) {
    return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
}

cost timeRound(const std::function<void()>& f) {
  const auto start = clock_type::now();
  const double cpuStart = threadSeconds();
  for (int i = 0; i < perRound; ++i) f();
  return {std::chrono::duration<double>(clock_type::now() - start).count() / perRound,
          (threadSeconds() - cpuStart) / perRound};
}

// What a capture costs at the least: the screen copied into a bitmap, its pixels read out.
class bareCapture {
 public:
  bareCapture(int x, int y, int w, int h) : x_(x), y_(y), w_(w), h_(h), pix_(4u * w * h) {
    screen_ = GetDC(nullptr);
    mem_ = CreateCompatibleDC(screen_);
    bmp_ = CreateCompatibleBitmap(screen_, w, h);
    info_.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info_.bmiHeader.biWidth = w;
    info_.bmiHeader.biHeight = -h;
    info_.bmiHeader.biPlanes = 1;
    info_.bmiHeader.biBitCount = 32;
    info_.bmiHeader.biCompression = BI_RGB;
  }
  ~bareCapture() {
    DeleteObject(bmp_);
    DeleteDC(mem_);
    ReleaseDC(nullptr, screen_);
  }
  void grab() {
    HGDIOBJ old = SelectObject(mem_, bmp_);
    BitBlt(mem_, 0, 0, w_, h_, screen_, x_, y_, SRCCOPY);
    SelectObject(mem_, old);  // GetDIBits wants the bitmap selected into no context
    GetDIBits(mem_, bmp_, 0, static_cast<UINT>(h_), pix_.data(), &info_, DIB_RGB_COLORS);
  }

 private:
  int x_, y_, w_, h_;
  std::vector<std::uint8_t> pix_;
  HDC screen_, mem_;
  HBITMAP bmp_;
  BITMAPINFO info_{};
};

// A picture like a desktop, so that the screen is not one flat colour.
void paintDesktop(HDC dc, const RECT& c) {
  for (int y = 0; y < c.bottom; y += 40) {
    for (int x = 0; x < c.right; x += 64) {
      RECT r{x, y, x + 64, y + 40};
      HBRUSH b = CreateSolidBrush(RGB((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255));
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
  }
}

}  // namespace

int main() {
  const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  std::printf("screen %d x %d\n", w, h);
  if (w != 1920 || h != 1080) std::printf("note: the figures are meant for 1920 x 1080\n");

  HCURSOR cursor = qvtest::blackCursor(32, 32, 0, 0);
  qvtest::TestWindow win({vx, vy, vx + w, vy + h}, paintDesktop, cursor);
  SetCursorPos(vx + w / 2, vy + h / 2);
  SetCursor(cursor);
  qvtest::pumpUntil([&] {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    return GetCursorInfo(&ci) && ci.hCursor == cursor;
  });

  auto made = remotedesk::newGDICap();
  if (!made) {
    std::printf("capturer: %s\n", made.error().text().c_str());
    return 1;
  }
  remotedesk::Capturer& cap = **made;
  const remotedesk::Frame* f = nullptr;
  auto grab = [&] {
    auto g = cap.Grab();
    if (g) f = *g;
  };
  bareCapture bare(vx, vy, w, h);

  grab();
  bare.grab();
  bool pointer = false;
  qvtest::pumpUntil([&] {
    grab();
    return pointer = f != nullptr && qvtest::pixelAt(*f, w / 2 + 5, h / 2 + 5) == RGB(0, 0, 0);
  });
  std::printf("pointer drawn in: %s\n", pointer ? "yes" : "NO");

  cost bestCap, bestBare;
  std::printf("rounds of %d captures, ms a capture (wall, thread CPU):\n", perRound);
  for (int r = 0; r < rounds; ++r) {
    const cost c = timeRound(grab);
    const cost b = timeRound([&] { bare.grab(); });
    std::printf("  round %d: capturer %6.2f %6.2f   bare BitBlt+GetDIBits %6.2f %6.2f\n", r + 1,
                c.wall * 1e3, c.cpu * 1e3, b.wall * 1e3, b.cpu * 1e3);
    bestCap = {std::min(bestCap.wall, c.wall), std::min(bestCap.cpu, c.cpu)};
    bestBare = {std::min(bestBare.wall, b.wall), std::min(bestBare.cpu, b.cpu)};
  }
  std::printf("best: capturer %.2f ms wall, %.2f ms CPU; bare %.2f ms wall, %.2f ms CPU\n",
              bestCap.wall * 1e3, bestCap.cpu * 1e3, bestBare.wall * 1e3, bestBare.cpu * 1e3);
  std::printf("capture / bare BitBlt+GetDIBits: %.2f x wall, %.2f x CPU (limit 1.3)\n",
              bestCap.wall / bestBare.wall, bestCap.cpu / bestBare.cpu);
  cap.Close();
  DestroyCursor(cursor);
  return 0;
}

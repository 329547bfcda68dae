#include "testing/synthetic.hpp"

namespace qvtest {

SyntheticScreen::SyntheticScreen(int w, int h, bool moving, int monitors)
    : w_(w), h_(h), count_(monitors < 1 ? 1 : monitors), moving_(moving) {}

std::vector<Rect> SyntheticScreen::monitorRects() const {
  std::vector<Rect> out;
  for (int i = 0; i < count_; ++i) out.push_back({i * w_, 0, (i + 1) * w_, h_});
  return out;
}

Rect SyntheticScreen::region() const {
  if (monitor_ >= 1 && monitor_ <= count_) return monitorRects()[monitor_ - 1];
  return desktop();
}

base::Result<const Frame*> SyntheticScreen::Grab() {
  const Rect r = region();
  if (!moving_ && step_ > 0 && drawn_ == r) return &f_;
  auto f = f_.W == r.Dx() && f_.H == r.Dy() ? base::Result<Frame>(std::move(f_))
                                            : remotedesk::allocFrame(r.Dx(), r.Dy());
  if (!f) return base::fail(f.error());
  f_ = std::move(*f);
  // Soft gradients under a fine pattern that scrolls; each monitor has its own tint.
  const int shift = moving_ ? static_cast<int>(step_ * 7) : 0;
  for (int y = 0; y < f_.H; ++y) {
    std::uint8_t* p = f_.Pix.data() + static_cast<std::size_t>(y) * f_.Stride;
    const int dy = r.Y0 + y;
    for (int x = 0; x < f_.W; ++x, p += 4) {
      const int dx = r.X0 + x;
      const int u = dx + shift, v = dy + shift / 2;
      const int tint = (dx / w_) * 70;
      p[0] = static_cast<std::uint8_t>((u >> 3) + tint);
      p[1] = static_cast<std::uint8_t>(v >> 2);
      p[2] = static_cast<std::uint8_t>(((u ^ v) & 0x38) * 3 + tint);
      p[3] = 255;
    }
  }
  ++step_;
  drawn_ = r;
  return &f_;
}

remotedesk::Mapping SyntheticMonitors::Mapping() {
  const Rect r = region();
  return {r.X0, r.Y0, desktop().Dx(), desktop().Dy()};
}

void SyntheticMonitors::SetMonitor(int index) {
  monitor_ = index < 0 || index > static_cast<int>(monitorRects().size()) ? 0 : index;
}

}  // namespace qvtest

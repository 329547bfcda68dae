#include "remotedesk/monitors.hpp"

#include <algorithm>
#include <utility>

namespace remotedesk {

Rect normalised(Rect r) {
  if (r.X0 > r.X1) std::swap(r.X0, r.X1);
  if (r.Y0 > r.Y1) std::swap(r.Y0, r.Y1);
  return r;
}

std::vector<Rect> orderMonitors(std::vector<monFoundT> found, int ox, int oy) {
  for (monFoundT& m : found) m.r = normalised(m.r);
  std::stable_sort(found.begin(), found.end(), [](const monFoundT& a, const monFoundT& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.r.X0 != b.r.X0) return a.r.X0 < b.r.X0;
    return a.r.Y0 < b.r.Y0;
  });
  std::vector<Rect> out;
  out.reserve(found.size());
  for (const monFoundT& m : found) {
    out.push_back({m.r.X0 - ox, m.r.Y0 - oy, m.r.X1 - ox, m.r.Y1 - oy});
  }
  return out;
}

desktopArea virtualDesktop(const screenMetrics& m) {
  if (m.virtW < 1 || m.virtH < 1) return {0, 0, m.primaryW, m.primaryH};
  return {m.virtX, m.virtY, m.virtW, m.virtH};
}

Rect captureRegion(int w, int h, const std::vector<Rect>& mons, int mon) {
  const Rect all{0, 0, w, h};
  if (mon < 1 || mon > static_cast<int>(mons.size())) return all;
  const Rect& m = mons[static_cast<std::size_t>(mon - 1)];
  Rect r{std::max(m.X0, 0), std::max(m.Y0, 0), std::min(m.X1, w), std::min(m.Y1, h)};
  return r.Empty() ? all : r;
}

int monitorChoice(int index, std::size_t count) {
  return index < 0 || static_cast<std::size_t>(index) > count ? 0 : index;
}

}  // namespace remotedesk

// The GDI screen capturer: the whole virtual desktop or one monitor, with the pointer drawn in,
// in physical pixels.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/windows/win.hpp"
#include "remotedesk/host.hpp"
#include "remotedesk/monitors.hpp"

namespace remotedesk {

// The monitors in the order the viewer numbers them (primary first), relative to (ox, oy).
// Any thread.
std::vector<Rect> screens(int ox, int oy);

// The system metrics of the virtual desktop and the primary screen.
screenMetrics readScreenMetrics();

// Captures into a DIB section that is reused while the region's size stays the same. Confined
// to the thread that made it (device contexts belong to a thread).
class gdiCap final : public Capturer, public MultiMonitor {
 public:
  ~gdiCap() override;

  // The current region with the pointer drawn in. The frame belongs to the capturer and is
  // overwritten by the next Grab. When the screen cannot be copied (while the secure desktop
  // shows, say) it keeps the previous picture.
  base::Result<const Frame*> Grab() override;
  // Releases every GDI resource; the capturer is unusable afterwards. Idempotent.
  void Close() override;

  std::vector<Rect> Monitors() override;
  // Where the last Grab's region lies on the virtual desktop of that moment.
  remotedesk::Mapping Mapping() override;
  // Takes effect at the next Grab.
  void SetMonitor(int index) override;

 private:
  friend base::Result<std::unique_ptr<Capturer>> newGDICap();
  gdiCap() = default;

  bool resize(int width, int height);
  void drawCursor();

  base::WindowDC screenDC_;
  base::MemoryDC memDC_;
  base::GdiObject bmp_;
  HGDIOBJ old_ = nullptr;
  std::uint8_t* bits_ = nullptr;
  int vx_ = 0, vy_ = 0;  // the region's top-left corner in screen coordinates
  int w_ = 0, h_ = 0;    // size of the DIB section
  int virtW_ = 0, virtH_ = 0;
  Rect region_;
  std::vector<Rect> mons_;
  int mon_ = 0;
  Frame f_;
};

// A capturer for the calling thread, which it makes per-monitor DPI aware; "GetDC failed" when
// there is no screen to capture.
base::Result<std::unique_ptr<Capturer>> newGDICap();

}  // namespace remotedesk

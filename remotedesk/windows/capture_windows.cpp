#include "remotedesk/windows/capture_windows.hpp"

#include <cstring>

#include "remotedesk/windows/dpi_windows.hpp"

namespace remotedesk {

namespace {

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT r, LPARAM found) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const bool primary = GetMonitorInfoW(m, &info) && (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  reinterpret_cast<std::vector<monFoundT>*>(found)->push_back(
      {{r->left, r->top, r->right, r->bottom}, primary});
  return TRUE;
}

}  // namespace

std::vector<Rect> screens(int ox, int oy) {
  std::vector<monFoundT> found;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&found));
  return orderMonitors(std::move(found), ox, oy);
}

screenMetrics readScreenMetrics() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN),  GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
          GetSystemMetrics(SM_CXSCREEN),        GetSystemMetrics(SM_CYSCREEN)};
}

base::Result<std::unique_ptr<Capturer>> newGDICap() {
  setThreadDPIAware();
  std::unique_ptr<gdiCap> c(new gdiCap());
  c->screenDC = base::WindowDC::of(nullptr);
  if (!c->screenDC) return base::fail("GetDC failed");
  c->memDC.reset(CreateCompatibleDC(c->screenDC.get()));
  if (!c->memDC) return base::fail("CreateCompatibleDC failed");
  return c;
}

gdiCap::~gdiCap() {
  Close();
}

void gdiCap::Close() {
  if (bmp) SelectObject(memDC.get(), old);
  bmp.reset();
  old = nullptr;
  bits = nullptr;
  w = h = 0;
  memDC.reset();
  screenDC.reset();
}

std::vector<Rect> gdiCap::Monitors() {
  mons = screens(GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN));
  return mons;
}

remotedesk::Mapping gdiCap::Mapping() {
  return {region.X0, region.Y0, virtW, virtH};
}

void gdiCap::SetMonitor(int index) {
  mon = monitorChoice(index, Monitors().size());
}

bool gdiCap::resize(int width, int height) {
  if (bmp) SelectObject(memDC.get(), old);
  bmp.reset();
  bits = nullptr;
  w = h = 0;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* mem = nullptr;
  bmp.reset(CreateDIBSection(screenDC.get(), &info, DIB_RGB_COLORS, &mem, nullptr, 0));
  if (!bmp || mem == nullptr) {
    bmp.reset();
    return false;
  }
  old = SelectObject(memDC.get(), bmp.get());
  bits = static_cast<std::uint8_t*>(mem);
  w = width;
  h = height;
  f = NewFrame(w, h);
  return true;
}

base::Result<const Frame*> gdiCap::Grab() {
  const desktopArea d = virtualDesktop(readScreenMetrics());
  if (d.W != virtW || d.H != virtH) {
    virtW = d.W;
    virtH = d.H;
    Monitors();
  }
  region = captureRegion(d.W, d.H, mons, mon);
  if (region.Dx() != w || region.Dy() != h || !bmp) {
    if (!resize(region.Dx(), region.Dy())) return base::fail("CreateDIBSection failed");
  }
  vx = region.X0 + d.X;
  vy = region.Y0 + d.Y;
  if (BitBlt(memDC.get(), 0, 0, w, h, screenDC.get(), vx, vy, SRCCOPY)) {
    drawCursor();
    GdiFlush();
    // Frames own their pixels: one copy from the section into the frame handed out.
    std::memcpy(f.Pix.data(), bits, f.Pix.size());
  }
  return &f;
}

void gdiCap::drawCursor() {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci) || (ci.flags & CURSOR_SHOWING) == 0 || ci.hCursor == nullptr) return;
  int hotX = 0, hotY = 0;
  ICONINFO ii{};
  if (GetIconInfo(ci.hCursor, &ii)) {
    hotX = static_cast<int>(ii.xHotspot);
    hotY = static_cast<int>(ii.yHotspot);
    if (ii.hbmMask != nullptr) DeleteObject(ii.hbmMask);
    if (ii.hbmColor != nullptr) DeleteObject(ii.hbmColor);
  }
  DrawIconEx(memDC.get(), ci.ptScreenPos.x - vx - hotX, ci.ptScreenPos.y - vy - hotY, ci.hCursor, 0,
             0, 0, nullptr, DI_NORMAL);
}

}  // namespace remotedesk

// Screen pictures: change detection in 64-pixel tiles, JPEG rectangles for the wire, and fitting
// a picture into a window.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace remotedesk {

// Corners (X0, Y0) inclusive and (X1, Y1) exclusive, in pixels.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;

  int Dx() const { return X1 - X0; }
  int Dy() const { return Y1 - Y0; }
  bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One picture: rows top to bottom, 4 bytes a pixel (blue, green, red, a fourth byte).
struct Frame {
  int W = 0;
  int H = 0;
  int Stride = 0;  // bytes from one row to the next, at least 4 * W
  std::vector<std::uint8_t> Pix;

  // Becomes an exact copy of src, reusing the pixel array when the size is unchanged.
  void CopyFrom(const Frame& src);
};

// A zeroed frame of w x h with Stride 4 * w (negative sizes count as 0). Throws std::bad_alloc
// or std::length_error when it cannot be allocated: use allocFrame for sizes that come from
// another computer.
Frame NewFrame(int w, int h);
// NewFrame as a result: "picture too large" instead of an exception when it cannot be allocated.
base::Result<Frame> allocFrame(int w, int h);

// Rectangles that cover every pixel of cur that differs from prev (absent: all of cur).
std::vector<Rect> DirtyRects(const Frame* prev, const Frame& cur);

// Payload of a screen rectangle: x, y, w, h as 16-bit big-endian numbers, then a baseline JPEG
// (4:2:0) of r at the given quality (1 to 100).
base::Result<base::Bytes> EncodeRect(const Frame& f, Rect r, int quality);

// Decodes a screen rectangle payload into f and returns where it was written. The rectangle
// must lie inside f and the JPEG must be exactly its size; nothing outside it is ever written.
base::Result<Rect> ApplyRect(Frame& f, base::ByteView payload);

// Where a sw x sh picture is shown inside a dw x dh area, keeping its proportions and centred.
Rect Fit(int sw, int sh, int dw, int dh);

}  // namespace remotedesk

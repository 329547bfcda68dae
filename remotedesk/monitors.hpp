// The monitors of a desktop and the region of it that a screen capture shows.
#pragma once

#include <cstddef>
#include <vector>

#include "remotedesk/frames.hpp"

namespace remotedesk {

// A monitor as the system reports it, in desktop coordinates.
struct monFoundT {
  Rect r;
  bool primary = false;
};

// r with its corners swapped where needed, so that X0 <= X1 and Y0 <= Y1.
Rect normalised(Rect r);

// The monitors in the order the viewer numbers them from 1: the primary first, the others by
// left edge, then top edge (stable for equals); moved by (-ox, -oy) so that they are relative to
// the virtual desktop's top-left corner (ox, oy).
std::vector<Rect> orderMonitors(std::vector<monFoundT> found, int ox, int oy);

// The system metrics a capture reads.
struct screenMetrics {
  int virtX = 0, virtY = 0, virtW = 0, virtH = 0;  // the virtual desktop
  int primaryW = 0, primaryH = 0;                  // the primary screen
};

// The virtual desktop: its top-left corner in screen coordinates and its size.
struct desktopArea {
  int X = 0, Y = 0, W = 0, H = 0;
};

// The virtual desktop, or the primary screen from (0, 0) when the virtual one has no area.
desktopArea virtualDesktop(const screenMetrics& m);

// The region of a w x h desktop that a capture shows: the whole desktop, or the mon-th monitor
// of mons (from 1) where it overlaps the desktop. Relative to the desktop's top-left corner.
Rect captureRegion(int w, int h, const std::vector<Rect>& mons, int mon);

// The monitor a choice selects among count monitors: 0 (all) for an index out of range.
int monitorChoice(int index, std::size_t count);

}  // namespace remotedesk

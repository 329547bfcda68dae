/*
 * Turns one viewer event into one INPUT record for SendInput. injectionFor picks the values, and
 * the assertions below tie its constants to those of Windows, so type and flags are copied without
 * translation.
 */
#include "remotedesk/windows/inject_windows.hpp"

#include <windows.h>

#include "remotedesk/injection.hpp"

namespace remotedesk {

// Holds in 64-bit builds only; a 32-bit build stops here.
static_assert(sizeof(INPUT) == 40, "the 64-bit INPUT record");
static_assert(inMouseT == INPUT_MOUSE && inKeyT == INPUT_KEYBOARD);
static_assert(mouseMove == MOUSEEVENTF_MOVE && mouseAbsolute == MOUSEEVENTF_ABSOLUTE &&
              mouseVirtualDesk == MOUSEEVENTF_VIRTUALDESK);
static_assert(mouseLeftDown == MOUSEEVENTF_LEFTDOWN && mouseRightUp == MOUSEEVENTF_RIGHTUP &&
              mouseMiddleDown == MOUSEEVENTF_MIDDLEDOWN && mouseXUp == MOUSEEVENTF_XUP);
static_assert(mouseWheel == MOUSEEVENTF_WHEEL && mouseHWheel == MOUSEEVENTF_HWHEEL);
static_assert(keyExtended == KEYEVENTF_EXTENDEDKEY && keyUp == KEYEVENTF_KEYUP);

base::Status winInjector::Inject(const Input& ev, int w, int h, const Mapping& m) {
  std::lock_guard lock(mu_);
  auto rec = injectionFor(ev, w, h, m);
  if (!rec) return {};
  // Zeroed, so the time field stays 0 and the system supplies the time stamp.
  INPUT in{};
  in.type = rec->Type;
  if (rec->Type == inKeyT) {
    in.ki.wVk = rec->Ki.VK;
    in.ki.wScan = rec->Ki.Scan;
    in.ki.dwFlags = rec->Ki.Flags;
  } else {
    in.mi.dx = rec->Mi.Dx;
    in.mi.dy = rec->Mi.Dy;
    in.mi.mouseData = rec->Mi.MouseData;
    in.mi.dwFlags = rec->Mi.Flags;
  }
  SendInput(1, &in, sizeof in);
  return {};
}

}  // namespace remotedesk

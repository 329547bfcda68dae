#include "remotedesk/injection.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace remotedesk {

namespace {

// p scaled to the absolute range: p * 65535 / (size - 1), truncated. A position far beyond the
// desktop (possible only from a faulty viewer) saturates instead of wrapping around.
std::int32_t absolute(int p, int size) {
  const std::int64_t v = static_cast<std::int64_t>(p) * 65535 / (size - 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

struct buttonFlags {
  std::uint32_t down, up, data;
};
constexpr buttonFlags buttons[] = {
    {mouseLeftDown, mouseLeftUp, 0},     {mouseRightDown, mouseRightUp, 0},
    {mouseMiddleDown, mouseMiddleUp, 0}, {mouseXDown, mouseXUp, 1},  // first extra button
    {mouseXDown, mouseXUp, 2},                                       // second extra button
};

}  // namespace

std::optional<inputRecord> injectionFor(const Input& ev, int w, int h, const Mapping& m) {
  inputRecord rec;
  switch (ev.Kind) {
    case inputMove: {
      auto p = pointerTarget(ev, w, h, m);
      if (!p) return std::nullopt;
      rec.Mi = {absolute(p->X, p->W), absolute(p->Y, p->H), 0,
                mouseMove | mouseVirtualDesk | mouseAbsolute};
      return rec;
    }
    case inputButton: {
      if (ev.Button < 0 || ev.Button > maxButton) return std::nullopt;
      const buttonFlags& b = buttons[ev.Button];
      rec.Mi = {0, 0, b.data, ev.Down ? b.down : b.up};
      return rec;
    }
    case inputWheel:
      rec.Mi = {0, 0, static_cast<std::uint32_t>(ev.Delta), ev.Horiz ? mouseHWheel : mouseWheel};
      return rec;
    case inputKey:
      rec.Type = inKeyT;
      rec.Ki = {ev.VK, ev.Scan, (ev.Down ? 0 : keyUp) | (ev.Extended ? keyExtended : 0)};
      return rec;
    default:
      return std::nullopt;
  }
}

}  // namespace remotedesk

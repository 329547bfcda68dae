// The synthetic input records that carry out one input event on a Windows desktop, as plain data:
// the Windows injector only hands them to the system.
#pragma once

#include <cstdint>
#include <optional>

#include "remotedesk/input.hpp"

namespace remotedesk {

// Record types.
inline constexpr std::uint32_t inMouseT = 0;
inline constexpr std::uint32_t inKeyT = 1;

// Mouse flags.
inline constexpr std::uint32_t mouseMove = 0x0001;
inline constexpr std::uint32_t mouseLeftDown = 0x0002;
inline constexpr std::uint32_t mouseLeftUp = 0x0004;
inline constexpr std::uint32_t mouseRightDown = 0x0008;
inline constexpr std::uint32_t mouseRightUp = 0x0010;
inline constexpr std::uint32_t mouseMiddleDown = 0x0020;
inline constexpr std::uint32_t mouseMiddleUp = 0x0040;
inline constexpr std::uint32_t mouseXDown = 0x0080;
inline constexpr std::uint32_t mouseXUp = 0x0100;
inline constexpr std::uint32_t mouseWheel = 0x0800;
inline constexpr std::uint32_t mouseHWheel = 0x1000;
inline constexpr std::uint32_t mouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t mouseAbsolute = 0x8000;

// Keyboard flags.
inline constexpr std::uint32_t keyExtended = 0x0001;
inline constexpr std::uint32_t keyUp = 0x0002;

struct mouseInput {
  std::int32_t Dx = 0, Dy = 0;
  std::uint32_t MouseData = 0;
  std::uint32_t Flags = 0;
};

struct keyInput {
  std::uint16_t VK = 0, Scan = 0;
  std::uint32_t Flags = 0;
};

// One synthetic input: Mi when Type is inMouseT, Ki when it is inKeyT.
struct inputRecord {
  std::uint32_t Type = inMouseT;
  mouseInput Mi;
  keyInput Ki;
};

// The record that carries out ev, given the picture size (w, h) and where the picture lies (m);
// nothing for an event that cannot be carried out. A move is absolute on the virtual desktop,
// scaled to 0..65535 over its width and height.
std::optional<inputRecord> injectionFor(const Input& ev, int w, int h, const Mapping& m);

}  // namespace remotedesk

// Clipboard text as the Windows clipboard holds it: UTF-16 units in a memory block, ended by a
// NUL unit. Inside the program text is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace remotedesk {

// The most units read from one clipboard block (1 Mi).
inline constexpr std::size_t maxClipUnits = std::size_t{1} << 20;

// The text of a clipboard block of `size` bytes: its units up to the first NUL unit, at most
// maxClipUnits of them (an odd last byte is not a unit).
std::string clipBlockText(const void* block, std::size_t size);

// The units to write for text: those before its first NUL character. The block written holds
// them and a terminating NUL unit.
std::u16string clipBlockUnits(std::string_view text);

}  // namespace remotedesk

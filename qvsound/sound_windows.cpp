#include <windows.h>

#include "base/windows/win.hpp"
#include "qvsound/sound.hpp"

namespace qvsound {

namespace {
constexpr DWORD sndAsync = 0x0001, sndNoDefault = 0x0002, sndMemory = 0x0004, sndLoop = 0x0008;
}  // namespace

// PlaySoundW of winmm, looked up at run time: a system without it stays silent.
Backend systemBackend() {
  using playSoundFn = BOOL(WINAPI*)(LPCWSTR, HMODULE, DWORD);
  auto playSound = base::systemFunction<playSoundFn>(L"winmm.dll", "PlaySoundW");
  if (playSound == nullptr) return {};
  return {
      [playSound](base::ByteView wav, bool loop) {
        if (wav.empty()) return;
        DWORD flags = sndMemory | sndAsync | sndNoDefault | (loop ? sndLoop : 0);
        playSound(reinterpret_cast<LPCWSTR>(wav.data()), nullptr, flags);
      },
      [playSound] { playSound(nullptr, nullptr, 0); },
  };
}

}  // namespace qvsound

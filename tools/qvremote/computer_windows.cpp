#include <windows.h>

#include <array>

#include "net_options.hpp"

namespace qvremote {

std::string computerName() {
  std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
  DWORD n = static_cast<DWORD>(name.size());
  if (!GetComputerNameW(name.data(), &n) || n == 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(n), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(n), out.data(), size, nullptr,
                        nullptr);
  }
  return out;
}

}  // namespace qvremote

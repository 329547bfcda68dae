#include <windows.h>

#include <array>

#include "base/windows/win.hpp"
#include "net_options.hpp"

namespace qvremote {

std::string computerName() {
  std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
  DWORD n = static_cast<DWORD>(name.size());
  if (!GetComputerNameW(name.data(), &n) || n == 0) return {};
  return base::narrow(std::wstring_view(name.data(), n));
}

}  // namespace qvremote

#include "base/windows/win.hpp"

#include "base/text.hpp"

namespace base {

std::wstring wide(std::string_view s) {
  std::u16string u = toUTF16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view s) {
  return fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

FARPROC systemFunction(const wchar_t* library, const char* name) {
  HMODULE m = GetModuleHandleW(library);
  if (m == nullptr) m = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m == nullptr ? nullptr : GetProcAddress(m, name);
}

}  // namespace base

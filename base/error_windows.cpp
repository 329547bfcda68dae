/*
 * Turns Windows error codes into one-line texts and Error values, preferring the system's English
 * message, then its default language, then the bare number.
 */
#include <windows.h>

#include "base/error.hpp"
#include "base/windows/win.hpp"

namespace base {

std::string win32Text(unsigned long code) {
  wchar_t* msg = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a new buffer's address in msg, hence the
  // cast; LocalFree must release it. Inserts are ignored because no arguments are supplied for
  // them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&msg),
      0, nullptr);
  if (n == 0 || msg == nullptr) {
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  }
  std::string out;
  if (n != 0 && msg != nullptr) {
    out = narrow(std::wstring_view(msg, n));
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied", which fits inside a longer text.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (msg != nullptr) LocalFree(msg);
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

Error win32Error(std::string_view op, unsigned long code) {
  return Error(std::string(op) + ": " + win32Text(code));
}

}  // namespace base

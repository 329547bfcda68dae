#include "base/error.hpp"

#include <cstring>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#endif

namespace base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(std::move(cause)), {}})) {}

bool Error::is(const Error& target) const {
  if (node_ == target.node_) return true;
  if (node_->cause && node_->cause->is(target)) return true;
  return node_->joined && node_->joined->is(target);
}

Error join(const Error& a, const Error& b) {
  Error e(a.text() + "\n" + b.text(), a);
  auto node = std::make_shared<Error::Node>(*e.node_);
  node->joined = std::make_shared<const Error>(b);
  e.node_ = std::move(node);
  return e;
}

Error wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.text(), cause);
}

std::string errnoText(int code) {
  char buf[256];
#ifdef _WIN32
  if (strerror_s(buf, sizeof buf, code) != 0) return "error " + std::to_string(code);
  return buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r;
  } else {
    return r == 0 ? std::string(buf) : "error " + std::to_string(code);
  }
#endif
}

Error errnoError(std::string_view op, int code) {
  return Error(std::string(op) + ": " + errnoText(code));
}

#ifdef _WIN32
std::string win32Text(unsigned long code) {
  wchar_t* msg = nullptr;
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
    int len =
        WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), out.data(), len, nullptr, nullptr);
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
#endif

const Error errTimeout("i/o timeout");
const Error errEOF("EOF");
const Error errClosed("use of closed connection");
// Here, after errEOF: globals of one file are made in order, of different files in any order.
const Error errUnexpectedEOF("unexpected EOF", errEOF);

bool isTimeout(const Error& e) {
  return e.is(errTimeout);
}

}  // namespace base

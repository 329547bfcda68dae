// What reaches the desktop sign-in from outside: the requests of the loopback callback (from any
// program on the computer) and the addresses of the web view's pages. Checks that a callback is
// accepted only whole, and that the page rules agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "messenger/app_location.hpp"
#include "messenger/desk_pages.hpp"
#include "messenger/desktop_signin.hpp"

namespace {

const std::string kState(64, '7');
const std::string kHost = "127.0.0.1:50123";

// The request's method, target, Host and one more header, separated by zero bytes.
base::ServerRequest request(std::string_view text) {
  std::string_view parts[5];
  for (auto& p : parts) {
    const auto end = text.find('\0');
    p = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  base::ServerRequest r;
  r.method = parts[0];
  r.target = parts[1];
  r.headers.add("Host", std::string(parts[2]));
  if (!parts[3].empty()) r.headers.add(std::string(parts[3]), std::string(parts[4]));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::ServerRequest r = request(text);
  if (auto code = messenger::callbackCode(r, kHost, kState)) {
    auto decoded = base::base64Decode(*code, base::Base64::URLRaw);
    if (r.method != "GET" || code->size() != 43 || !decoded || decoded->size() != 32) std::abort();
    if (r.target.find(kState) == std::string::npos) std::abort();
  }
  if (auto page = messenger::appPathBase(text)) {
    if (!messenger::firstPartyDesktopURL(text) || page->base < 0 || page->base > 1) std::abort();
  }
  if (messenger::isSuiteMessengerLanding(text) && !messenger::appPathBase(text)) std::abort();
  const std::string probe = messenger::probeURL({1, 2, std::string(64, 'e')});
  if (messenger::sameDesktopSignInProbe(text, probe)) {
    if (!messenger::firstPartyDesktopURL(text) || text.find('#') != std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}

// What the page posts to the Messenger: the input's first line is the posting document's
// address, the rest the message. Checks that only first-party documents are obeyed, that every
// notice that gets through is well formed, that script literals never carry a character that
// could end them or their script element, and that canonical origins are stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "messenger/bridge.hpp"
#include "messenger/conference_media.hpp"
#include "messenger/launch.hpp"
#include "messenger/notify.hpp"

namespace {

std::size_t runes(std::string_view s) {
  return base::decodeUTF8(s).size();
}

void checkNotice(const messenger::notice& n) {
  if (!messenger::validNoticeID(n.id)) std::abort();
  if (!base::validUTF8(n.from) || runes(n.from) > messenger::fromLimit + 1) std::abort();
  if (!base::validUTF8(n.title) || runes(n.title) > messenger::titleLimit + 1) std::abort();
  if (!n.url.empty() && !messenger::firstPartyDesktopURL(n.url)) std::abort();
}

class checkingOps final : public messenger::bridgeOps {
 public:
  void onNotice(const messenger::notice& n) override { checkNotice(n); }
  void onNoticeCancel(const std::string& id) override {
    if (!messenger::validNoticeID(id)) std::abort();
  }
  void showRemoteSupport() override {}
  void connectRemote(const std::string& address) override {
    if (address.size() != 9) std::abort();
  }
  void openInBrowser(const std::string& url) override {
    if (!url.starts_with("https://") && !url.starts_with("http://")) std::abort();
  }
  void startOwnDesktopUpdate(const std::string&) override {}
  void handleDirectSignIn(const std::string&, const std::string&) override {}
  void handleBrowserHandoffProbe(const std::string&, const std::string&) override {}
  void registerConferenceMedia(const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view source = nl == std::string_view::npos ? text : text.substr(0, nl);
  const std::string_view message =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  checkingOps ops;
  if (messenger::handleWebMessage(source, message, ops) &&
      !messenger::firstPartyDesktopURL(source)) {
    std::abort();
  }

  const std::string literal = messenger::jsString(text);
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') std::abort();
  for (const char32_t c : base::decodeUTF8(literal)) {
    if (c < 0x20 || c == '<' || c == '>' || c == 0x2028 || c == 0x2029) std::abort();
  }
  const std::string line = messenger::cleanLine(text, messenger::fromLimit);
  for (const char32_t c : base::decodeUTF8(line)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) std::abort();
  }
  const std::string origin = messenger::conferenceOrigin(text);
  if (!origin.empty() && messenger::conferenceOrigin(origin) != origin) std::abort();
  return 0;
}

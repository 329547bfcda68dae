// The page bridge: the JSON messages that first-party pages post to the Messenger, checked,
// decoded and handed to the operation their type names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "messenger/notify.hpp"

namespace messenger {

// One message of the page; every field is text.
struct pageMessage {
  std::string Type, URL, Address, View, Locale, Status, Kind, ID, From, Title, Origin;
  friend bool operator==(const pageMessage&, const pageMessage&) = default;
};

// One JSON object; keys match without regard to case, unknown keys are ignored. Nothing for a
// syntax error, trailing data, another JSON value than an object, or a key of a known field
// whose value is neither a string nor null.
std::optional<pageMessage> decodePageMessage(std::string_view text);

// The operations the messages reach; each runs on the UI thread.
class bridgeOps {
 public:
  virtual ~bridgeOps() = default;
  virtual void onNotice(const notice& n) = 0;
  virtual void onNoticeCancel(const std::string& id) = 0;
  virtual void showRemoteSupport() = 0;
  virtual void connectRemote(const std::string& address) = 0;
  virtual void openInBrowser(const std::string& url) = 0;
  virtual void startOwnDesktopUpdate(const std::string& link) = 0;
  virtual void handleDirectSignIn(const std::string& source, const std::string& type) = 0;
  virtual void handleBrowserHandoffProbe(const std::string& source, const std::string& status) = 0;
  virtual void registerConferenceMedia(const std::string& source, const std::string& origin) = 0;
};

// A message posted by the document at `source`: obeyed only when `source` is first-party; a bad
// message is dropped. True when an operation was called.
bool handleWebMessage(std::string_view source, std::string_view text, bridgeOps& ops);

}  // namespace messenger

/*
 * Turns a page's JSON message into at most one call on the operations object. The sender's address
 * is checked before the text is parsed, then the type selects a branch, and several branches check
 * their own fields before calling. The result is false wherever no call was made.
 */
#include "messenger/bridge.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "messenger/launch.hpp"
#include "remotedesk/address.hpp"

namespace messenger {

std::optional<pageMessage> decodePageMessage(std::string_view text) {
  auto v = base::decodeOne(text);
  if (!v || !v->is_object()) return std::nullopt;
  pageMessage m;
  // Pairs each key with a pointer to the member it fills, so one loop serves all fields; a new
  // field needs its line here.
  const struct {
    std::string_view key;
    std::string pageMessage::*field;
  } fields[] = {{"type", &pageMessage::Type},       {"url", &pageMessage::URL},
                {"address", &pageMessage::Address}, {"view", &pageMessage::View},
                {"locale", &pageMessage::Locale},   {"status", &pageMessage::Status},
                {"kind", &pageMessage::Kind},       {"id", &pageMessage::ID},
                {"from", &pageMessage::From},       {"title", &pageMessage::Title},
                {"origin", &pageMessage::Origin}};
  // Every member counts in its order, as a later one of the same key (in any case) replaces an
  // earlier one; a member of a known key with another type than string or null drops all.
  for (auto it = v->begin(); it != v->end(); ++it) {
    for (const auto& f : fields) {
      if (!base::equalFoldASCII(it.key(), f.key)) continue;
      if (it->is_string()) {
        // A null value passes without touching the field, so {"id":"a","ID":null} keeps "a".
        m.*f.field = it->get<std::string>();
      } else if (!it->is_null()) {
        return std::nullopt;
      }
    }
  }
  return m;
}

bool handleWebMessage(std::string_view source, std::string_view text, bridgeOps& ops) {
  if (!firstPartyDesktopURL(source)) return false;
  auto m = decodePageMessage(text);
  if (!m) return false;
  const std::string src(source);
  const std::string_view t = m->Type;
  if (t == "qv-notify") {
    auto n = parseNotice(m->Kind, m->ID, m->From, m->Title, m->URL);
    if (!n) return false;
    ops.onNotice(*n);
  } else if (t == "qv-notify-cancel") {
    if (!validNoticeID(m->ID)) return false;
    ops.onNoticeCancel(m->ID);
  } else if (t == "qv-remote-open") {
    ops.showRemoteSupport();
  } else if (t == "qv-remote-connect") {
    if (!remotedesk::IsAddress(m->Address)) return false;
    ops.connectRemote(m->Address);
  } else if (t == "qv-open-external") {
    if (!m->URL.starts_with("https://") && !m->URL.starts_with("http://")) return false;
    ops.openInBrowser(m->URL);
  } else if (t == "qv-desktop-update") {
    ops.startOwnDesktopUpdate(std::string(updatePrefix) + m->View + "/" + m->Locale);
  } else if (t == "qv-desktop-signin-here" || t == "qv-desktop-direct-probe" ||
             t == "qv-desktop-browser-signin") {
    // Three types share one operation, so the type goes along to tell them apart.
    ops.handleDirectSignIn(src, m->Type);
  } else if (t == "qv-desktop-handoff-probe") {
    ops.handleBrowserHandoffProbe(src, m->Status);
  } else if (t == "qv-desktop-conference-media") {
    ops.registerConferenceMedia(src, m->Origin);
  } else {
    return false;
  }
  return true;
}

}  // namespace messenger

// Control lines from the relay server, decoded the way the relay client reads them: one JSON
// value a line, the message type in "t", lenient reads of the keys of each type, and every
// name through cleanName.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "name_checks.hpp"
#include "remotedesk/address.hpp"

namespace {

void handleLine(std::string_view line) {
  auto m = base::decodeOne(line);
  if (!m) return;
  // What decodes encodes to text that decodes to the same value.
  auto again = base::decodeOne(base::encode(*m));
  if (!again || *again != *m) std::abort();
  if (!m->is_object()) return;
  const std::string t = base::getString(*m, "t");
  if (t == "error") {
    (void)base::getString(*m, "msg");
  } else if (t == "peers") {
    const base::Json* entries = base::findKey(*m, "peers");
    if (entries == nullptr || !entries->is_array()) return;
    for (const auto& e : *entries) {
      (void)base::getString(e, "id");
      (void)base::getBool(e, "busy");
      fuzzcheck::checkCleanName(remotedesk::cleanName(base::getString(e, "name")));
      fuzzcheck::checkCleanName(remotedesk::cleanName(base::getString(e, "pc")));
    }
  } else if (t == "incoming") {
    (void)base::getString(*m, "token");
    (void)base::getString(*m, "from");
    fuzzcheck::checkCleanName(remotedesk::cleanName(base::getString(*m, "name")));
  } else if (t == "connect") {
    (void)base::getString(*m, "req");
    (void)base::getString(*m, "token");
    (void)base::getString(*m, "error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = base::asText(base::ByteView(data, size));
  while (!in.empty()) {
    auto nl = in.find('\n');
    handleLine(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}

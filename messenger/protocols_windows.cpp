// The site's link protocols, registered for the current user at every start.
#include "messenger/desk_windows.hpp"
#include "messenger/protocols.hpp"

namespace messenger {

base::Status registerDesktopProtocol(const base::Path& program, std::string_view scheme) {
  for (const auto& v : protocolValues(base::utf8Path(program), scheme)) {
    if (auto s = base::setUserString(v.key, v.name, v.text); !s) return s;
  }
  return {};
}

base::Status registerSiteProtocol(const buildInfo& build) {
  auto program = base::programPath();
  if (!program) return base::fail(program.error());
  for (const auto& scheme : siteSchemes(build.version, build.staging)) {
    if (auto s = registerDesktopProtocol(*program, scheme); !s) return s;
  }
  return {};
}

}  // namespace messenger

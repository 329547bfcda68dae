#include "messenger/app_location.hpp"

#include <build_settings.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace messenger {

std::string appBase(int index) {
  return std::string(settings::siteOrigin) + std::string(appBasePaths.at(index));
}

std::optional<int> appBaseIndexOf(std::string_view address) {
  for (int i = 0; i < static_cast<int>(appBasePaths.size()); ++i) {
    if (address == appBase(i)) return i;
  }
  return std::nullopt;
}

bool isCommunicationsPage(std::string_view address) {
  return address.starts_with(std::string(settings::siteOrigin) + std::string(communicationsPath));
}

std::optional<appPage> appPathBase(std::string_view address) {
  if (!firstPartyDesktopURL(address)) return std::nullopt;
  auto u = base::parseURL(address);
  if (!u) return std::nullopt;
  const std::string path = u->escapedPath();
  for (int i = 0; i < static_cast<int>(appBasePaths.size()); ++i) {
    std::string_view prefix = appBasePaths[i];
    prefix.remove_suffix(1);
    if (path != prefix && !path.starts_with(std::string(prefix) + "/")) continue;
    std::string rest = path.substr(prefix.size());
    if (rest.starts_with("/")) rest.erase(0, 1);
    if (rest.starts_with("manifest.webmanifest")) return std::nullopt;
    if (!u->rawQuery.empty()) rest += "?" + u->rawQuery;
    const std::string fragment = u->escapedFragment();
    if (!fragment.empty()) rest += "#" + fragment;
    return appPage{i, std::move(rest)};
  }
  return std::nullopt;
}

bool isSuiteMessengerLanding(std::string_view address) {
  auto page = appPathBase(address);
  return page && page->base == suiteAppIndex && (page->rest.empty() || page->rest[0] == '?');
}

base::Result<base::Response> probeGet(const probeBounds& bounds, const base::Client& client,
                                      std::string_view address, std::string_view accept,
                                      std::string_view version) {
  base::Request req;
  req.url = std::string(address);
  req.headers.set("Accept", std::string(accept));
  req.headers.set("User-Agent", "Qavira-Desktop/" + std::string(version));
  req.deadline = bounds.deadline;
  req.cancel = bounds.cancel;
  req.bodyLimit = appProbeBodyLimit;
  // The status is known before the body: any other answer is not read further.
  req.onHeaders = [](const base::Response& r) -> base::Status {
    if (r.status != 200) return base::fail("app probe: status " + std::to_string(r.status));
    return {};
  };
  auto res = client.send(req);
  if (res && res->body.size() > appProbeBodyLimit) res->body.resize(appProbeBodyLimit);
  return res;
}

bool appAvailable(const probeBounds& bounds, const base::Client& client, std::string_view address,
                  std::string_view version) {
  auto res =
      probeGet(bounds, client, address, "application/manifest+json, application/json", version);
  if (!res) return false;
  auto manifest = base::decodeFirst(res->body);
  if (!manifest || !manifest->is_object()) return false;
  const base::Json* scope = base::findKey(*manifest, "scope");
  return scope != nullptr && scope->is_string() && *scope == "/app/";
}

bool webAppAvailable(const probeBounds& bounds, const base::Client& client,
                     std::string_view address, std::string_view version) {
  auto res = probeGet(bounds, client, address, "text/html", version);
  if (!res || !base::asciiLower(res->headers.get("Content-Type")).starts_with("text/html")) {
    return false;
  }
  return base::asciiLower(res->body).find("<title>qavira messenger") != std::string::npos;
}

std::string findAppBase(const probeBounds& bounds, const base::Client& client,
                        const std::vector<std::string>& candidates, std::string_view version) {
  for (const auto& base : candidates) {
    const bool found = base.ends_with("/app/")
                           ? appAvailable(bounds, client, base + "manifest.webmanifest", version)
                           : webAppAvailable(bounds, client, base, version);
    if (found) return base;
  }
  return "";
}

std::string probeAppBase(bool suite, const base::ClientOptions& transport, std::string_view version,
                         base::Stop cancel) {
  base::ClientOptions o = transport;
  o.timeout = appProbeRequestLimit;
  const base::Client client(o);
  std::vector<std::string> candidates{appBase(0), appBase(1)};
  if (suite) std::swap(candidates[0], candidates[1]);
  return findAppBase({base::after(appProbeLimit), std::move(cancel)}, client, candidates, version);
}

appProbe::appProbe(appLocation& where, bool suite, base::ClientOptions transport,
                   std::string version, std::function<void()> found) {
  thread_ = std::thread([&where, suite, transport = std::move(transport),
                         version = std::move(version), found = std::move(found), stop = stop_] {
    const std::string base = probeAppBase(suite, transport, version, stop);
    auto index = appBaseIndexOf(base);
    if (!index || stop.raised()) return;
    where.index = *index;
    where.ready = true;
    if (found) found();
  });
}

appProbe::~appProbe() {
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

void applyRememberedApp(firstPage& page, const desktopSettings& s, std::atomic<int>& appBaseIndex) {
  if (page.signInProbe || !s.AppSeen) return;
  // An unknown address leaves the shared index alone, and the page uses its current value.
  if (auto i = appBaseIndexOf(s.AppURL)) appBaseIndex = *i;
  page.address = appBase(appBaseIndex.load());
}

}  // namespace messenger

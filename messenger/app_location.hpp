// Where the site's messenger web app lives: its two possible bases, the index of the one in use
// (shared between the UI thread and the background probe), the probes that find the one that
// answers, the app pages that teach it, and the first page that the settings remember.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http.hpp"
#include "base/stop.hpp"
#include "messenger/desktop_settings.hpp"
#include "messenger/launch.hpp"

namespace messenger {

// The paths of the app bases below the site origin, in the order of their indexes.
inline constexpr std::array<std::string_view, 2> appBasePaths = {"/messenger-web/", "/app/"};
inline constexpr int suiteAppIndex = 1;
// The classic communications page, followed by any query.
inline constexpr std::string_view communicationsPath = "/my-account/communications/";

// The probe of the app bases: one limit for all, and one for each request.
inline constexpr std::chrono::seconds appProbeLimit{12};
inline constexpr std::chrono::seconds appProbeRequestLimit{8};
// A body is read this far and no further.
inline constexpr std::size_t appProbeBodyLimit = 65536;

// The app base of an index: the site origin followed by its path.
std::string appBase(int index);
// The index of the app base that `address` is exactly; nothing for any other address.
std::optional<int> appBaseIndexOf(std::string_view address);
// Whether `address` is the communications page (with any query).
bool isCommunicationsPage(std::string_view address);

// The app page that a first-party address is: the index of its base and the rest after the
// base's path (with the query and fragment); nothing for any other page, and for the manifest.
struct appPage {
  int base = 0;
  std::string rest;
  friend bool operator==(const appPage&, const appPage&) = default;
};
std::optional<appPage> appPathBase(std::string_view address);
// The suite's app landing page: the "/app/" base with nothing after it but a query.
bool isSuiteMessengerLanding(std::string_view address);

// The bounds of one probe: its deadline and an early end.
struct probeBounds {
  base::Deadline deadline;
  base::Stop cancel;
};

// A GET of `address` for the probes: the response only for status 200 (a redirect is not
// followed and does not count), within the deadline and with at most appProbeBodyLimit bytes
// of its body.
base::Result<base::Response> probeGet(const probeBounds& bounds, const base::Client& client,
                                      std::string_view address, std::string_view accept,
                                      std::string_view version);
// A web app manifest at `address` whose first JSON value has the scope "/app/".
bool appAvailable(const probeBounds& bounds, const base::Client& client, std::string_view address,
                  std::string_view version);
// An HTML page at `address` whose title begins with "Qavira Messenger" in any letter case.
bool webAppAvailable(const probeBounds& bounds, const base::Client& client,
                     std::string_view address, std::string_view version);
// The first of `candidates` that answers as the app: by its manifest for a base ending in
// "/app/", by its page otherwise; empty when none does.
std::string findAppBase(const probeBounds& bounds, const base::Client& client,
                        const std::vector<std::string>& candidates, std::string_view version);
// The probe of both bases, the suite's "/app/" first in the suite build; empty when neither
// answers.
std::string probeAppBase(bool suite, const base::ClientOptions& transport, std::string_view version,
                         base::Stop cancel = {});

// The app base in use and whether one was confirmed (by the probe or a visited app page); the
// UI thread and the probe share them.
struct appLocation {
  std::atomic<int> index{0};
  std::atomic<bool> ready{false};
  std::string base() const { return appBase(index.load()); }
};

// The probe at every start, on a thread of its own: it sets the location when a base answers and
// then calls `found` (on its thread). Ends with its owner, cancelling what is still running.
class appProbe {
 public:
  appProbe(appLocation& where, bool suite, base::ClientOptions transport, std::string version,
           std::function<void()> found);
  ~appProbe();
  appProbe(const appProbe&) = delete;
  appProbe& operator=(const appProbe&) = delete;

 private:
  base::Stop stop_;
  std::thread thread_;
};

// The settings step of the first page: a page that is not a sign-in probe becomes the app base
// at the shared index once the settings say that the app was seen, and an app address that the
// settings remember sets that index first.
void applyRememberedApp(firstPage& page, const desktopSettings& s, std::atomic<int>& appBaseIndex);

}  // namespace messenger

// qvremote discover: lists the hosts that announce themselves on the local network.
#include <chrono>
#include <map>
#include <thread>

#include "modes.hpp"
#include "net_options.hpp"
#include "remotedesk/discovery.hpp"

namespace qvremote {

namespace {

using namespace std::chrono_literals;
using namespace remotedesk;

bool sameShown(const Peer& a, const Peer& b) {
  return a.Name == b.Name && a.Computer == b.Computer && a.Addr == b.Addr && a.Busy == b.Busy;
}

int run(const Mode& mode, const Args& a) {
  auto seconds = secondsValue("--seconds", a.get("--seconds", "5"));
  if (!seconds) return usageError(mode, seconds.error().text());
  auto port = intValue("--udp-port", a.get("--udp-port", std::to_string(defaultUDPPort)), 1, 65535);
  if (!port) return usageError(mode, port.error().text());
  std::vector<std::string> targets;
  if (a.has("--targets")) {
    auto t = targetsValue("--targets", a.get("--targets"));
    if (!t) return usageError(mode, t.error().text());
    targets = std::move(*t);
  }

  // Discovery always announces itself too; without a session port those announcements are
  // ignored by everyone, so this only listens.
  Discovery d;
  d.UDPPort = *port;
  d.Targets = std::move(targets);
  if (auto s = d.Start(); !s) {
    emit("error", {{"error", "cannot listen for announcements: " + s.error().text()}});
    return 1;
  }
  emit("listening", {{"udp_port", *port}});

  // Each peer once when first heard, and again whenever what is shown of it changes.
  std::map<std::string, Peer> shown;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
  while (!interrupted && std::chrono::steady_clock::now() < end) {
    for (const Peer& p : d.Peers()) {
      auto it = shown.find(p.ID);
      if (it != shown.end() && sameShown(it->second, p)) continue;
      emit(
          "peer",
          {{"id", p.ID}, {"name", p.Name}, {"pc", p.Computer}, {"addr", p.Addr}, {"busy", p.Busy}});
      shown[p.ID] = p;
    }
    std::this_thread::sleep_for(50ms);
  }
  d.Close();
  return 0;
}

}  // namespace

Mode discoverMode() {
  Mode m{"discover",
         "",
         0,
         {
             {"--seconds", "S", false, "listen this long (default 5)"},
             {"--targets", "HOST:PORT,...", false,
              "send its own (ignored) announcements only there, not by broadcast"},
             {"--udp-port", "N", false, "UDP port of announcements (default 47631)"},
         },
         "Prints the hosts heard on the local network for S seconds.",
         nullptr};
  m.run = [m](const Args& a) { return run(m, a); };
  return m;
}

}  // namespace qvremote

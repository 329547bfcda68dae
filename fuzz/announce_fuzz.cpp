// LAN discovery datagrams from anyone on the network.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net.hpp"
#include "name_checks.hpp"
#include "remotedesk/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = base::asText(base::ByteView(data, size));
  const std::string_view ownID = "123456789";
  const auto now = base::Clock::time_point(std::chrono::seconds(1000));
  for (std::string_view from : {"192.168.1.20:40000", "[fe80::1]:47631"}) {
    auto p = remotedesk::peerFromDatagram(in, from, ownID, now);
    if (!p) continue;
    if (p->ID.empty() || p->ID == ownID || p->seen != now) std::abort();
    fuzzcheck::checkCleanName(p->Name);
    fuzzcheck::checkCleanName(p->Computer);
    // The address is the sender's, with the announced port.
    auto addr = base::splitHostPort(p->Addr);
    auto src = base::splitHostPort(from);
    if (!addr || !src || addr->host != src->host || addr->port == 0) std::abort();
    // Announcing what was heard gives the same peer.
    remotedesk::announce a{
        std::string(remotedesk::announceApp), p->ID, p->Name, p->Computer, addr->port, p->Busy};
    auto again = remotedesk::peerFromDatagram(remotedesk::encodeAnnounce(a), from, ownID, now);
    if (!again || again->ID != p->ID || again->Name != p->Name || again->Computer != p->Computer ||
        again->Addr != p->Addr || again->Busy != p->Busy) {
      std::abort();
    }
  }
  return 0;
}

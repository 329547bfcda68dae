// qvremote relayload: holds many relayed sessions open at once through a relay server, some idle
// and some busy, to measure what one relay holds. Two relay clients sign in; one dials the other
// once per session, so the relay joins 2 connections per session; a busy session streams bytes
// both ways for the whole measurement.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "modes.hpp"
#include "net_options.hpp"
#include "remotedesk/relay.hpp"

namespace qvremote {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t chunk = 16 * 1024;

// The host side's attached connections, as they arrive from OnIncoming.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<base::Conn>> conns;
  std::size_t failed = 0;
};

bool waitOnline(remotedesk::Relay& r, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!r.Online().online) {
    if (interrupted || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Writes at `rate` bytes per second (0: as fast as it can) until `stop`.
void pump(base::Conn& c, std::uint64_t rate, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buf(chunk, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (!stop) {
    if (rate > 0) {
      auto due = start + std::chrono::duration<double>(double(sent) / double(rate));
      if (due > std::chrono::steady_clock::now()) {
        std::this_thread::sleep_until(
            std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
        continue;
      }
    }
    c.setWriteDeadline(base::after(5s));
    if (!c.write(buf)) return;
    sent += buf.size();
  }
}

// Reads and counts until the connection ends.
void drain(base::Conn& c, std::atomic<std::uint64_t>& got) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    c.setReadDeadline(std::nullopt);
    auto n = c.read(buf);
    if (!n) return;
    got += *n;
  }
}

int run(const Mode& mode, const Args& a) {
  auto relay = relaySettings(a, std::getenv(relayKeyVariable));
  if (!relay) return usageError(mode, relay.error().text());
  auto idle = intValue("--idle", a.get("--idle", "10"), 0, 100000);
  if (!idle) return usageError(mode, idle.error().text());
  auto busy = intValue("--busy", a.get("--busy", "0"), 0, 10000);
  if (!busy) return usageError(mode, busy.error().text());
  auto seconds = secondsValue("--seconds", a.get("--seconds", "10"));
  if (!seconds) return usageError(mode, seconds.error().text());
  auto rate = intValue("--rate", a.get("--rate", "0"), 0, 1 << 30);
  if (!rate) return usageError(mode, rate.error().text());

  auto newClient = [&](std::string id) {
    auto r = std::make_unique<remotedesk::Relay>();
    r->Addr = relay->addr;
    r->Key = relay->key;
    r->PinHex = relay->pinHex;
    r->ID = std::move(id);
    r->PC = "load";
    return r;
  };
  Arrivals arrivals;
  auto host = newClient("800000001");
  remotedesk::Relay* hostPtr = host.get();
  host->OnIncoming = [&arrivals, hostPtr](const std::string& token, const std::string&,
                                          const std::string&) {
    auto c = hostPtr->Attach(token, "host");
    std::lock_guard lock(arrivals.mu);
    if (c) {
      arrivals.conns.push_back(std::move(*c));
    } else {
      ++arrivals.failed;
    }
    arrivals.cv.notify_all();
  };
  auto viewer = newClient("800000002");
  host->Start("load host");
  viewer->Start("load viewer");
  if (!waitOnline(*host, 20s) || !waitOnline(*viewer, 20s)) {
    emit("error", {{"error", "the load clients could not sign in: " + host->Online().lastErr +
                                 viewer->Online().lastErr}});
    return 1;
  }

  // Open the sessions one after the other, as callers would.
  const int total = *idle + *busy;
  std::vector<std::unique_ptr<base::Conn>> viewerSide;
  const auto setupStart = std::chrono::steady_clock::now();
  for (int i = 0; i < total && !interrupted; ++i) {
    auto c = viewer->Dial(host->ID);
    if (!c) {
      emit("error", {{"error", "session " + std::to_string(i + 1) + ": " + c.error().text()}});
      break;
    }
    viewerSide.push_back(std::move(*c));
  }
  {
    std::unique_lock lock(arrivals.mu);
    arrivals.cv.wait_for(lock, 30s, [&] {
      return arrivals.conns.size() + arrivals.failed >= viewerSide.size();
    });
  }
  const double setupSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count();
  std::vector<std::unique_ptr<base::Conn>> hostSide;
  {
    std::lock_guard lock(arrivals.mu);
    hostSide = std::move(arrivals.conns);
  }
  const std::size_t open = std::min(viewerSide.size(), hostSide.size());
  emit("open", {{"sessions", open}, {"setup_seconds", setupSeconds}});

  // The busy ones stream both ways; the rest stay idle.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::vector<std::thread> threads;
  const std::size_t busyOpen = std::min<std::size_t>(open, static_cast<std::size_t>(*busy));
  for (std::size_t i = 0; i < busyOpen; ++i) {
    base::Conn* v = viewerSide[i].get();
    base::Conn* h = hostSide[i].get();
    threads.emplace_back([&, v] { pump(*v, static_cast<std::uint64_t>(*rate), stop); });
    threads.emplace_back([&, h] { pump(*h, static_cast<std::uint64_t>(*rate), stop); });
    threads.emplace_back([&, v] { drain(*v, received); });
    threads.emplace_back([&, h] { drain(*h, received); });
  }
  const auto measureStart = std::chrono::steady_clock::now();
  const std::uint64_t before = received.load();
  const auto end = measureStart + std::chrono::duration<double>(*seconds);
  while (!interrupted && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  const double measured =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - measureStart).count();
  const std::uint64_t bytes = received.load() - before;
  emit("measured", {{"sessions", open},
                    {"idle", open - busyOpen},
                    {"busy", busyOpen},
                    {"seconds", measured},
                    {"bytes_per_second", measured > 0 ? double(bytes) / measured : 0.0}});

  stop = true;
  for (auto& c : viewerSide) c->close();
  for (auto& c : hostSide) c->close();
  for (auto& t : threads) t.join();
  viewer->Close();
  host->Close();
  return 0;
}

}  // namespace

Mode relayloadMode() {
  std::vector<Option> options = relayOptions();
  options.insert(options.end(),
                 {
                     {"--idle", "N", false, "sessions that send nothing (default 10)"},
                     {"--busy", "N", false, "sessions that stream both ways (default 0)"},
                     {"--rate", "BYTES", false,
                      "bytes per second each busy session sends each way (default 0: as fast "
                      "as it can)"},
                     {"--seconds", "S", false, "measure this long once all are open (default 10)"},
                 });
  Mode m{"relayload", "", 0, options,
         "Opens N idle and M busy relayed sessions through a relay and prints the bytes per second "
         "it carried.",
         nullptr};
  m.run = [m](const Args& a) { return run(m, a); };
  return m;
}

}  // namespace qvremote

// qvrelay: the relay server.
//
//   qvrelay [--config FILE] [--listen ADDR] [--cert FILE --cert-key FILE] [--relay-key-file FILE]
//           [--health ADDR] [--max-connections N] [--max-per-address N] [--idle-minutes N]
//           [--seconds N]
//   qvrelay check-health ADDR
//
// Settings come from the configuration file, the environment (QVRELAY_LISTEN, ...) and the
// command line, in rising precedence (see config.hpp). The relay keys (one per line) come from
// the relay key file, or else from the environment variable QV_RELAY_KEY; they are never printed.
// Without a certificate a fresh self-signed one is made.
//
// Logs are JSON lines on the standard output, each with "ts" (UTC) and "event"; the first says
// where it listens and the certificate's pin (the SHA-256 that clients check). With --health,
// GET /healthz on that address answers 200 and the server's figures while it serves, 503 once
// it stops. SIGTERM or SIGINT stops it: it stops accepting, ends every connection, logs
// "stopped" and exits 0. `check-health` asks a running relay's health check and exits 0 when it
// answered 200.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/http.hpp"
#include "base/http_server.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "tools/qvrelay/config.hpp"
#include "tools/qvrelay/server.hpp"

namespace {

using namespace std::chrono_literals;

std::mutex outMu;

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms.count()));
  return out;
}

void logEvent(base::Json j) {
  j["ts"] = utcNow();
  std::lock_guard lock(outMu);
  std::cout << base::encode(j) << std::endl;
}

int usage(const std::string& why) {
  std::cerr << "qvrelay: " << why << "\nusage: qvrelay [--config FILE]";
  for (const auto& name : qvrelay::settingNames()) std::cerr << " [--" << name << " VALUE]";
  std::cerr << "\n       qvrelay check-health HOST:PORT\n";
  return 2;
}

// Keys, certificates and private keys are small; a larger file is not one of them.
constexpr std::size_t maxInputFile = 1 << 20;

base::Result<std::string> readSmallFile(const std::string& path) {
  return base::readFile(base::pathOf(path), maxInputFile);
}

volatile std::sig_atomic_t stopSignal = 0;
extern "C" void onStopSignal(int sig) {
  stopSignal = sig;
}

int checkHealth(const std::string& addr) {
  base::ClientOptions options;
  options.connectTimeout = 3s;
  options.timeout = 5s;
  base::Request request;
  request.url = "http://" + addr + "/healthz";
  auto r = base::Client(options).send(request);
  if (!r) {
    std::cerr << "qvrelay: health check: " << r.error().text() << "\n";
    return 1;
  }
  std::cout << r->body << (r->body.ends_with('\n') ? "" : "\n");
  return r->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "check-health") {
    if (args.size() != 2) return usage("check-health takes the health check's HOST:PORT");
    return checkHealth(args[1]);
  }
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto settings = qvrelay::loadSettings(args, env, readSmallFile);
  if (!settings) return usage(settings.error().text());

  qvrelay::Options opt;
  opt.listen = settings->listen;
  opt.maxConnections = settings->maxConnections;
  opt.maxPerAddress = settings->maxPerAddress;
  opt.idleLimit = settings->idle;
  if (!settings->relayKeyFile.empty()) {
    auto text = readSmallFile(settings->relayKeyFile);
    if (!text) return usage("cannot read " + settings->relayKeyFile + ": " + text.error().text());
    opt.keys = qvrelay::keyLines(*text);
  } else if (auto k = env("QV_RELAY_KEY")) {
    opt.keys = qvrelay::keyLines(*k);
  }
  if (opt.keys.empty()) return usage("no relay key: give relay-key-file or set QV_RELAY_KEY");

  base::Bytes der;
  if (!settings->cert.empty()) {
    auto cert = readSmallFile(settings->cert);
    if (!cert) return usage("cannot read " + settings->cert + ": " + cert.error().text());
    auto key = readSmallFile(settings->certKey);
    if (!key) return usage("cannot read " + settings->certKey + ": " + key.error().text());
    auto first = base::firstCertificateDer(*cert);
    if (!first) return usage(settings->cert + ": " + first.error().text());
    der = std::move(*first);
    opt.tls = {std::move(*cert), std::move(*key)};
  } else {
    auto id = base::makeSelfSignedCert();
    if (!id) {
      std::cerr << "qvrelay: " << id.error().text() << "\n";
      return 1;
    }
    opt.tls = {id->certPem, id->keyPem};
    der = id->certDer;
  }

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  opt.onEvent = logEvent;
  auto server = qvrelay::Server::start(std::move(opt));
  if (!server) {
    std::cerr << "qvrelay: " << server.error().text() << "\n";
    return 1;
  }

  std::atomic<bool> serving{true};
  std::optional<base::HttpServer> health;
  if (!settings->health.empty()) {
    auto hp = base::splitHostPort(settings->health);
    if (!hp) return usage("health: " + hp.error().text());
    base::ServerOptions options;
    options.host = hp->host;
    options.port = hp->port;
    health.emplace(options);
    (void)health->handle("GET", "/healthz",
                         [&](const base::ServerRequest&, base::ServerResponse& w) {
                           auto st = (*server)->stats();
                           bool up = serving.load();
                           w.status = up ? 200 : 503;
                           w.headers.set("Content-Type", "application/json");
                           w.body = base::encode(base::Json{{"status", up ? "ok" : "stopping"},
                                                            {"connections", st.connections},
                                                            {"clients", st.clients},
                                                            {"sessions", st.sessions},
                                                            {"waiting", st.waiting},
                                                            {"relayedBytes", st.relayedBytes}}) +
                                    "\n";
                         });
    if (auto s = health->start(); !s) {
      std::cerr << "qvrelay: health check on " << settings->health << ": " << s.error().text()
                << "\n";
      return 1;
    }
  }

  base::Json listening = {{"event", "listening"},
                          {"addr", (*server)->addr()},
                          {"pin", base::hexEncode(base::certSHA256(der))}};
  if (health) listening["health"] = health->addr();
  logEvent(listening);

  const auto until = base::Clock::now() + settings->seconds;
  while (stopSignal == 0 && (settings->seconds.count() == 0 || base::Clock::now() < until)) {
    std::this_thread::sleep_for(100ms);
  }
  serving = false;
  base::Json stopping = {{"event", "stopping"}};
  if (stopSignal != 0) stopping["signal"] = stopSignal == SIGTERM ? "SIGTERM" : "SIGINT";
  logEvent(stopping);
  (*server)->close();
  if (health) health->stop();
  auto st = (*server)->stats();
  logEvent({{"event", "stopped"}, {"relayedBytes", st.relayedBytes}});
  return 0;
}

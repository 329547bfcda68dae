// qvrelay: a relay server for tests and trials on one network.
//
//   qvrelay [--listen ADDR] [--cert FILE --cert-key FILE] [--relay-key-file FILE] [--seconds N]
//
// The relay keys (one per line) come from --relay-key-file, or else from the environment
// variable QV_RELAY_KEY; they are never printed. Without --cert a fresh self-signed certificate
// is made. Prints {"event":"listening","addr":...,"pin":...} once it listens (the pin is the
// SHA-256 of the certificate, which clients check), then one JSON line per event. Runs for N
// seconds, or until stopped when N is 0 (the default).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "tools/qvrelay/server.hpp"

namespace {

std::mutex outMu;

void print(const base::Json& j) {
  std::lock_guard lock(outMu);
  std::cout << base::encode(j) << std::endl;
}

int usage(const std::string& why) {
  std::cerr << "qvrelay: " << why << "\n"
            << "usage: qvrelay [--listen ADDR] [--cert FILE --cert-key FILE] "
               "[--relay-key-file FILE] [--seconds N]\n";
  return 2;
}

// Keys, certificates and private keys are small; a larger file is not one of them.
constexpr std::size_t maxInputFile = 1 << 20;

bool readFile(const std::string& path, std::string& out) {
  auto text = base::readFile(base::pathOf(path), maxInputFile);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

std::vector<std::string> keyLines(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    if (!l.empty()) keys.push_back(l);
  }
  return keys;
}

// The DER bytes of the first certificate of a PEM text.
base::Result<base::Bytes> firstCertDer(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  auto b = pem.find(begin);
  auto e = pem.find(end, b == std::string::npos ? 0 : b);
  if (b == std::string::npos || e == std::string::npos) return base::fail("no PEM certificate");
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  return base::base64Decode(body);
}

}  // namespace

int main(int argc, char** argv) {
  qvrelay::Options opt;
  opt.listen = ":4433";
  std::string certFile, keyFile, relayKeyFile;
  long seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--listen" && (v = value())) {
      opt.listen = v;
    } else if (a == "--cert" && (v = value())) {
      certFile = v;
    } else if (a == "--cert-key" && (v = value())) {
      keyFile = v;
    } else if (a == "--relay-key-file" && (v = value())) {
      relayKeyFile = v;
    } else if (a == "--seconds" && (v = value())) {
      char* endp = nullptr;
      seconds = std::strtol(v, &endp, 10);
      if (*endp != '\0' || seconds < 0) return usage("--seconds takes a number");
    } else {
      return usage("unknown or incomplete option " + a);
    }
  }

  if (!relayKeyFile.empty()) {
    std::string text;
    if (!readFile(relayKeyFile, text)) return usage("cannot read " + relayKeyFile);
    opt.keys = keyLines(text);
  } else if (const char* env = std::getenv("QV_RELAY_KEY"); env != nullptr) {
    opt.keys = keyLines(env);
  }
  if (opt.keys.empty()) return usage("no relay key: give --relay-key-file or set QV_RELAY_KEY");

  base::Bytes der;
  if (certFile.empty() != keyFile.empty()) return usage("--cert and --cert-key go together");
  if (!certFile.empty()) {
    if (!readFile(certFile, opt.tls.certificate)) return usage("cannot read " + certFile);
    if (!readFile(keyFile, opt.tls.key)) return usage("cannot read " + keyFile);
    auto d = firstCertDer(opt.tls.certificate);
    if (!d) return usage(certFile + ": " + d.error().text());
    der = std::move(*d);
  } else {
    auto id = base::makeSelfSignedCert();
    if (!id) {
      std::cerr << "qvrelay: " << id.error().text() << "\n";
      return 1;
    }
    opt.tls = {id->certPem, id->keyPem};
    der = id->certDer;
  }

  opt.onEvent = print;
  auto server = qvrelay::Server::start(std::move(opt));
  if (!server) {
    std::cerr << "qvrelay: " << server.error().text() << "\n";
    return 1;
  }
  print({{"event", "listening"},
         {"addr", (*server)->addr()},
         {"pin", base::hexEncode(base::certSHA256(der))}});
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } else {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  (*server)->close();
  return 0;
}

// qv-testsite: the test academy site as a program, for trying the programs and tools by hand or
// from scripts. It serves until it is interrupted (SIGINT or SIGTERM).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "tools/testsite/testsite.hpp"

namespace {

// Turns command-line flags into a configured test site and runs it until a signal arrives. The
// flags are read in one pass, in order, collecting answers by path and by admin-post action;
// switches are gathered apart and applied after the pass. The site is then started and given the
// answers, and its certificate is written before the listening line is printed. Helpers report bad
// input as an empty value, false or a message, which main turns into an exit through fail.
const char kUsage[] =
    "usage: qv-testsite [options]\n"
    "  --host NAME                 the site's host name (academy.example)\n"
    "  --www-host NAME             its www host name (www.academy.example)\n"
    "  --port N                    loopback port (any free one)\n"
    "  --ca-out FILE               write the site's certificate (PEM) to FILE\n"
    "  --log FILE                  append a line \"METHOD TARGET\" to FILE for each request\n"
    "  --desktop-manifest FILE     serve the Messenger's release manifest\n"
    "  --desktop-exe FILE          serve the Messenger executable under the manifest's version\n"
    "  --suite-manifest FILE       serve the suite's release manifest\n"
    "  --suite-setup FILE          serve the suite's setup under the manifest's version\n"
    "  --serve PATH=FILE           serve FILE at PATH (typed by its ending: .html, .js, .json)\n"
    "  --switch PATH:NAME=VALUE    change the answer at PATH; NAME is status, location,\n"
    "                              encoding, length, chunked (1), extra (text), delay-ms,\n"
    "                              stall-ms or stall-after\n"
    "  --action-answer ACTION=FILE answer the admin-post action ACTION with FILE (typed as\n"
    "                              --serve types it) instead of the site's own handling\n"
    "  --action-switch ACTION:NAME=VALUE\n"
    "                              change the answer of ACTION, as --switch does\n"
    "  --no-messenger-web          the web app is not at /messenger-web/ (404)\n"
    "  --no-app                    the web app is not at /app/ (404)\n"
    "Answers given here come first. Otherwise the site serves its own pages: the login\n"
    "(/wp-login.php), the desktop sign-in's admin-post actions (qv_desktop_probe,\n"
    "qv_desktop_authorize, qv_desktop_exchange, qv_desktop_handoff_present and\n"
    "qv_desktop_handoff_confirm), the browser handoff page (/my-account/desktop-handoff/), the\n"
    "communications page (/my-account/communications/) and the web app's two places.\n";

// Written by the signal handler and polled by main's last loop every 100 ms, so shutdown begins at
// most about that long after a signal.
std::atomic<bool> interrupted{false};

// Does no more than store to an atomic, because a signal handler may run in the middle of other
// code, where locking, allocating or printing could hang or corrupt state. Stopping the site is
// left to main.
extern "C" void onSignal(int) {
  interrupted = true;
}

// The "version" of a manifest file, or empty.
std::string manifestVersion(const std::string& manifest) {
  // A manifest that does not decode gives the same empty result as one not loaded yet, and main
  // refuses both when an executable is to be served.
  auto doc = base::decodeOne(manifest);
  return doc ? base::getString(*doc, "version", base::Case::Ignore) : std::string();
}

// Parses a whole string as an unsigned decimal number. Signs, spaces, an empty text and values
// beyond 64 bits give none.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text: "250ms" parses as 250 but stops at the "m", so it is not
  // taken as a number.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Changes one property of an answer in place; false for an unknown name or a bad number. The
// text-valued names are handled first, since the rest share the numeric parse below.
bool applySwitch(testsite::Answer& a, const std::string& name, const std::string& value) {
  if (name == "location") {
    a.headers.set("Location", value);
  } else if (name == "encoding") {
    a.headers.set("Content-Encoding", value);
  } else if (name == "extra") {
    a.extra = value;
  } else if (name == "chunked") {
    // Any value but "1" turns chunking off; it is not an error.
    a.chunked = value == "1";
  } else {
    auto n = number(value);
    if (!n) return false;
    // The range is part of the branch condition, so "status=99" matches no branch here and ends at
    // the final return false, as an unknown name does.
    if (name == "status" && *n >= 100 && *n <= 999) {
      a.status = static_cast<int>(*n);
    } else if (name == "length") {
      a.declaredLength = *n;
    } else if (name == "delay-ms") {
      a.delay = std::chrono::milliseconds(*n);
    } else if (name == "stall-ms") {
      a.stall = std::chrono::milliseconds(*n);
    } else if (name == "stall-after") {
      a.stallAfter = static_cast<std::size_t>(*n);
    } else {
      return false;
    }
  }
  return true;
}

using Answers = std::vector<std::pair<std::string, testsite::Answer>>;

// Applies switches "KEY:NAME=VALUE" to the answers by KEY (a blank answer when there is none
// yet); the text of the first bad one, or empty.
std::string applySwitches(Answers& answers, const std::vector<std::string>& switches) {
  for (const auto& s : switches) {
    // Both searches find the first occurrence, so a key cannot hold ":" or "=", while a value can.
    // "/a:location=/b?x=1" splits into "/a", "location" and "/b?x=1".
    auto colon = s.find(':'), eq = s.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon) {
      return "a switch needs KEY:NAME=VALUE, not " + s;
    }
    std::string key = s.substr(0, colon);
    auto it = std::find_if(answers.begin(), answers.end(), [&](auto& p) { return p.first == key; });
    if (it == answers.end()) {
      answers.emplace_back(key, testsite::Answer{});
      // emplace_back may have moved the elements, so the iterator is taken afresh from the end.
      it = std::prev(answers.end());
    }
    if (!applySwitch(it->second, s.substr(colon + 1, eq - colon - 1), s.substr(eq + 1))) {
      return "bad switch " + s;
    }
  }
  return {};
}

// The content type of a served file by its name's ending.
std::string contentTypeOf(std::string_view name) {
  // The match is on letter case too: "page.HTML" is served as plain bytes. Callers pass the whole
  // "PATH=FILE" text, whose ending is that of FILE.
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

// Returns the exit code 2 rather than exiting, so callers must return its result.
int fail(const std::string& text) {
  std::cerr << "qv-testsite: " << text << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testsite::SiteOptions options;
  std::string caOut, logFile;
  // Answers by path, and by admin-post action.
  Answers served, actions;
  std::vector<std::string> switches, actionSwitches;
  std::string desktopManifest, suiteManifest;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Flags without a value must be handled above the check for a missing value, or they would
    // swallow the next argument.
    if (flag == "--no-messenger-web") {
      options.messengerWeb = false;
      continue;
    }
    if (flag == "--no-app") {
      options.app = false;
      continue;
    }
    if (i + 1 >= args.size()) return fail("missing value after " + flag + "\n" + kUsage);
    // The next argument is taken whatever it looks like, even if it starts with "--"; the
    // increment keeps the loop from reading it as a flag.
    const std::string& value = args[++i];
    std::string body;
    // A served file, up to a size far above any release's.
    auto load = [&](const std::string& file) {
      // The limit is 2^30 bytes, or 1 GiB. On failure `body` stays empty and the caller reports
      // the file.
      auto bytes = base::readFile(base::pathOf(file), std::size_t(1) << 30);
      if (bytes) body = std::move(*bytes);
      return bytes.has_value();
    };
    if (flag == "--host") {
      options.host = value;
    } else if (flag == "--www-host") {
      options.wwwHost = value;
    } else if (flag == "--port") {
      auto port = number(value);
      // 65535 is the highest value that fits the 16-bit cast below; without this check 65536 would
      // wrap to 0.
      if (!port || *port > 65535) return fail("bad port " + value);
      options.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--ca-out") {
      caOut = value;
    } else if (flag == "--log") {
      logFile = value;
    } else if (flag == "--desktop-manifest" || flag == "--suite-manifest") {
      // The text is kept besides being served, because a later executable or setup flag reads the
      // version from it.
      if (!load(value)) return fail("cannot read " + value);
      (flag == "--desktop-manifest" ? desktopManifest : suiteManifest) = body;
      served.emplace_back(std::string(flag == "--desktop-manifest" ? testsite::desktopManifestPath
                                                                   : testsite::suiteManifestPath),
                          testsite::ok(body, "application/json"));
    } else if (flag == "--desktop-exe" || flag == "--suite-setup") {
      bool desktop = flag == "--desktop-exe";
      std::string version = manifestVersion(desktop ? desktopManifest : suiteManifest);
      // The version becomes part of the served path, so the manifest's flag has to come earlier on
      // the command line.
      if (version.empty()) return fail(flag + " needs its manifest first");
      if (!load(value)) return fail("cannot read " + value);
      served.emplace_back(
          desktop ? testsite::desktopExePath(version) : testsite::suiteSetupPath(version),
          testsite::ok(body));
    } else if (flag == "--serve") {
      auto eq = value.find('=');
      if (eq == std::string::npos || !load(value.substr(eq + 1))) {
        return fail("--serve needs PATH=FILE with a readable FILE");
      }
      served.emplace_back(value.substr(0, eq), testsite::ok(body, contentTypeOf(value)));
    } else if (flag == "--action-answer") {
      auto eq = value.find('=');
      if (eq == std::string::npos || !load(value.substr(eq + 1))) {
        return fail("--action-answer needs ACTION=FILE with a readable FILE");
      }
      actions.emplace_back(value.substr(0, eq), testsite::ok(body, contentTypeOf(value)));
    } else if (flag == "--switch") {
      switches.push_back(value);
    } else if (flag == "--action-switch") {
      actionSwitches.push_back(value);
    } else {
      return fail("unknown option " + flag + "\n" + kUsage);
    }
  }
  // Run after all flags are read, so a switch may stand before the --serve or --action-answer that
  // it changes.
  if (auto bad = applySwitches(served, switches); !bad.empty()) return fail(bad);
  if (auto bad = applySwitches(actions, actionSwitches); !bad.empty()) return fail(bad);

  // The observer below refers to this mutex and the log. Both are declared before the site so that
  // they are destroyed after it.
  std::mutex logMu;
  std::ofstream log;
  if (!logFile.empty()) {
    log.open(logFile, std::ios::app);
    if (!log) return fail("cannot write " + logFile);
    options.observe = [&](const testsite::Seen& seen) {
      // Keeps the lines whole if requests are observed from several threads at once. The endl
      // flushes, so a script can follow the log while the site runs.
      std::lock_guard lock(logMu);
      log << seen.method << " " << seen.target << std::endl;
    };
  }
  auto site = testsite::Site::start(options);
  if (!site) return fail(site.error().text());
  for (auto& [path, answer] : served) (*site)->set(path, std::move(answer));
  for (auto& [action, answer] : actions) (*site)->setAction(action, std::move(answer));
  if (!caOut.empty()) {
    std::ofstream out(caOut, std::ios::binary);
    out << (*site)->caPem();
    if (!out) return fail("cannot write " + caOut);
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Printed once the answers are set, the certificate is written and the handlers are in place. A
  // script can wait for this line, which the endl flushes even into a pipe.
  std::cout << "listening on 127.0.0.1:" << (*site)->port() << " for " << (*site)->origin()
            << std::endl;
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*site)->stop();
  return 0;
}

// qvrelease: the publisher's side of the release key. Makes the Ed25519 key pair, signs the
// Messenger's and the suite's release manifests, and verifies manifests as the programs do.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "launcher/update.hpp"
#include "messenger/desktop_release.hpp"
#include "releases/releases.hpp"

namespace {

using base::fail;
using namespace std::chrono_literals;

// Help goes to standard output and bad usage to standard error. parseFlags never reads this text:
// the option sets in main decide what is accepted, so a new option has to be added in both places.
const char kUsage[] =
    "usage:\n"
    "  qvrelease keygen --out KEYFILE\n"
    "  qvrelease sign-desktop --key KEYFILE --origin ORIGIN --version V --file EXE\n"
    "  qvrelease sign-suite --key KEYFILE --version V --file SETUP\n"
    "  qvrelease verify-desktop --origin ORIGIN --pubkey B64 (--manifest FILE | --url URL)\n"
    "  qvrelease verify-suite --pubkey B64 (--manifest FILE | --url URL)\n"
    "verify with --url also takes --ca-file PEM (trust only these certificates) and\n"
    "--connect-to HOST:PORT:TOHOST:TOPORT (reach HOST:PORT at TOHOST:TOPORT).\n";

using Flags = std::map<std::string, std::string>;

// "--name value" pairs; each allowed name at most once.
base::Result<Flags> parseFlags(const std::vector<std::string>& args,
                               const std::set<std::string>& allowed) {
  // Steps over the arguments two at a time. For {"--key", "k", "--version"} the first step stores
  // key = "k", and the second finds no element 3 and fails with "missing value after --version".
  Flags flags;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // The prefix test must come first: substr(2) throws on a string shorter than two characters,
    // such as "-". Only names are tested, so a value may itself begin with "--".
    if (!name.starts_with("--") || !allowed.contains(name.substr(2))) {
      return fail("unknown option " + name);
    }
    if (i + 1 >= args.size()) return fail("missing value after " + name);
    // emplace leaves an existing entry alone and reports false, which is how a repeated option is
    // noticed.
    if (!flags.emplace(name.substr(2), args[i + 1]).second) return fail("repeated option " + name);
  }
  return flags;
}

// Only an absent option is an error here. An empty value counts as given and goes on to the
// command's own checks.
base::Result<std::string> need(const Flags& flags, const std::string& name) {
  auto it = flags.find(name);
  if (it == flags.end()) return fail("missing --" + name);
  return it->second;
}

// At most `max` bytes of a file.
base::Result<std::string> readFile(const std::string& path, std::size_t max) {
  return base::readFile(base::pathOf(path), max);
}

// The hash and size of a release file, read in pieces up to one byte past `maxSize`.
base::Result<releases::Expected> measure(const std::string& path, std::int64_t maxSize) {
  auto file = base::File::openRead(base::pathOf(path));
  if (!file) return fail(file.error());
  releases::HashWriter hash;
  // The extra byte keeps an oversized file recognisable: its count comes out as maxSize + 1
  // instead of being cut to an allowed size. This function refuses nothing itself, and the hash
  // then covers only the part read, so a caller must have the size checked before it gives the
  // result out.
  if (auto s = base::copyAtMost(*file, hash, std::uint64_t(maxSize) + 1); !s)
    return fail(s.error());
  return releases::Expected{static_cast<std::int64_t>(hash.count()), hash.hexDigest()};
}

// The private key file and its public key.
struct SigningKey {
  // Kept as text because signature() hands the PEM to ed25519Sign for each message.
  std::string pem;
  // Derived from the private key, so the signing commands can verify their own manifests without
  // being given --pubkey.
  base::Bytes publicKey;
};

base::Result<SigningKey> loadKey(const std::string& path) {
  auto pem = readFile(path, 64 * 1024);
  if (!pem) return fail(pem.error());
  // Also serves as the test that the file is usable: a wrong file fails here with its path named,
  // before the release file is hashed.
  auto pub = base::ed25519PublicKey(*pem);
  if (!pub) return fail(base::Error(path + " holds no Ed25519 private key: " + pub.error().text()));
  SigningKey k{*pem, base::Bytes(pub->begin(), pub->end())};
  return k;
}

// Signs the message bytes and gives the signature as base64 text, the form the manifests'
// Signature field holds.
base::Result<std::string> signature(const SigningKey& key, const std::string& message) {
  auto sig = base::ed25519Sign(key.pem, base::asBytes(message));
  if (!sig) return fail(sig.error());
  return base::base64Encode(base::ByteView(*sig));
}

// An origin as the programs' setting holds it: "https://host", nothing after the host.
base::Status checkOrigin(const std::string& origin) {
  auto u = base::parseURL(origin);
  if (!u || u->scheme != "https" || u->user || u->host.empty() || !u->path.empty() ||
      !u->rawQuery.empty() || u->forceQuery || origin.find('#') != std::string::npos ||
      origin.ends_with("/")) {
    return fail("the origin must be https://host with nothing after the host: " + origin);
  }
  return {};
}

// Starts from the options the real program uses and changes only what the flags ask for, so a
// verification over the network otherwise runs under the program's own settings.
base::Result<base::ClientOptions> transport(base::ClientOptions o, const Flags& flags) {
  if (auto it = flags.find("ca-file"); it != flags.end()) {
    auto pem = readFile(it->second, 1 << 20);
    if (!pem) return fail(pem.error());
    o.caPem = *pem;
    // With the system's certificates left on, the PEM file would only add to the trusted set.
    // Turning them off makes it the whole set.
    o.systemCAs = false;
  }
  if (auto it = flags.find("connect-to"); it != flags.end()) {
    // HOST:PORT:TOHOST:TOPORT, without IPv6 literals.
    std::vector<std::string> parts;
    std::string rest = it->second;
    for (std::size_t colon; (colon = rest.find(':')) != std::string::npos;) {
      parts.push_back(rest.substr(0, colon));
      rest.erase(0, colon + 1);
    }
    parts.push_back(rest);
    // At most five digits reach stoul, so it can neither throw nor overflow. "0", "65536" and
    // "+80" give nothing, while "00443" gives 443.
    auto port = [](const std::string& s) -> std::optional<std::uint16_t> {
      if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      unsigned long n = std::stoul(s);
      if (n == 0 || n > 65535) return std::nullopt;
      return static_cast<std::uint16_t>(n);
    };
    // The count is tested first, because the later terms index parts[0] to parts[3]. Passing this
    // test is also what makes the dereferenced ports below valid.
    if (parts.size() != 4 || parts[0].empty() || parts[2].empty() || !port(parts[1]) ||
        !port(parts[3])) {
      return fail("--connect-to needs HOST:PORT:TOHOST:TOPORT");
    }
    o.connectTo.push_back({parts[0], *port(parts[1]), parts[2], *port(parts[3])});
  }
  return o;
}

base::Result<std::string> keygen(const Flags& flags) {
  auto out = need(flags, "out");
  if (!out) return fail(out.error());
  // Made before the file is created, so a failed generation leaves no empty key file behind.
  auto pair = base::ed25519Generate();
  if (!pair) return fail(pair.error());
  // A new file only: an existing key is never overwritten.
  auto file = base::File::createNew(base::pathOf(*out));
  if (!file) return fail(file.error());
  if (auto s = file->write(base::asBytes(pair->privatePem)); !s) return fail(s.error());
  // The public key is returned only after the private key is written, synced and closed, so a
  // publisher never gets a public key whose private half failed to reach the disk.
  if (auto s = file->sync(); !s) return fail(s.error());
  if (auto s = file->close(); !s) return fail(s.error());
  // Only the public half is returned, and main prints it. The private key goes nowhere but the
  // file.
  return base::base64Encode(base::ByteView(pair->publicKey));
}

base::Result<std::string> signDesktop(const Flags& flags) {
  auto keyFile = need(flags, "key");
  auto origin = need(flags, "origin");
  auto version = need(flags, "version");
  auto file = need(flags, "file");
  // Pointers avoid copying the results. The first missing option in this order is the one
  // reported.
  for (const auto* r : {&keyFile, &origin, &version, &file}) {
    if (!*r) return fail(r->error());
  }
  // The origin and version are checked before the key is read and the whole executable is hashed,
  // so a typing mistake fails at once.
  if (auto s = checkOrigin(*origin); !s) return fail(s.error());
  if (!messenger::validDesktopVersion(*version)) return fail("desktop release version is invalid");
  auto key = loadKey(*keyFile);
  if (!key) return fail(key.error());
  auto m = measure(*file, messenger::desktopMaxSize);
  if (!m) return fail(m.error());

  messenger::desktopRelease r;
  r.Version = *version;
  // The download address is computed from origin and version, not taken from the user. A verifier
  // given another origin therefore refuses the manifest.
  r.WindowsExe = messenger::desktopDownloadURL(*origin, *version);
  r.SHA256 = m->sha256;
  r.Size = m->size;
  // The message is built from r, so every other field must be filled in first. A field changed
  // after this line would no longer match the signature.
  auto sig = signature(*key, messenger::desktopReleaseMessage(r));
  if (!sig) return fail(sig.error());
  r.Signature = *sig;
  // What the Messenger would make of it, size limits included.
  std::string manifest = messenger::encodeDesktopRelease(r);
  // This is where an empty or oversized executable is refused, since measure() only reports the
  // size.
  if (auto ok = messenger::parseDesktopRelease(manifest, *origin, key->publicKey); !ok) {
    return fail(ok.error());
  }
  return manifest;
}

// Follows signDesktop without an origin or download address. The version is not checked
// beforehand: what decodeSuiteRelease says of the finished manifest decides.
base::Result<std::string> signSuite(const Flags& flags) {
  auto keyFile = need(flags, "key");
  auto version = need(flags, "version");
  auto file = need(flags, "file");
  for (const auto* r : {&keyFile, &version, &file}) {
    if (!*r) return fail(r->error());
  }
  auto key = loadKey(*keyFile);
  if (!key) return fail(key.error());
  auto m = measure(*file, launcher::suiteMaxSize);
  if (!m) return fail(m.error());

  launcher::suiteRelease r;
  r.Version = *version;
  r.SHA256 = m->sha256;
  r.Size = m->size;
  auto sig = signature(*key, launcher::suiteReleaseMessage(r));
  if (!sig) return fail(sig.error());
  r.Signature = *sig;
  std::string manifest = launcher::encodeSuiteRelease(r);
  // The same limit that verifySuite applies to a manifest file, so an oversized manifest is never
  // handed out.
  if (manifest.size() > launcher::suiteManifestLimit) {
    return fail("suite release manifest is too large");
  }
  if (auto ok = launcher::decodeSuiteRelease(manifest, key->publicKey); !ok) {
    return fail(ok.error());
  }
  return manifest;
}

// Exactly one of --manifest and --url.
base::Result<std::pair<std::string, bool>> source(const Flags& flags) {
  bool file = flags.contains("manifest"), url = flags.contains("url");
  // The two are equal when both or neither are given, and both cases are errors.
  if (file == url) return fail("give either --manifest FILE or --url URL");
  // The second member is true when the first is a URL and false when it is a file path.
  return std::pair<std::string, bool>(flags.at(file ? "manifest" : "url"), url);
}

base::Result<std::string> verifyDesktop(const Flags& flags) {
  auto origin = need(flags, "origin");
  auto pubkey = need(flags, "pubkey");
  auto from = source(flags);
  if (!origin) return fail(origin.error());
  if (!pubkey) return fail(pubkey.error());
  if (!from) return fail(from.error());
  auto key = messenger::releaseVerificationKey(*pubkey);
  if (!key) return fail(key.error());
  // Holds no release until one of the two branches assigns it. Both end at the same check below.
  base::Result<messenger::desktopRelease> r;
  if (from->second) {
    // Called only for a URL. With --manifest, --ca-file and --connect-to are accepted but have no
    // effect.
    auto options = transport(messenger::siteTransport(), flags);
    if (!options) return fail(options.error());
    auto client = base::Client(*options).withTimeout(messenger::desktopManifestTimeout);
    r = messenger::readDesktopRelease(std::nullopt, client, from->first, *origin, *key);
  } else {
    // One byte over the limit is enough for the limit's error.
    auto text = readFile(from->first, messenger::desktopManifestLimit + 1);
    if (!text) return fail(text.error());
    r = messenger::parseDesktopRelease(*text, *origin, *key);
  }
  if (!r) return fail(r.error());
  return "ok " + r->Version;
}

base::Result<std::string> verifySuite(const Flags& flags) {
  auto pubkey = need(flags, "pubkey");
  auto from = source(flags);
  if (!pubkey) return fail(pubkey.error());
  if (!from) return fail(from.error());
  auto key = launcher::suiteReleaseKey(*pubkey);
  if (!key) return fail(key.error());
  base::Result<launcher::suiteRelease> r;
  if (from->second) {
    auto options = transport(launcher::suiteUpdateTransport(), flags);
    if (!options) return fail(options.error());
    r = launcher::readSuiteRelease(base::Stop(), base::Client(*options), from->first, *key);
  } else {
    // Reading one byte past the limit tells a file exactly at the limit from a longer one, which
    // the next test then refuses before any decoding.
    auto text = readFile(from->first, launcher::suiteManifestLimit + 1);
    if (!text) return fail(text.error());
    if (text->size() > launcher::suiteManifestLimit) {
      return fail("suite release manifest is too large");
    }
    r = launcher::decodeSuiteRelease(*text, *key);
  }
  if (!r) return fail(r.error());
  return "ok " + r->Version;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    // Running without arguments prints the same text as --help but counts as wrong usage, so a
    // script that lost its arguments sees a failure.
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  // Maps each command to the options it accepts and the function that runs it. Being listed only
  // makes an option allowed. The command itself decides through need() or source() whether it is
  // required.
  const std::map<std::string,
                 std::pair<std::set<std::string>, base::Result<std::string> (*)(const Flags&)>>
      commands = {
          {"keygen", {{"out"}, keygen}},
          {"sign-desktop", {{"key", "origin", "version", "file"}, signDesktop}},
          {"sign-suite", {{"key", "version", "file"}, signSuite}},
          {"verify-desktop",
           {{"origin", "pubkey", "manifest", "url", "ca-file", "connect-to"}, verifyDesktop}},
          {"verify-suite", {{"pubkey", "manifest", "url", "ca-file", "connect-to"}, verifySuite}},
      };
  auto it = commands.find(command);
  if (it == commands.end()) {
    std::cerr << "qvrelease: unknown command " << command << "\n" << kUsage;
    return 2;
  }
  auto flags = parseFlags(args, it->second.first);
  if (!flags) {
    std::cerr << "qvrelease " << command << ": " << flags.error().text() << "\n" << kUsage;
    return 2;
  }
  // From here a failure is the command's refusal, not wrong usage: status 1 instead of 2, and the
  // bare error text without the usage. The tests compare standard error with that text exactly.
  auto out = it->second.second(*flags);
  if (!out) {
    std::cerr << out.error().text() << "\n";
    return 1;
  }
  // The result is the only thing written to standard output, so a signing command can be
  // redirected straight into a manifest file.
  std::cout << *out << "\n";
  return 0;
}

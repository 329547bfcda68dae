/*
 * Finds, downloads, checks and starts a newer release of the desktop suite. attemptSuiteUpdate
 * drives it: it fetches the signed manifest, compares versions, downloads the setup into a fresh
 * temporary folder and hands it to a start step. startVerifiedSuiteSetup checks a setup on disk
 * again and keeps it open while it is launched. The size and hash checks rest on a suiteRelease
 * whose signature decodeSuiteRelease has verified. Cancellation and the stillInstalled callback
 * are asked again after the slow steps, since either answer may have changed meanwhile.
 */
#include "desktop-suite/update.hpp"

#include <build_settings.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace launcher {

const base::Error errCanceled("suite update canceled");
const base::Error errInvalidArgument("invalid argument");

namespace {

using base::fail;
using releases::File;
using releases::Path;

// Accepts exactly three numbers without leading zeros: "1.10.0" passes, while "1.2", "1.02.3" and
// "1.2.3." fail. Nine digits at most keep each number within range for versionNumbers, and digits
// and dots alone cannot alter the path or URL the version is put into.
bool validSuiteVersion(std::string_view v) {
  int parts = 0;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    bool digits = !part.empty() && part.size() <= 9 &&
                  part.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 3;
    v.remove_prefix(dot + 1);
  }
}

// Upper-case digits are refused because the hash is later compared as text with the lower-case
// output of hexDigest.
bool validSuiteHash(std::string_view h) {
  return h.size() == 64 && h.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Does not validate: a part that is not a number counts as 0. Callers that need a strict form
// check it with validSuiteVersion first.
std::vector<std::int64_t> versionNumbers(std::string_view v) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    std::int64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// Windows path rules, the same on every system: "C:" or "\\server\share" is the volume, "/"
// and "\" both separate.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // "\\server\share": two separators, a server name, a separator and a share name.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // "\\srv\share\x" gives 11, the length of "\\srv\share". A dot after the two separators marks a
  // device path such as "\\.\", which is not taken for a share.
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2]) && p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !sep(p[n])) ++n;
    // A server name without a share name after it is no volume, so "\\srv" falls through to 0.
    if (n + 1 < p.size() && !sep(p[n + 1])) {
      ++n;
      while (n < p.size() && !sep(p[n])) ++n;
      return n;
    }
  }
  return 0;
}

bool isAbsWindowsPath(std::string_view p) {
  std::size_t vol = volumeLength(p);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a share
  // "C:x" is relative to the current folder of drive C, so a drive letter needs a separator after
  // it to be absolute.
  return p.size() > vol && (p[vol] == '\\' || p[vol] == '/');
}

// The shortest equivalent path: one separator "\", no "." elements, ".." resolved where it can
// be, no trailing separator.
std::string cleanWindowsPath(std::string_view p) {
  // Works on the text alone and does not touch the disk: "C:/a/./b/../c/" becomes "C:\a\c". Letter
  // case is kept, so callers compare the results without regard to case.
  std::size_t vol = volumeLength(p);
  std::string out(p.substr(0, vol));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(vol);
  bool rooted = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    auto sep = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the root there is nothing to remove and it is
      // dropped, so "C:\..\a" gives "C:\a"; a relative path keeps it, so "..\a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

base::ClientOptions suiteUpdateTransport() {
  base::ClientOptions o;
  // These bound the phases up to the response head. The request as a whole, body included, is
  // bounded by the deadline passed to suiteGET.
  o.connectTimeout = std::chrono::seconds(6);
  o.tlsHandshakeTimeout = std::chrono::seconds(6);
  o.responseHeaderTimeout = std::chrono::seconds(10);
  o.maxResponseHeaderBytes = 65536;
  o.http2 = true;
  return o;
}

SuiteUpdateSource SuiteUpdateSource::builtIn() {
  return {std::string(settings::siteOrigin), std::string(settings::releaseKey),
          suiteUpdateTransport()};
}

base::Result<base::Bytes> suiteReleaseKey(std::string_view keyText) {
  auto key = base::base64Decode(keyText, base::Base64::Std);
  // 32 bytes is the length of a raw Ed25519 public key, so a damaged or shortened key text is
  // refused before any request is made with it.
  if (!key || key->size() != 32) return fail("invalid suite update key");
  return key;
}

base::Result<base::Bytes> suiteReleaseKey() {
  return suiteReleaseKey(settings::releaseKey);
}

bool matchesInstalledSuite(std::string_view exePath, std::string_view localAppData,
                           std::string_view installLocation, std::string_view displayVersion) {
  // The version must match as exact text, so an installation entry left by another version does
  // not count as this one.
  if (displayVersion != settings::launcherVersion) return false;
  // Checked before anything is joined: an empty localAppData would otherwise yield a path that
  // starts at the root of the current drive.
  if (!isAbsWindowsPath(localAppData) || !isAbsWindowsPath(exePath) ||
      !isAbsWindowsPath(installLocation)) {
    return false;
  }
  std::string location =
      cleanWindowsPath(std::string(localAppData) + "\\Programs\\Qavira Desktop Suite");
  if (!base::equalFoldASCII(cleanWindowsPath(installLocation), location)) return false;
  // The expected program path is built from location, not from the caller's installLocation, so
  // all three paths have to agree with one another.
  return base::equalFoldASCII(cleanWindowsPath(exePath),
                              cleanWindowsPath(location + "\\bin\\Qavira-Desktop.exe"));
}

// Compares number by number, so 1.10.0 is newer than 1.9.9, which a text comparison would get
// wrong. An equal, older or malformed version gives false, so an older release that is still
// validly signed does not lead to a downgrade.
bool newerSuiteVersion(std::string_view version) {
  if (!validSuiteVersion(version)) return false;
  auto mine = versionNumbers(settings::launcherVersion);
  auto theirs = versionNumbers(version);
  for (std::size_t i = 0; i < theirs.size() && i < mine.size(); ++i) {
    if (theirs[i] != mine[i]) return theirs[i] > mine[i];
  }
  return false;
}

std::string suiteSetupFileName(std::string_view version) {
  return "Qavira-Desktop-" + std::string(version) + "-Windows-x64-Setup.exe";
}

// Plain joining without added separators: the slashes have to come from the origin and the path
// constant.
std::string suiteSetupURL(std::string_view origin, std::string_view version) {
  return std::string(origin) + std::string(suiteDownloadsPath) + suiteSetupFileName(version);
}

// These are the exact bytes the signature covers. A change to the order, the line ends or the
// number format makes existing signatures fail, so signer and verifier have to change together.
std::string suiteReleaseMessage(const suiteRelease& r) {
  return std::string(suiteReleaseHeader) + r.Version + "\n" + r.SHA256 + "\n" +
         std::to_string(r.Size) + "\n";
}

// The keys have to stay the ones decodeSuiteRelease accepts, since it refuses unknown fields.
std::string encodeSuiteRelease(const suiteRelease& r) {
  base::Json j = base::Json::object();
  j["version"] = r.Version;
  j["sha256"] = r.SHA256;
  j["size"] = r.Size;
  j["signature"] = r.Signature;
  return base::encode(j);
}

base::Result<base::Response> suiteGET(const base::Stop& cancel, base::Deadline deadline,
                                      const base::Client& client, std::string_view address,
                                      std::string_view accept, const releases::BodyHandler& body) {
  base::Request req;
  req.url = std::string(address);
  req.deadline = deadline;
  req.cancel = cancel;
  req.headers.set("Accept", std::string(accept));
  // Asks for the bytes unencoded, so that the content length, the byte count and the hash all
  // refer to the file itself.
  req.headers.set("Accept-Encoding", "identity");
  req.bodyLimit = body.limit;
  req.onBody = body.onBody;
  // Holds body by reference, so body must outlive the send; both callers keep it in their own
  // frame. The status is tested first, so onResponse sees only answers with status 200.
  req.onHeaders = [&body](const base::Response& r) -> base::Status {
    if (r.status != 200) return fail("suite update resource is unavailable");
    return body.onResponse ? body.onResponse(r) : base::Status();
  };
  auto resp = client.send(req);
  // Turns the client's cancellation error into the launcher's own, so callers have one error to
  // test for whether the request or a later step was stopped.
  if (!resp && resp.error().is(base::errRequestCanceled)) return fail(errCanceled);
  return resp;
}

base::Result<suiteRelease> decodeSuiteRelease(std::string_view manifest, base::ByteView key) {
  auto doc = base::decodeOne(manifest);
  if (!doc) {
    if (doc.error().is(base::errJSONTrailing)) {
      return fail("unexpected data after suite release manifest");
    }
    return fail(doc.error());
  }
  suiteRelease r;
  // A JSON null is let through with empty fields and then fails the validation below, not the type
  // check.
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return fail("json: cannot read " + std::string(doc->type_name()) + " into a suite release");
    }
    constexpr auto ci = base::Case::Ignore;
    auto unknown = base::unknownKey(*doc, {"version", "sha256", "size", "signature"}, ci);
    if (!unknown.empty()) return fail("json: unknown field \"" + unknown + "\"");
    const std::pair<std::string_view, std::string*> fields[] = {
        {"version", &r.Version}, {"sha256", &r.SHA256}, {"signature", &r.Signature}};
    for (auto [name, field] : fields) {
      auto v = base::readString(*doc, name, ci);
      if (!v) return fail(v.error());
      *field = std::move(*v);
    }
    auto size = base::readInt(*doc, "size", ci);
    if (!size) return fail(size.error());
    r.Size = *size;
  }
  // Runs before the signature check, so malformed fields get their own error. A size from 1 to
  // suiteMaxSize also means that later conversions to unsigned lose nothing.
  if (!validSuiteVersion(r.Version) || !validSuiteHash(r.SHA256) || r.Size < 1 ||
      r.Size > suiteMaxSize) {
    return fail("invalid suite release version, hash or size");
  }
  auto sig = base::base64Decode(r.Signature, base::Base64::Std);
  // The message is rebuilt from the parsed fields, so key order and spacing in the manifest do not
  // matter, but a changed version, hash or size does.
  if (!sig || key.size() != 32 ||
      !base::ed25519Verify(key, base::asBytes(suiteReleaseMessage(r)), *sig)) {
    return fail("suite release signature verification failed");
  }
  return r;
}

base::Result<suiteRelease> readSuiteRelease(const base::Stop& cancel, const base::Client& client,
                                            std::string_view address, base::ByteView key) {
  releases::BodyHandler body;
  body.limit = suiteManifestLimit;
  auto resp = suiteGET(cancel, base::after(suiteManifestTimeout), client, address,
                       "application/json", body);
  if (!resp) return fail(resp.error());
  // Tested before decoding, because a body cut off at the limit would otherwise be reported as
  // broken JSON.
  if (resp->bodyOverLimit) return fail("suite release manifest is too large");
  return decodeSuiteRelease(resp->body, key);
}

base::Result<suiteRelease> lookupSuiteRelease(const base::Stop& cancel, const base::Client& client,
                                              std::string_view origin, base::ByteView key) {
  return readSuiteRelease(cancel, client, std::string(origin) + std::string(suiteManifestPath),
                          key);
}

base::Status verifySuiteSetup(base::Reader& r, base::Writer& w, const suiteRelease& release) {
  releases::HashWriter copy(&w);
  // One byte past the size is enough to notice a file that is too long: for a size of 1000 up to
  // 1001 bytes are copied, and a count of 1001 fails the comparison. The count is compared first,
  // so a wrong length fails without finishing the hash.
  auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(release.Size, 0)) + 1;
  if (auto s = releases::copyAtMost(r, copy, max); !s) return s;
  if (copy.count() != std::uint64_t(release.Size) || copy.hexDigest() != release.SHA256) {
    return fail("suite setup differs from the signed manifest");
  }
  return {};
}

// On failure a partial file may remain at the destination; attemptSuiteUpdate removes it together
// with its folder.
base::Status downloadSuiteSetup(const base::Stop& cancel, const base::Client& client,
                                std::string_view origin, const Path& destination,
                                const suiteRelease& release) {
  std::optional<File> file;
  releases::HashWriter copy;  // counts and hashes; the bytes go to the file first
  releases::BodyHandler body;
  body.limit = static_cast<std::size_t>(std::max<std::int64_t>(release.Size, 0));
  body.onResponse = [&](const base::Response& r) -> base::Status {
    // An answer without a content length is let through here; the byte count after the transfer
    // then decides.
    if (r.contentLength && *r.contentLength != release.Size) {
      return fail("suite setup has an unexpected size");
    }
    // Created only once the answer has been accepted, so an error page or a wrong length leaves no
    // file behind. createNew also refuses a destination that already exists.
    auto created = File::createNew(destination);
    if (!created) return fail(created.error());
    file = std::move(*created);
    return {};
  };
  body.onBody = [&](base::ByteView chunk) -> base::Status {
    // The handler above has set file before any body byte arrives. A failed write returns at once,
    // so the hash covers only bytes that were written.
    if (auto s = file->write(chunk); !s) return s;
    return copy.write(chunk);
  };
  auto resp = suiteGET(cancel, base::after(suiteDownloadTimeout), client,
                       suiteSetupURL(origin, release.Version), "application/octet-stream", body);
  std::optional<base::Error> err;
  if (!resp) {
    err = resp.error();
  } else if (resp->bodyOverLimit || copy.count() != std::uint64_t(release.Size) ||
             copy.hexDigest() != release.SHA256) {
    err = base::Error("suite setup differs from the signed manifest");
  }
  // Errors are gathered until here so that the file is closed on each path. A failed close also
  // fails a download whose hash was right, since written data may not have reached the file.
  if (file) {
    if (auto s = file->close(); !s) err = err ? join(*err, s.error()) : s.error();
  }
  if (err) return fail(*err);
  return {};
}

// Has three outcomes: an error, an empty optional when the suite is no longer installed, or the
// checked file, still open. The caller should hold that file until the setup runs, because on
// Windows this keeps it from being replaced.
base::Result<std::optional<File>> openVerifiedSuiteSetup(
    const base::Stop& cancel, const Path& setup, const std::function<bool()>& stillInstalled,
    const suiteRelease& release) {
  auto invalid = [&](std::string_view why) {
    return fail(
        base::wrap("suite setup " + releases::pathText(setup) + " " + std::string(why) + ": ",
                   errInvalidArgument));
  };
  if (!setup.is_absolute() || setup.filename() != Path(suiteSetupFileName(release.Version))) {
    return invalid("is not the release's setup path");
  }
  // Examine, open, then compare ids: a link or a file of the wrong size is refused before it is
  // opened, and a file swapped in between the two steps has another id. The hash is then read from
  // the open file, not from the path again.
  auto examined = releases::examine(setup);
  if (!examined) return fail(examined.error());
  if (!*examined || (*examined)->kind != releases::FileKind::Regular || release.Size < 0 ||
      (*examined)->size != std::uint64_t(release.Size)) {
    return invalid("is not a regular file of the release's size");
  }
  auto file = File::openRead(setup);
  if (!file) return fail(file.error());
  auto opened = file->info();
  if (!opened) return fail(opened.error());
  if (opened->id != (*examined)->id) return invalid("changed while it was checked");

  // verifySuiteSetup needs somewhere to send the bytes, but here only its count and hash matter.
  class Discard final : public base::Writer {
   public:
    base::Status write(base::ByteView) override { return {}; }
  } discard;
  if (auto s = verifySuiteSetup(*file, discard, release); !s) return fail(s.error());
  // Hashing a large setup takes time, so both conditions are asked once more just before the file
  // is handed out.
  if (cancel.raised()) return fail(errCanceled);
  if (!stillInstalled()) return std::optional<File>();
  return std::optional<File>(std::move(*file));
}

const std::vector<std::string>& suiteSetupArguments() {
  static const std::vector<std::string> args{"/S", "/LAUNCH", "/BACKGROUND"};
  return args;
}

base::Status startVerifiedSuiteSetup(const base::Stop& cancel, const Path& setup,
                                     const std::function<bool()>& stillInstalled,
                                     const suiteRelease& release, const SetupStarter& start) {
  auto file = openVerifiedSuiteSetup(cancel, setup, stillInstalled, release);
  if (!file) return fail(file.error());
  if (!*file) return {};
  // The file is still open during this call, so on Windows the setup cannot be exchanged between
  // its check and its start. It is closed before the wait, which may last as long as the setup
  // runs.
  auto wait = start(setup, suiteSetupArguments(), setup.parent_path());
  if (!wait) return fail(wait.error());
  (void)(*file)->close();
  return (*wait)();
}

// Success does not mean that something was installed: it is also returned when the suite is not
// installed or the release is not newer.
base::Status attemptSuiteUpdate(const base::Stop& cancel, const base::Client& client,
                                std::string_view origin, base::ByteView key,
                                const std::function<bool()>& stillInstalled,
                                const SetupStep& start) {
  if (!stillInstalled()) return {};
  auto release = lookupSuiteRelease(cancel, client, origin, key);
  if (!release) return fail(release.error());
  if (!newerSuiteVersion(release->Version)) return {};

  std::error_code ec;
  Path tempRoot = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("suite update: temporary directory: " + ec.message());
  Path folder;
  for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    auto random = base::randomBytes(8);
    if (!random) return fail(random.error());
    Path p = tempRoot / (std::string(suiteTempPrefix) + base::hexEncode(*random));
    // When the folder already exists, create_directory returns false without an error, and the
    // loop tries another name. This way an existing folder is never used; other failures set ec
    // and end the attempt.
    if (std::filesystem::create_directory(p, ec)) folder = p;
    if (ec) return fail("mkdir " + releases::pathText(p) + ": " + ec.message());
  }
  if (folder.empty()) return fail("suite update: no free temporary folder name");
  // Removes the folder on each way out from here on, including failed downloads and cancellation.
  // An error while deleting is ignored and does not change the result.
  struct RemoveFolder {
    Path path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeFolder{folder};

  Path setup = folder / suiteSetupFileName(release->Version);
  if (auto s = downloadSuiteSetup(cancel, client, origin, setup, *release); !s) return s;
  if (cancel.raised()) return fail(errCanceled);
  if (!stillInstalled()) return {};
  // start runs to its return before removeFolder deletes the folder, so it must be finished with
  // the setup file by then.
  return start(cancel, setup, *release);
}

}  // namespace launcher

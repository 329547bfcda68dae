/*
 * Fetches, checks and stores releases of the desktop program. A manifest is read over HTTPS within
 * a size limit, decoded strictly and returned only after its version, address, hash, size and
 * Ed25519 signature have passed. A download verifies the manifest it is given again, reuses a
 * matching file in the cache, or streams the body through a hash into a temporary file that takes
 * the target's place once length and digest agree. Overloads that take a source turn it into a key
 * and a client for the functions doing the work; those without one use the built-in source.
 */
#include "cmd/qavira-desktop/desktop_release.hpp"

#include <build_settings.hpp>

#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace messenger {
namespace {

using base::fail;
using releases::File;
using releases::Path;

const std::string_view kSizeLimitText = "desktop release manifest exceeds its size limit";

base::Error deadlineError() {
  return base::Error("deadline exceeded", base::errTimeout);
}

// No deadline never passes; a deadline equal to the present moment already has.
bool passed(base::Deadline deadline) {
  return deadline && base::Clock::now() >= *deadline;
}

// The components of a version text; a component that is not a number reads as 0.
std::vector<std::int64_t> versionNumbers(std::string_view v) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    std::int64_t n = 0;
    // On failure n keeps its 0, so an empty or overflowing component reads as 0. Trailing
    // characters are not looked at: "3rc" reads as 3.
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// The manifest's one JSON value, decoded strictly: known keys in any letter case, the last of
// a repeated key, null as empty, an integer size, nothing but white space after it.
base::Result<desktopRelease> decodeDesktopRelease(std::string_view text) {
  auto invalid = [](const base::Error& cause) {
    return fail(base::wrap("invalid desktop release manifest: ", cause));
  };
  auto doc = base::decodeOne(text);
  if (!doc) {
    if (doc.error().is(base::errJSONTrailing)) {
      return fail("unexpected data after desktop release manifest");
    }
    return invalid(doc.error());
  }
  desktopRelease r;
  // An empty release is no way round the checks, since verifyDesktopRelease refuses its empty
  // version.
  if (doc->is_null()) return r;
  if (!doc->is_object()) {
    return invalid(base::Error("json: cannot read " + std::string(doc->type_name()) +
                               " into a desktop release"));
  }
  constexpr auto ci = base::Case::Ignore;
  auto unknown =
      base::unknownKey(*doc, {"version", "windowsExe", "sha256", "size", "signature"}, ci);
  if (!unknown.empty()) return invalid(base::Error("json: unknown field \"" + unknown + "\""));
  const std::pair<std::string_view, std::string*> fields[] = {{"version", &r.Version},
                                                              {"windowsExe", &r.WindowsExe},
                                                              {"sha256", &r.SHA256},
                                                              {"signature", &r.Signature}};
  for (auto [key, field] : fields) {
    auto v = base::readString(*doc, key, ci);
    if (!v) return invalid(v.error());
    *field = std::move(*v);
  }
  auto size = base::readInt(*doc, "size", ci);
  if (!size) return invalid(size.error());
  r.Size = *size;
  return r;
}

// The temporary file of a download: closed and removed on every way out unless kept.
struct TempFile {
  std::optional<File> file;
  Path path;
  ~TempFile() {
    // Closed before the removal, because Windows does not delete a file that is open without
    // delete sharing.
    if (file) (void)file->close();
    if (!path.empty()) {
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
};

// Writes into the temporary file once it exists.
class TempWriter final : public base::Writer {
 public:
  explicit TempWriter(TempFile& temp) : temp_(temp) {}
  base::Status write(base::ByteView data) override {
    if (!temp_.file) return fail("desktop download has no file to write to");
    return temp_.file->write(data);
  }

 private:
  TempFile& temp_;
};

}  // namespace

// These limits cover the phases up to the response head. The time for a whole exchange is set by
// the callers with withTimeout, as a manifest and a program need very different amounts.
base::ClientOptions siteTransport() {
  base::ClientOptions o;
  o.connectTimeout = std::chrono::seconds(8);
  o.tlsHandshakeTimeout = std::chrono::seconds(8);
  o.responseHeaderTimeout = std::chrono::seconds(12);
  o.maxResponseHeaderBytes = 65536;
  o.http2 = true;
  return o;
}

DesktopReleaseSource DesktopReleaseSource::builtIn() {
  return {std::string(settings::siteOrigin), std::string(settings::releaseKey), siteTransport()};
}

base::Result<base::Bytes> releaseVerificationKey(std::string_view keyText) {
  auto key = base::base64Decode(keyText, base::Base64::Std);
  // An Ed25519 public key is 32 bytes long; any other length is refused before a request is made.
  if (!key || key->size() != 32) return fail("desktop release verification key is invalid");
  return key;
}

base::Result<base::Bytes> releaseVerificationKey() {
  return releaseVerificationKey(settings::releaseKey);
}

base::Result<desktopRelease> readLatestDesktopRelease(base::Deadline deadline,
                                                      const DesktopReleaseSource& source) {
  auto key = releaseVerificationKey(source.keyText);
  if (!key) return fail(key.error());
  auto client = base::Client(source.transport).withTimeout(desktopManifestTimeout);
  return readDesktopRelease(deadline, client, source.origin + std::string(desktopManifestPath),
                            source.origin, *key);
}

base::Result<desktopRelease> readLatestDesktopRelease(base::Deadline deadline) {
  return readLatestDesktopRelease(deadline, DesktopReleaseSource::builtIn());
}

base::Result<base::Response> desktopReleaseGET(base::Deadline deadline, const base::Client& client,
                                               std::string_view address, std::string_view accept,
                                               const releases::BodyHandler& body) {
  auto url = base::parseURL(address);
  if (!url) return fail(url.error());
  // The scheme is checked on the parsed address, and a user part in it is refused as well.
  if (url->scheme != "https" || url->user) {
    return fail("desktop release request requires HTTPS without credentials");
  }
  base::Request req;
  req.url = std::string(address);
  req.deadline = deadline;
  req.headers.set("Accept", std::string(accept));
  // Sizes and hashes are taken over the bytes as they arrive, so a compressed answer could not
  // match the manifest. A server may ignore this header, hence the check on the response head.
  req.headers.set("Accept-Encoding", "identity");
  req.bodyLimit = body.limit;
  req.onBody = body.onBody;
  // Checked on the head, so that a refused answer's body is never read.
  req.onHeaders = [&body](const base::Response& r) -> base::Status {
    // Other successful codes are refused too: a 206, for one, carries just a part of the file.
    if (r.status != 200) {
      return fail("desktop release server returned HTTP " + std::to_string(r.status));
    }
    std::string encoding = r.headers.get("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
      return fail("desktop release server returned an unexpected content encoding");
    }
    // The caller's hook runs last, so what it does, such as creating a file, happens only for an
    // acceptable answer.
    return body.onResponse ? body.onResponse(r) : base::Status();
  };
  return client.send(req);
}

base::Result<desktopRelease> readDesktopRelease(base::Deadline deadline, const base::Client& client,
                                                std::string_view manifestAddress,
                                                std::string_view origin, base::ByteView key) {
  releases::BodyHandler body;
  body.limit = desktopManifestLimit;
  body.onResponse = [](const base::Response& r) -> base::Status {
    // A declared length over the limit ends the request early. An answer without a length is
    // caught by bodyOverLimit after the transfer.
    if (r.contentLength && *r.contentLength > std::int64_t(desktopManifestLimit)) {
      return fail(std::string(kSizeLimitText));
    }
    return {};
  };
  auto resp = desktopReleaseGET(deadline, client, manifestAddress, "application/json", body);
  if (!resp) return fail(resp.error());
  if (resp->bodyOverLimit) return fail(std::string(kSizeLimitText));
  return parseDesktopRelease(resp->body, origin, key);
}

base::Result<desktopRelease> parseDesktopRelease(std::string_view manifest, std::string_view origin,
                                                 base::ByteView key) {
  // Checked here as well, because this function can be called with a text that did not come
  // through readDesktopRelease.
  if (manifest.size() > desktopManifestLimit) return fail(std::string(kSizeLimitText));
  auto release = decodeDesktopRelease(manifest);
  if (!release) return release;
  // A decoded but unverified release never leaves this function; the caller gets the error
  // instead.
  if (auto s = verifyDesktopRelease(*release, origin, key); !s) return fail(s.error());
  return release;
}

bool validDesktopVersion(std::string_view v) {
  int parts = 0;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    bool digits = !part.empty() && part.size() <= 9 &&
                  part.find_first_not_of("0123456789") == std::string_view::npos;
    // Without leading zeros a version has one spelling, and so one file name and one address.
    // "1.10.0" passes; "1.02.0" and "1..0" do not.
    if (!digits || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 3;
    v.remove_prefix(dot + 1);
  }
}

// Compares numbers, not text: 1.10.0 against 1.9.0 gives 1, because 10 is greater than 9 in the
// second place. Components that b lacks count as 0.
int compareDesktopVersions(std::string_view a, std::string_view b) {
  auto x = versionNumbers(a), y = versionNumbers(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t other = i < y.size() ? y[i] : 0;
    if (x[i] < other) return -1;
    if (x[i] > other) return 1;
  }
  return 0;
}

// A failed read counts as no newer release, and so does the running version itself, for which the
// comparison gives 0.
bool isNewerVerifiedDesktopRelease(const base::Result<desktopRelease>& read) {
  return read && validDesktopVersion(read->Version) &&
         compareDesktopVersions(read->Version, settings::messengerVersion) == 1;
}

// These are the exact bytes the signature covers, so any change to order, line ends or number
// format invalidates signatures already made. The address is not among them; verifyDesktopRelease
// ties it to the signed version instead.
std::string desktopReleaseMessage(const desktopRelease& r) {
  return std::string(desktopReleaseHeader) + r.Version + "\n" + r.SHA256 + "\n" +
         std::to_string(r.Size) + "\n";
}

// Names both the file on the server and the one in the cache, so a change here moves the two
// together.
std::string desktopReleaseFileName(std::string_view version) {
  return "Qavira-Desktop-" + std::string(version) + "-Windows-x64.exe";
}

std::string desktopDownloadURL(std::string_view origin, std::string_view version) {
  return std::string(origin) + std::string(desktopAssetsPath) + desktopReleaseFileName(version);
}

// The keys must match those that decodeDesktopRelease accepts, since it refuses unknown ones.
std::string encodeDesktopRelease(const desktopRelease& r) {
  base::Json j = base::Json::object();
  j["version"] = r.Version;
  j["windowsExe"] = r.WindowsExe;
  j["sha256"] = r.SHA256;
  j["size"] = r.Size;
  j["signature"] = r.Signature;
  return base::encode(j);
}

base::Status verifyDesktopRelease(const desktopRelease& r, std::string_view origin,
                                  base::ByteView key) {
  // Comes first because the version goes into the address below and later into a file name; digits
  // and dots cannot form another folder.
  if (!validDesktopVersion(r.Version)) return fail("desktop release version is invalid");
  // The address is worked out from origin and version and must match in full, so a manifest cannot
  // point the download elsewhere.
  if (r.WindowsExe != desktopDownloadURL(origin, r.Version)) {
    return fail("desktop release does not identify the expected download");
  }
  auto hash = base::hexDecode(r.SHA256);
  // Encoding the bytes back must give the same text, which leaves one accepted spelling. The later
  // checks rely on it, as they compare digests as text.
  if (!hash || hash->size() != 32 || base::hexEncode(*hash) != r.SHA256) {
    return fail("desktop release SHA-256 is invalid");
  }
  if (r.Size < 1 || r.Size > desktopMaxSize) {
    return fail("desktop release byte size is outside the allowed range");
  }
  auto sig = base::base64Decode(r.Signature, base::Base64::Std);
  // An Ed25519 signature has 64 bytes. The lengths of signature and key are tested before the
  // verification call, which the short circuit then skips.
  if (!sig || sig->size() != 64 || base::base64Encode(*sig) != r.Signature || key.size() != 32 ||
      !base::ed25519Verify(key, base::asBytes(desktopReleaseMessage(r)), *sig)) {
    return fail("desktop release signature could not be verified");
  }
  return {};
}

base::Result<Path> desktopReleaseCache(const Path& localAppData) {
  // A relative folder would depend on the current directory of the process.
  if (localAppData.empty() || !localAppData.is_absolute()) {
    return fail("the local application data folder is not an absolute path");
  }
  return localAppData / "Qavira Desktop" / "Releases";
}

// False means that the file is absent or has other contents, so a download may put the right one
// there. An error means that the path could not be examined or read, or holds something that must
// not be replaced.
base::Result<bool> verifiedDesktopFile(const Path& path, const desktopRelease& release) {
  auto examined = releases::examine(path);
  if (!examined) return fail(examined.error());
  if (!*examined) return false;
  const releases::FileInfo& seen = **examined;
  if (seen.kind != releases::FileKind::Regular) {
    return fail("desktop release cache destination is not a regular file");
  }
  // The sign is tested before the conversion, where -1 would turn into a huge unsigned number.
  // Comparing sizes first also saves hashing a file that cannot match.
  if (release.Size < 0 || seen.size != std::uint64_t(release.Size)) return false;
  auto file = File::openRead(path);
  if (!file) return fail(file.error());
  auto opened = file->info();
  if (!opened) return fail(opened.error());
  // The path was examined before the file was opened. Equal ids show that both steps saw the same
  // file and not one swapped in between.
  if (opened->id != seen.id) return fail("desktop release cache file changed during verification");
  releases::HashWriter hash;
  // One byte more than expected is allowed, so that a file which has grown shows up: with a size
  // of 100, a count of 101 fails the comparison below.
  if (auto s = releases::copyAtMost(*file, hash, seen.size + 1); !s) return fail(s.error());
  return hash.count() == seen.size && hash.hexDigest() == release.SHA256;
}

base::Result<Path> downloadDesktopRelease(base::Deadline deadline, const Path& cacheFolder,
                                          const desktopRelease& release,
                                          const DesktopReleaseSource& source) {
  auto key = releaseVerificationKey(source.keyText);
  if (!key) return fail(key.error());
  auto client = base::Client(source.transport).withTimeout(desktopDownloadTimeout);
  return downloadVerifiedDesktopRelease(deadline, client, cacheFolder, source.origin, release,
                                        *key);
}

base::Result<Path> downloadDesktopRelease(base::Deadline deadline, const Path& cacheFolder,
                                          const desktopRelease& release) {
  return downloadDesktopRelease(deadline, cacheFolder, release, DesktopReleaseSource::builtIn());
}

base::Result<Path> downloadVerifiedDesktopRelease(base::Deadline deadline,
                                                  const base::Client& client,
                                                  const Path& cacheFolder, std::string_view origin,
                                                  const desktopRelease& release,
                                                  base::ByteView key) {
  // The release comes from the caller, and its version, address and size are used below, so it is
  // verified again before anything is created.
  if (auto s = verifyDesktopRelease(release, origin, key); !s) return fail(s.error());
  if (passed(deadline)) return fail(deadlineError());
  if (auto s = releases::createFolders(cacheFolder); !s) return fail(s.error());
  Path target = cacheFolder / desktopReleaseFileName(release.Version);
  auto ready = verifiedDesktopFile(target, release);
  if (!ready) return fail(ready.error());
  // A matching file in the cache is returned without any request.
  if (*ready) return target;

  // Declared before the writers, so it is destroyed after them; toTemp holds a reference to it.
  TempFile temp;
  TempWriter toTemp(temp);
  // Takes the count and the digest of the chunks while passing them on to the temporary file, so
  // the download need not be read back for its check.
  releases::HashWriter copy(&toTemp);
  releases::BodyHandler body;
  body.limit = static_cast<std::size_t>(release.Size);  // size + 1 bytes at most arrive
  body.onResponse = [&](const base::Response& r) -> base::Status {
    if (r.contentLength && *r.contentLength != release.Size) {
      return fail("desktop download byte size differs from the verified manifest");
    }
    // Created once the head has been accepted, so a refused answer leaves nothing on disk. It lies
    // in the target's own folder, so the replacement stays on one volume.
    auto created = File::createTemp(cacheFolder, desktopDownloadPrefix);
    if (!created) return fail(created.error());
    temp.file = std::move(created->first);
    temp.path = std::move(created->second);
    return {};
  };
  body.onBody = [&copy](base::ByteView chunk) { return copy.write(chunk); };
  auto resp =
      desktopReleaseGET(deadline, client, release.WindowsExe, "application/octet-stream", body);
  if (!resp) return fail(resp.error());
  // The count also catches a body that ended early, which the limit alone would let through.
  if (resp->bodyOverLimit || copy.count() != std::uint64_t(release.Size) ||
      copy.hexDigest() != release.SHA256) {
    return fail("desktop download does not match the verified manifest");
  }
  if (passed(deadline)) return fail(deadlineError());
  // The contents are flushed before the file gets its final name, and a failed flush or close
  // stops the download short of the target.
  if (auto s = temp.file->sync(); !s) return fail(s.error());
  if (auto s = temp.file->close(); !s) return fail(s.error());

  auto done = verifiedDesktopFile(target, release);
  if (!done) return fail(done.error());
  if (*done) return target;  // another process finished first
  // The replacement can fail because another process put its copy there after the check above. If
  // the target now verifies, that copy is as good as this one, and the destructor removes the
  // temporary file.
  if (auto s = releases::replaceFile(temp.path, target); !s) {
    auto now = verifiedDesktopFile(target, release);
    if (now && *now) return target;
    return fail(s.error());
  }
  temp.path.clear();  // it is the target now
  return target;
}

}  // namespace messenger

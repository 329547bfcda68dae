// What the Messenger's release updates and the launcher's suite updates have in common: the
// version syntax, the release key and signature, strict manifest decoding, the GET of a release
// resource, the manifest read within its size limit, the verified download and the check of a
// file on disk. Each caller passes its own texts and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/http.hpp"
#include "base/io.hpp"
#include "base/stop.hpp"

namespace releases {

// Where releases come from and whom they must be signed by.
struct Source {
  std::string origin;   // "https://host", no trailing slash
  std::string keyText;  // the release verification key, standard Base64
  base::ClientOptions transport;
  // The program's own build settings, with `transport`.
  static Source builtIn(base::ClientOptions transport);
};

// A release client's transport: direct connections, `connect` for the TCP connection and again
// for the TLS handshake, `headers` for the response head, headers up to 65,536 bytes, HTTP/2
// where the server offers it; no overall limit (each use adds its own).
base::ClientOptions transport(std::chrono::seconds connect, std::chrono::seconds headers);

// Three dot-separated numbers, each "0" or up to nine digits without a leading zero.
bool validVersion(std::string_view version);
// -1, 0 or 1: the components of `a` against those of `b` as numbers, a missing one as 0.
int compareVersions(std::string_view a, std::string_view b);
// Exactly 64 lower-case hexadecimal digits.
bool validSHA256(std::string_view hex);

// A release verification key: standard Base64, strictly, of exactly 32 bytes; otherwise the
// error `invalid`.
base::Result<base::Bytes> decodeKey(std::string_view text, std::string_view invalid);

// What a release signature signs: `header`, then version, SHA-256 and size in decimal, each
// followed by "\n".
std::string signedMessage(std::string_view header, std::string_view version,
                          std::string_view sha256, std::int64_t size);
// How a signature's standard Base64 text may be written.
enum class SignatureText {
  Exact,    // exactly as the encoder writes the 64 bytes: no line breaks, padding, no spare bits
  Wrapped,  // the same, but line breaks (CR and LF) anywhere in it are skipped
};

// Whether `signature`, standard Base64 of 64 bytes written as `form` allows, is a plain Ed25519
// signature of `message` by the 32-byte `key`.
bool signatureVerifies(base::ByteView key, std::string_view message, std::string_view signature,
                       SignatureText form = SignatureText::Exact);

// Decodes a manifest's one JSON value strictly: an object with no keys but those of `texts` and
// "size" (an integer), matched in any letter case, the last of a repeated key counting, null as
// empty; null for the whole value leaves every field empty. `what` names the record in the error
// of another kind of value ("json: cannot read array into a <what>"). The decoder's errors come
// back unchanged; base::errJSONTrailing marks data after the value.
base::Status decodeManifest(std::string_view manifest, std::string_view what,
                            std::initializer_list<std::pair<std::string_view, std::string*>> texts,
                            std::int64_t& size);

// What a GET does with an accepted answer, in place of an open response body: the answer is
// checked when its head arrives, then its body is streamed; ending the request closes the body.
struct BodyHandler {
  // Runs before any body byte; an error ends the request and is returned.
  std::function<base::Status(const base::Response&)> onResponse;
  // Receives the body in order; without it the body is collected in Response::body.
  std::function<base::Status(base::ByteView)> onBody;
  // Reading stops once more than this many body bytes arrived (base::Response::bodyOverLimit).
  std::optional<std::size_t> limit;
};

// A GET of a release resource.
struct Get {
  std::string address;
  std::string accept;  // the "Accept" value
  base::Deadline deadline;
  std::optional<base::Stop> cancel;
  // The error of an answer whose status is not 200.
  std::function<base::Error(int status)> refused;
};

// Sends `request` asking for the "identity" encoding; redirects are never followed. The status
// is checked on the answer's head, so that a refused answer's body is never read; then
// body.onResponse runs. The response is returned once the body ended.
base::Result<base::Response> get(const base::Client& client, const Get& request,
                                 const BodyHandler& body);

// One GET of a caller's resource with the given body handling.
using Fetch = std::function<base::Result<base::Response>(const BodyHandler& body)>;

// The body of a manifest of at most `limit` bytes. A longer body, or a declared length above the
// limit (refused before any body byte is read), fails with `tooLarge`.
base::Result<std::string> readManifest(const Fetch& fetch, std::size_t limit,
                                       std::string_view tooLarge);

// What a release file must be.
struct Expected {
  std::int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

// A writer that hashes and counts what passes through to an optional inner writer.
class HashWriter final : public base::Writer {
 public:
  explicit HashWriter(base::Writer* inner = nullptr) : inner_(inner) {}
  base::Status write(base::ByteView data) override;
  std::uint64_t count() const { return count_; }
  // Lower-case hexadecimal SHA-256 of everything written.
  std::string hexDigest();

 private:
  base::Writer* inner_;
  base::Sha256 hash_;
  std::uint64_t count_ = 0;
};

// Copies at most one byte more than the expected size from `r` into `w` (when given) and tells
// whether exactly the expected bytes came.
base::Result<bool> copyChecked(base::Reader& r, base::Writer* w, const Expected& want);

// A download of a release file.
struct Download {
  Expected want;
  std::string sizeDiffers;  // the error of a declared length other than the expected size
  std::string differs;      // the error of bytes other than the expected ones
  // The writer the body goes to, made once the answer's head has passed every check.
  std::function<base::Result<base::Writer*>()> open;
};

// Fetches a release file, reading at most one byte more than its size; what arrives goes to the
// writer from `open`, counted and hashed on the way.
base::Status download(const Fetch& fetch, const Download& d);

// How a file on disk compares with a release file.
enum class Check { Missing, NotRegular, OtherSize, Replaced, OtherBytes, Same };

struct Checked {
  Check outcome = Check::Missing;
  std::optional<base::File> file;  // open for reading when the outcome is Same
};

// Examines `path` without following links; a regular file of the expected size is opened
// without following links, made sure to be the file examined, and read against the hash.
base::Result<Checked> checkFile(const base::Path& path, const Expected& want);

}  // namespace releases

#include "releases/releases.hpp"

#include <build_settings.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace releases {
namespace {

using base::fail;

// The components of a version text; a component that is not a number reads as 0.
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

bool known(std::string_view key,
           std::initializer_list<std::pair<std::string_view, std::string*>> texts) {
  if (base::equalFoldASCII(key, "size")) return true;
  return std::any_of(texts.begin(), texts.end(),
                     [&](const auto& t) { return base::equalFoldASCII(key, t.first); });
}

bool matches(HashWriter& hash, const Expected& want) {
  return want.size >= 0 && hash.count() == std::uint64_t(want.size) &&
         hash.hexDigest() == want.sha256;
}

}  // namespace

Source Source::builtIn(base::ClientOptions transport) {
  return {std::string(settings::siteOrigin), std::string(settings::releaseKey),
          std::move(transport)};
}

base::ClientOptions transport(std::chrono::seconds connect, std::chrono::seconds headers) {
  base::ClientOptions o;
  o.connectTimeout = connect;
  o.tlsHandshakeTimeout = connect;
  o.responseHeaderTimeout = headers;
  o.maxResponseHeaderBytes = 65536;
  o.http2 = true;
  return o;
}

bool validVersion(std::string_view v) {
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

int compareVersions(std::string_view a, std::string_view b) {
  auto x = versionNumbers(a), y = versionNumbers(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t other = i < y.size() ? y[i] : 0;
    if (x[i] < other) return -1;
    if (x[i] > other) return 1;
  }
  return 0;
}

bool validSHA256(std::string_view h) {
  return h.size() == 64 && h.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

base::Result<base::Bytes> decodeKey(std::string_view text, std::string_view invalid) {
  auto key = base::base64Decode(text, base::Base64::Std);
  if (!key || key->size() != 32) return fail(std::string(invalid));
  return key;
}

std::string signedMessage(std::string_view header, std::string_view version,
                          std::string_view sha256, std::int64_t size) {
  return std::string(header) + std::string(version) + "\n" + std::string(sha256) + "\n" +
         std::to_string(size) + "\n";
}

bool signatureVerifies(base::ByteView key, std::string_view message, std::string_view signature,
                       SignatureText form) {
  std::string text(signature);
  if (form == SignatureText::Wrapped) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  }
  auto sig = base::base64Decode(text, base::Base64::Std);
  return sig && sig->size() == 64 && base::base64Encode(*sig) == text && key.size() == 32 &&
         base::ed25519Verify(key, base::asBytes(message), *sig);
}

base::Status decodeManifest(std::string_view manifest, std::string_view what,
                            std::initializer_list<std::pair<std::string_view, std::string*>> texts,
                            std::int64_t& size) {
  auto doc = base::decodeOne(manifest);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return fail("json: cannot read " + std::string(doc->type_name()) + " into a " +
                std::string(what));
  }
  for (const auto& item : doc->items()) {
    if (!known(item.key(), texts)) return fail("json: unknown field \"" + item.key() + "\"");
  }
  constexpr auto ci = base::Case::Ignore;
  for (auto [key, field] : texts) {
    auto v = base::readString(*doc, key, ci);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  auto n = base::readInt(*doc, "size", ci);
  if (!n) return fail(n.error());
  size = *n;
  return {};
}

base::Result<base::Response> get(const base::Client& client, const Get& request,
                                 const BodyHandler& body) {
  base::Request req;
  req.url = request.address;
  req.deadline = request.deadline;
  req.cancel = request.cancel;
  req.headers.set("Accept", request.accept);
  req.headers.set("Accept-Encoding", "identity");
  req.bodyLimit = body.limit;
  req.onBody = body.onBody;
  req.onHeaders = [&](const base::Response& r) -> base::Status {
    if (r.status != 200) return fail(request.refused(r.status));
    return body.onResponse ? body.onResponse(r) : base::Status();
  };
  return client.send(req);
}

base::Result<std::string> readManifest(const Fetch& fetch, std::size_t limit,
                                       std::string_view tooLarge) {
  BodyHandler body;
  body.limit = limit;
  body.onResponse = [&](const base::Response& r) -> base::Status {
    if (r.contentLength && *r.contentLength > std::int64_t(limit)) {
      return fail(std::string(tooLarge));
    }
    return {};
  };
  auto resp = fetch(body);
  if (!resp) return fail(resp.error());
  if (resp->bodyOverLimit) return fail(std::string(tooLarge));
  return std::move(resp->body);
}

base::Status HashWriter::write(base::ByteView data) {
  if (inner_) {
    if (auto s = inner_->write(data); !s) return s;
  }
  hash_.update(data);
  count_ += data.size();
  return {};
}

std::string HashWriter::hexDigest() {
  auto d = hash_.final();
  return base::hexEncode(base::ByteView(d));
}

base::Result<bool> copyChecked(base::Reader& r, base::Writer* w, const Expected& want) {
  HashWriter copy(w);
  auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(want.size, 0)) + 1;
  if (auto s = base::copyAtMost(r, copy, max); !s) return fail(s.error());
  return matches(copy, want);
}

base::Status download(const Fetch& fetch, const Download& d) {
  base::Writer* out = nullptr;
  HashWriter hash;  // counts and hashes; the bytes go to `out` first
  BodyHandler body;
  body.limit = static_cast<std::size_t>(std::max<std::int64_t>(d.want.size, 0));
  body.onResponse = [&](const base::Response& r) -> base::Status {
    if (r.contentLength && *r.contentLength != d.want.size) return fail(d.sizeDiffers);
    auto opened = d.open();
    if (!opened) return fail(opened.error());
    out = *opened;
    return {};
  };
  body.onBody = [&](base::ByteView chunk) -> base::Status {
    if (auto s = out->write(chunk); !s) return s;
    return hash.write(chunk);
  };
  auto resp = fetch(body);
  if (!resp) return fail(resp.error());
  if (resp->bodyOverLimit || !matches(hash, d.want)) return fail(d.differs);
  return {};
}

base::Result<Checked> checkFile(const base::Path& path, const Expected& want) {
  auto examined = base::examine(path);
  if (!examined) return fail(examined.error());
  if (!*examined) return Checked{Check::Missing, std::nullopt};
  const base::FileInfo& seen = **examined;
  if (seen.kind != base::FileKind::Regular) return Checked{Check::NotRegular, std::nullopt};
  if (want.size < 0 || seen.size != std::uint64_t(want.size))
    return Checked{Check::OtherSize, std::nullopt};
  // Nobody may change the file while it is checked and until it is let go.
  auto file = base::File::openRead(path, base::Links::DoNotFollow, base::Sharing::ReadOnly);
  if (!file) return fail(file.error());
  auto opened = file->info();
  if (!opened) return fail(opened.error());
  if (opened->id != seen.id) return Checked{Check::Replaced, std::nullopt};
  auto same = copyChecked(*file, nullptr, want);
  if (!same) return fail(same.error());
  if (!*same) return Checked{Check::OtherBytes, std::nullopt};
  return Checked{Check::Same, std::move(*file)};
}

}  // namespace releases

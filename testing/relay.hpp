// Both ends of the relay protocol in tests: a TLS identity for test servers and its pin, and one
// end of a JSON-lines conversation driven by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qvtest {

// One self-signed certificate and key for every test server of the program.
inline const base::TlsIdentity& serverIdentity() {
  static const base::TlsIdentity id = [] {
    auto r = base::makeSelfSignedCert();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::TlsIdentity{};
  }();
  return id;
}

// The certificate pin of `id` as relay settings write it: 64 hexadecimal digits.
inline std::string pinHex(const base::TlsIdentity& id = serverIdentity()) {
  return base::hexEncode(base::certSHA256(id.certDer));
}

// One end of a conversation of JSON lines over a connection: each line one message. Reads and
// writes wait 5 seconds unless told otherwise.
class LinePeer {
 public:
  explicit LinePeer(std::unique_ptr<base::Conn> c) : conn(std::move(c)), r_(*conn, 1 << 20) {}

  void sendRaw(std::string_view text) {
    conn->setWriteDeadline(base::after(std::chrono::seconds(5)));
    auto st = conn->write(base::asBytes(text));
    EXPECT_TRUE(st) << st.error().text();
  }
  void send(const base::Json& m) { sendRaw(base::encode(m) + "\n"); }

  // The next line with its "\n".
  base::Result<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    conn->setReadDeadline(base::after(limit));
    return r_.readUntil('\n', 1 << 20);
  }
  // The next line as JSON; null when the connection ended or stayed silent for `limit`.
  base::Json read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto t = readLine(limit);
    if (!t) return nullptr;
    auto j = base::decodeOne(*t);
    EXPECT_TRUE(j) << *t;
    return j ? *j : nullptr;
  }
  // Bytes after the lines (on an attached connection); empty when they did not come.
  std::string readBytes(std::size_t n) {
    std::string out(n, '\0');
    conn->setReadDeadline(base::after(std::chrono::seconds(5)));
    auto st = base::readFull(r_, {reinterpret_cast<std::uint8_t*>(out.data()), n});
    EXPECT_TRUE(st) << st.error().text();
    return st ? out : std::string();
  }

  std::unique_ptr<base::Conn> conn;

 private:
  base::BufReader r_;
};

}  // namespace qvtest

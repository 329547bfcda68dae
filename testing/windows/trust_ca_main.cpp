// qvtrust: adds a test's CA certificate (PEM) to the Windows "Root" store of the current user,
// or removes it again, so that programs that trust the Windows store trust a test site.
//   qvtrust add|remove CERT.pem
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "base/file.hpp"
#include "base/text.hpp"

namespace {

// The DER bytes of the first certificate in a PEM text.
std::string derOf(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  auto b = pem.find(begin), e = pem.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return {};
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size())) {
    if (c != '\r' && c != '\n' && c != ' ') body.push_back(c);
  }
  auto der = base::base64Decode(body);
  return der ? std::string(der->begin(), der->end()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc == 3 ? argv[1] : "";
  if (op != "add" && op != "remove") {
    std::fprintf(stderr, "usage: qvtrust add|remove CERT.pem\n");
    return 2;
  }
  auto pem = base::readFile(base::pathOf(argv[2]), 1 << 20);
  const std::string der = pem ? derOf(*pem) : std::string();
  if (der.empty()) {
    std::fprintf(stderr, "qvtrust: no certificate in %s\n", argv[2]);
    return 1;
  }
  const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  const auto size = static_cast<DWORD>(der.size());
  if (op == "add") {
    if (!CertAddEncodedCertificateToSystemStoreW(L"Root", bytes, size)) {
      std::fprintf(stderr, "qvtrust: adding failed (%lu)\n", GetLastError());
      return 1;
    }
    return 0;
  }
  HCERTSTORE store = CertOpenSystemStoreW(0, L"Root");
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, size);
  if (store == nullptr || cert == nullptr) return 1;
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  bool removed = found != nullptr && CertDeleteCertificateFromStore(found);
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  return removed ? 0 : 1;
}

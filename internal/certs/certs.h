// Certificates for the HTTPS servers we run ourselves: a fresh P-256 key and an X.509
// certificate for it, self-signed or issued by another such pair, in PEM or DER form.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace certs {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct CertKey {
  X509Ptr cert;
  KeyPtr key;
  std::string CertPEM() const;
  // The private key in PKCS #8 PEM; a secret, to be wiped by whoever keeps it.
  std::string KeyPEM() const;
  std::string DER() const;
};

struct CertRequest {
  std::string CommonName;
  // Host names and addresses the certificate is for (subjectAltName); none for an authority.
  std::vector<std::string> Names;
  // Valid from an hour ago for this long.
  std::chrono::seconds Validity = std::chrono::hours(24 * 365);
  // An authority that may sign others, rather than a server certificate.
  bool Authority = false;
  // Who signs it; self-signed when null.
  const CertKey* Issuer = nullptr;
};

base::Result<CertKey> MakeCert(const CertRequest& r);

}  // namespace certs

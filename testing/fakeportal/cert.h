// Certificates made at start for the fake portal: a self-signed one, or one issued by a fresh
// test authority, both for "localhost" and 127.0.0.1.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fakeportal {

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
  std::string DER() const;
};

// A new P-256 key and a certificate for localhost and 127.0.0.1, valid from an hour ago for a
// year: self-signed when issuer is null, else signed by it.
CertKey MakeCert(const CertKey* issuer, bool isCA, const std::string& commonName);

}  // namespace fakeportal

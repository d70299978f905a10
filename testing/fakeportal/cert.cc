/*
 * Builds test certificates in memory with OpenSSL and turns them into PEM text or raw DER bytes.
 * MakeCert generates a key, fills in the certificate, adds extensions through addExt and signs
 * last, because the signature covers everything set before it. The issuer supplies both the issuer
 * name and the signing key, so an authority has to exist before the certificates it signs.
 */
#include "testing/fakeportal/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace fakeportal {

namespace {
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // A value OpenSSL cannot parse gives null, and the extension is then left out without an error.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}
}  // namespace

std::string CertKey::CertPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string CertKey::DER() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return s;
}

CertKey MakeCert(const CertKey* issuer, bool isCA, const std::string& commonName) {
  CertKey ck;
  ck.key.reset(EVP_EC_gen("P-256"));
  ck.cert.reset(X509_new());
  X509* c = ck.cert.get();
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the DER integer needs no leading zero byte and fits in 16 bytes: a
  // first byte of 0xf3 becomes 0x73.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
  X509_set_pubkey(c, ck.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509* iss = issuer != nullptr ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  if (isCA) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
  }
  // Hashes the public key, so the key must already be set; "keyid:always" below takes the same
  // identifier from the issuer.
  addExt(c, iss, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExt(c, iss, NID_authority_key_identifier, "keyid:always");
  X509_sign(c, issuer != nullptr ? issuer->key.get() : ck.key.get(), EVP_sha256());
  return ck;
}

}  // namespace fakeportal

#include "internal/certs/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "internal/cloud/http.h"

namespace certs {

namespace {

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string drain(BIO* b, bool secret) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  if (secret) OPENSSL_cleanse(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

std::string CertKey::CertPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  return drain(b, false);
}

std::string CertKey::KeyPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return drain(b, true);
}

std::string CertKey::DER() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return s;
}

base::Result<CertKey> MakeCert(const CertRequest& r) {
  CertKey ck;
  ck.key.reset(EVP_EC_gen("P-256"));
  ck.cert.reset(X509_new());
  if (!ck.key || !ck.cert) return base::Fail("certificate: cannot make a key");
  X509* c = ck.cert.get();
  X509_set_version(c, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail("certificate: no random bytes");
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(r.Validity.count()));
  X509_set_pubkey(c, ck.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(r.CommonName.c_str()),
                             -1, -1, 0);
  X509* iss = r.Issuer != nullptr ? r.Issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(iss));
  std::string san;
  for (const std::string& n : r.Names) {
    if (n.empty()) continue;
    if (!san.empty()) san += ",";
    san += (cloud::IsIPAddress(n) ? "IP:" : "DNS:") + n;
  }
  bool ok = true;
  if (r.Authority) {
    ok = addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(c, iss, NID_ext_key_usage, "serverAuth") && (san.empty() || addExt(c, iss, NID_subject_alt_name, san));
  }
  ok = ok && addExt(c, iss, NID_subject_key_identifier, "hash");
  if (r.Issuer != nullptr) ok = ok && addExt(c, iss, NID_authority_key_identifier, "keyid:always");
  if (!ok) return base::Fail("certificate: cannot add its extensions");
  if (X509_sign(c, r.Issuer != nullptr ? r.Issuer->key.get() : ck.key.get(), EVP_sha256()) <= 0) {
    return base::Fail("certificate: cannot sign it");
  }
  return ck;
}

}  // namespace certs

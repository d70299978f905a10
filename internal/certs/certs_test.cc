#include "internal/certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace certs {
namespace {

// What a TLS peer would make of the certificate: the names it is for, and whether the chain holds.
bool matchesHost(X509* c, const std::string& host) { return X509_check_host(c, host.data(), host.size(), 0, nullptr) == 1; }
bool matchesIP(X509* c, const char* ip) { return X509_check_ip_asc(c, ip, 0) == 1; }

bool verifies(const CertKey& leaf, const CertKey& root) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.cert.get(), nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(Certs, SelfSignedServerCertificate) {
  auto ck = MakeCert({.CommonName = "nas", .Names = {"nas.example", "127.0.0.1", ""}});
  ASSERT_TRUE(ck) << ck.error();
  X509* c = ck->cert.get();
  EXPECT_TRUE(matchesHost(c, "nas.example"));
  EXPECT_FALSE(matchesHost(c, "other.example"));
  EXPECT_TRUE(matchesIP(c, "127.0.0.1"));
  EXPECT_FALSE(matchesIP(c, "127.0.0.2"));
  EXPECT_EQ(X509_check_ca(c), 0);
  EXPECT_TRUE(verifies(*ck, *ck));  // its own root
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(c), nullptr), -1);
  time_t later = time(nullptr) + 364L * 24 * 3600;
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(c), &later), 1);

  // The PEM forms load back as the same pair; the DER form is the certificate's.
  std::string certPEM = ck->CertPEM(), keyPEM = ck->KeyPEM();
  BIO* b = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
  X509Ptr back(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  b = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  ASSERT_TRUE(back && key);
  EXPECT_EQ(X509_cmp(back.get(), c), 0);
  EXPECT_EQ(X509_check_private_key(back.get(), key.get()), 1);
  std::string der = ck->DER();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr fromDER(d2i_X509(nullptr, &p, long(der.size())));
  ASSERT_TRUE(fromDER);
  EXPECT_EQ(X509_cmp(fromDER.get(), c), 0);
}

TEST(Certs, IssuedByAnAuthority) {
  auto ca = MakeCert({.CommonName = "test authority", .Authority = true});
  ASSERT_TRUE(ca);
  auto leaf = MakeCert({.CommonName = "portal", .Names = {"localhost"}, .Issuer = &*ca});
  auto stranger = MakeCert({.CommonName = "other authority", .Authority = true});
  ASSERT_TRUE(leaf && stranger);
  EXPECT_EQ(X509_check_ca(ca->cert.get()), 1);
  EXPECT_TRUE(verifies(*leaf, *ca));
  EXPECT_FALSE(verifies(*leaf, *stranger));
  EXPECT_FALSE(verifies(*leaf, *leaf));  // not self-signed
  EXPECT_TRUE(matchesHost(leaf->cert.get(), "localhost"));
  EXPECT_NE(leaf->DER(), ca->DER());
}

}  // namespace
}  // namespace certs

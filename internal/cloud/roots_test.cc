// The system's root certificates in the connection check: a server named by its host name and
// issued by an authority the system trusts is accepted without a pin. The servers here are small
// TLS servers of OpenSSL's own, so the test also runs in the Windows build (under Wine there, with
// the Windows ROOT store itself).
#include "internal/cloud/http.h"

// Before OpenSSL's headers, which bring <windows.h> and its macros on Windows.
#include "platform/win/host.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/task.h"
#include "internal/certs/certs.h"

namespace cloud {

// The platform's host, handed down by this test program's main as a program's main hands it to
// the components.
win::Host* platform = nullptr;

namespace {

// An HTTPS server on 127.0.0.1 that answers each request on a connection of its own with
// "200 hi" and counts the requests it has read. One connection at a time.
class TLSServer {
 public:
  static std::unique_ptr<TLSServer> Start(const certs::CertKey& cert) {
    std::unique_ptr<TLSServer> s(new TLSServer);
    s->ctx_ = SSL_CTX_new(TLS_server_method());
    if (s->ctx_ == nullptr || SSL_CTX_use_certificate(s->ctx_, cert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(s->ctx_, cert.key.get()) != 1) {
      return nullptr;
    }
    s->accept_ = BIO_new_accept("127.0.0.1:0");
    if (s->accept_ == nullptr || BIO_do_accept(s->accept_) <= 0) return nullptr;  // binds and listens
    const char* port = BIO_get_accept_port(s->accept_);
    if (port == nullptr) return nullptr;
    s->port_ = port;
    s->thread_ = base::Task([p = s.get()] { p->serve(); });
    return s;
  }

  ~TLSServer() {
    if (thread_.Started()) {
      stop_ = true;
      // Wakes the accept with a connection that is closed at once.
      if (BIO* poke = BIO_new_connect(("127.0.0.1:" + port_).c_str())) {
        (void)BIO_do_connect(poke);
        BIO_free_all(poke);
      }
      thread_.Join();
    }
    if (accept_ != nullptr) BIO_free_all(accept_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::string URL() const { return "https://localhost:" + port_ + "/hello"; }
  int Requests() const { return requests_; }

 private:
  TLSServer() = default;

  void serve() {
    while (!stop_) {
      if (BIO_do_accept(accept_) <= 0) continue;
      BIO* conn = BIO_pop(accept_);
      if (conn == nullptr) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_bio(ssl, conn, conn);
      if (!stop_ && SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        int n = 0;
        while (req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) req.append(buf, n);
        if (req.find("\r\n\r\n") != std::string::npos) {
          ++requests_;
          static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
          SSL_write(ssl, kReply, sizeof kReply - 1);
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);  // and the connection
      ERR_clear_error();
    }
  }

  SSL_CTX* ctx_ = nullptr;
  BIO* accept_ = nullptr;
  std::string port_;
  base::Task thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

// An authority and a server certificate it issued for "localhost".
struct Issued {
  certs::CertKey ca, server;
};
Issued issue(const std::string& name) {
  auto ca = certs::MakeCert({.CommonName = name, .Authority = true});
  EXPECT_TRUE(ca) << ca.error();
  auto server = certs::MakeCert({.CommonName = "localhost", .Names = {"localhost"}, .Issuer = &*ca});
  EXPECT_TRUE(server) << server.error();
  return {std::move(*ca), std::move(*server)};
}

// The platform's security calls, with the root certificates answered from a list.
class RootsFake : public win::Security {
 public:
  base::Result<win::Handle> OpenProcessToken(uint32_t access) override { return real_.OpenProcessToken(access); }
  base::Status CloseToken(win::Handle token) override { return real_.CloseToken(token); }
  base::Result<bool> TokenIsElevated(win::Handle token) override { return real_.TokenIsElevated(token); }
  base::Result<uint64_t> LookupPrivilegeValue(std::string_view name) override {
    return real_.LookupPrivilegeValue(name);
  }
  base::Result<uint32_t> AdjustTokenPrivileges(win::Handle token, uint64_t luid, uint32_t attributes) override {
    return real_.AdjustTokenPrivileges(token, luid, attributes);
  }
  base::Result<win::SecurityDescriptor> ConvertStringSecurityDescriptor(std::string_view sddl) override {
    return real_.ConvertStringSecurityDescriptor(sddl);
  }
  base::Status SetNamedSecurityInfo(std::string_view path, uint32_t object_type, uint32_t info,
                                    std::string_view owner, const win::Acl* dacl) override {
    return real_.SetNamedSecurityInfo(path, object_type, info, owner, dacl);
  }
  base::Result<std::vector<std::string>> SystemRootCertificates() override {
    ++calls;
    if (fail) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    return roots;
  }

  std::vector<std::string> roots;
  bool fail = false;
  int calls = 0;

 private:
  win::Security& real_ = platform->security();
};

base::Result<Reply> get(Transport& t, const std::string& url) {
  return t.Do(base::Background(), Request{.Method = "GET", .URL = url});
}

// Name-verified and unpinned: the roots come from the seam, read once for the transport and
// given to each of its connections.
TEST(SystemRoots, FromTheSeam) {
  Issued trusted = issue("Quillmoor Test Root"), other = issue("Quillmoor Other Root");
  auto good = TLSServer::Start(trusted.server);
  auto bad = TLSServer::Start(other.server);
  ASSERT_TRUE(good && bad);
  RootsFake sec;
  sec.roots = {"not a certificate", trusted.ca.DER()};
  auto t = Transport::New({.UseProxy = false, .Security = &sec});
  ASSERT_TRUE(t) << t.error();
  for (int i = 0; i < 2; ++i) {  // a connection each ("Connection: close")
    auto r = get(**t, good->URL());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, "hi");
  }
  EXPECT_EQ(good->Requests(), 2);
  EXPECT_EQ(sec.calls, 1);

  auto r = get(**t, bad->URL());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("untrusted server certificate: "), std::string::npos) << r.error();
  EXPECT_EQ(bad->Requests(), 0);  // refused before any request byte

  // Pins alone never ask for the roots.
  auto pinned = Transport::New({.Trust = {.Pins = {PinOf(trusted.server.DER())}, .PinOnly = true},
                                .UseProxy = false, .Security = &sec});
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(get(**pinned, good->URL()));
  EXPECT_EQ(sec.calls, 1);
}

// Roots that cannot be read leave the pins working and say so in a refusal.
TEST(SystemRoots, UnreadableStore) {
  Issued trusted = issue("Quillmoor Test Root");
  auto server = TLSServer::Start(trusted.server);
  ASSERT_TRUE(server);
  RootsFake sec;
  sec.fail = true;
  auto t = Transport::New({.UseProxy = false, .Security = &sec});
  ASSERT_TRUE(t) << t.error();
  auto r = get(**t, server->URL());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("untrusted server certificate: "), std::string::npos) << r.error();
  EXPECT_NE(r.error().Text().find("(the system's root certificates could not be read: " +
                                  win::ErrorText(win::ERROR_ACCESS_DENIED) + ")"),
            std::string::npos)
      << r.error();

  auto pinned = Transport::New({.Trust = {.Pins = {PinOf(trusted.server.DER())}}, .UseProxy = false, .Security = &sec});
  ASSERT_TRUE(pinned);
  auto ok = get(**pinned, server->URL());
  EXPECT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace cloud

#ifdef _WIN32
// After everything else: <windows.h> renames calls of the seam (LookupPrivilegeValue).
#include <windows.h>
#include <wincrypt.h>

namespace cloud {
namespace {

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A certificate added to the current user's ROOT store, taken out again at the end. Each change
// is made through a store of its own that is closed at once (Wine writes the store back on close).
class StoreRoot {
 public:
  // With `oid`: Windows' own restriction of the root to that purpose (the enhanced-key-usage
  // property).
  explicit StoreRoot(const std::string& der, const char* oid = nullptr) : der_(der) {
    ok_ = change([&](PCCERT_CONTEXT cert) {
      if (oid == nullptr) return true;
      LPSTR oids[] = {const_cast<LPSTR>(oid)};
      CERT_ENHKEY_USAGE usage{1, oids};
      DWORD n = 0;
      if (!::CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &n)) return false;
      std::vector<BYTE> enc(n);
      if (!::CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, enc.data(), &n)) return false;
      CRYPT_DATA_BLOB blob{n, enc.data()};
      return ::CertSetCertificateContextProperty(cert, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob) != FALSE;
    });
  }
  ~StoreRoot() {
    change([](PCCERT_CONTEXT cert) {
      return ::CertDeleteCertificateFromStore(::CertDuplicateCertificateContext(cert)) != FALSE;
    });
  }
  StoreRoot(const StoreRoot&) = delete;
  StoreRoot& operator=(const StoreRoot&) = delete;
  bool ok() const { return ok_; }

 private:
  // Adds the certificate (or finds it already there) and hands it to `f`.
  template <class F>
  bool change(F f) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return false;
    PCCERT_CONTEXT cert = nullptr;
    bool ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
                                                 static_cast<DWORD>(der_.size()), CERT_STORE_ADD_USE_EXISTING, &cert) &&
              f(cert);
    if (cert != nullptr) ::CertFreeCertificateContext(cert);
    ::CertCloseStore(store, 0);
    return ok;
  }

  std::string der_;
  bool ok_ = false;
};

// The Windows build trusts the ROOT store: a server issued by an authority added there is
// accepted by name without a pin; one issued by an authority that is not there, or by one that
// Windows keeps from server authentication, is refused.
TEST(SystemRoots, WindowsRootStore) {
  if (!underWine()) GTEST_SKIP() << "adding a root to the user's store asks the user on Windows";
  Issued trusted = issue("Quillmoor Test Root"), other = issue("Quillmoor Other Root"),
         signing = issue("Quillmoor Code Signing Root");
  StoreRoot added(trusted.ca.DER()), restricted(signing.ca.DER(), szOID_PKIX_KP_CODE_SIGNING);
  ASSERT_TRUE(added.ok() && restricted.ok());

  auto roots = platform->security().SystemRootCertificates();
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_NE(std::find(roots->begin(), roots->end(), trusted.ca.DER()), roots->end());
  EXPECT_EQ(std::find(roots->begin(), roots->end(), signing.ca.DER()), roots->end());

  auto good = TLSServer::Start(trusted.server);
  auto bad = TLSServer::Start(other.server);
  auto kept = TLSServer::Start(signing.server);
  ASSERT_TRUE(good && bad && kept);
  auto t = Transport::New({.UseProxy = false, .Security = &platform->security()});  // the platform's own seam
  ASSERT_TRUE(t) << t.error();
  auto r = get(**t, good->URL());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body, "hi");
  for (TLSServer* s : {bad.get(), kept.get()}) {
    auto refused = get(**t, s->URL());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("untrusted server certificate: "), std::string::npos) << refused.error();
    EXPECT_EQ(s->Requests(), 0);
  }
}

}  // namespace
}  // namespace cloud
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  cloud::platform = &win::Default();
  return RUN_ALL_TESTS();
}

// The identity's files are secrets: they are written with POSIX calls so that they are created
// owner-only (0600) from the first byte, into a temporary name that is renamed when complete.
#include "tools/plyxserver/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/text.h"

namespace plyxserver {

namespace {

// Gives the server a TLS certificate, its private key and a bearer access key that stay the same
// from one start to the next. LoadOrCreateIdentity looks for access.key in the state folder and
// then either loads all three files or makes new ones. Creation writes access.key after the two
// PEM files, so that order is what lets its presence stand for a complete set. Both paths compute
// the pin from the certificate itself, so it is never stored.
constexpr char kCertFile[] = "cert.pem";
constexpr char kKeyFile[] = "key.pem";
constexpr char kAccessFile[] = "access.key";

// Reads errno, so it must run before close, unlink or another call can overwrite the failing
// call's code.
base::Error sysError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

base::Result<std::string> readSecret(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("reading", path));
  struct stat st {};
  // The mask 077 picks the group and other bits: mode 0644 gives 044, so the file is cut back to
  // 0600.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    // Someone loosened it: the key stays a secret only if nobody else can read it.
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = sysError("reading", path);
      ::close(fd);
      return base::Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status writeSecret(const std::string& path, std::string_view data) {
  // The temporary name lies in the same folder, so the rename stays on one file system and
  // replaces the target in one step.
  std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  // O_EXCL refuses a file that already exists, which is why a leftover from an interrupted write
  // is unlinked first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(sysError("creating", tmp));
  bool ok = true;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    // A write may take fewer bytes than offered: if 60 of 100 go out, the next round offers the
    // remaining 40.
    if (ok) data.remove_prefix(static_cast<size_t>(n));
  }
  // The data is forced to disk before the rename, so the final name does not come to stand for
  // contents still unwritten.
  ok = ok && ::fsync(fd) == 0;
  // Built even on success, because close could change errno; the text is used only when something
  // failed.
  auto err = sysError("writing", tmp);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = sysError("renaming", tmp);
    (void)::unlink(tmp.c_str());
    return base::Fail(err);
  }
  return {};
}

cloud::Pin pinOf(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which has to be released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  cloud::Pin p = cloud::PinOf(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(std::max(len, 0))));
  OPENSSL_free(der);
  return p;
}

base::Result<Identity> load(const std::string& folder) {
  auto certPEM = readSecret(folder + "/" + kCertFile);
  if (!certPEM) return base::Fail(certPEM.error());
  auto keyPEM = readSecret(folder + "/" + kKeyFile);
  if (!keyPEM) return base::Fail(keyPEM.error());
  auto access = readSecret(folder + "/" + kAccessFile);
  if (!access) return base::Fail(access.error());
  Identity id;
  // The BIO reads the string's memory without copying it, so the string must outlive the BIO.
  BIO* b = BIO_new_mem_buf(certPEM->data(), static_cast<int>(certPEM->size()));
  id.Cert.reset(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  b = BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size()));
  id.Key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  // Wiped before the checks below, so the early returns leave no PEM text of the key behind
  // either.
  OPENSSL_cleanse(keyPEM->data(), keyPEM->size());
  if (!id.Cert || !id.Key) return base::Fail("{}: the certificate or its key cannot be read", folder);
  if (X509_check_private_key(id.Cert.get(), id.Key.get()) != 1) {
    return base::Fail("{}: the key does not belong to the certificate", folder);
  }
  std::string_view key = base::TrimRight(*access, "\r\n ");  // the line end and blanks an editor leaves
  if (key.size() < 16) return base::Fail("{}/{}: the access key is too short", folder, kAccessFile);
  id.AccessKey = std::string(key);
  id.Pin = pinOf(id.Cert.get());
  return id;
}

base::Result<Identity> create(const std::string& folder, const std::string& commonName,
                              const std::vector<std::string>& names) {
  auto made = certs::MakeCert({.CommonName = commonName, .Names = names, .Validity = std::chrono::hours(20 * 365 * 24)});
  if (!made) return base::Fail(made.error());
  Identity id;
  id.Created = true;
  std::array<std::byte, 32> raw{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size()) != 1) return base::Fail("no random bytes");
  id.AccessKey = base::Base64URL(raw);
  OPENSSL_cleanse(raw.data(), raw.size());

  std::string keyPEM = made->KeyPEM();
  // The status is held back until the PEM text is wiped, on failure as on success.
  auto st = writeSecret(folder + "/" + kKeyFile, keyPEM);
  OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
  if (!st) return base::Fail(st.error());
  if (st = writeSecret(folder + "/" + kCertFile, made->CertPEM()); !st) return base::Fail(st.error());
  // Last: its presence says the identity is complete.
  if (st = writeSecret(folder + "/" + kAccessFile, id.AccessKey + "\n"); !st) return base::Fail(st.error());
  // Taken before the certificate moves into the result, which leaves made->cert empty.
  id.Pin = pinOf(made->cert.get());
  id.Cert = std::move(made->cert);
  id.Key = std::move(made->key);
  return id;
}

}  // namespace

base::Result<Identity> LoadOrCreateIdentity(const std::string& dir, const std::string& commonName,
                                            const std::vector<std::string>& names) {
  std::string folder = dir + "/" + kStateFolder;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(sysError("creating", folder));
  struct stat st {};
  // An interrupted first start left no access.key, so create runs again and replaces any PEM files
  // already there. Once access.key exists, a load failure is returned instead of making a new
  // identity, which would change the pin and key in upload URLs already given out.
  if (::stat((folder + "/" + kAccessFile).c_str(), &st) == 0) return load(folder);
  return create(folder, commonName, names);
}

}  // namespace plyxserver

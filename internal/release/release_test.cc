/*
 * Tests signing, verifying and version order with keys made on the spot. Signer creates a fresh
 * key pair for each test that needs one, and signedManifest fills in a valid manifest and signs
 * its own Message(). The refusal cases each start from such a manifest and spoil one thing, so the
 * error text shows which check in Verify caught it.
 */
#include "internal/release/release.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace release {
namespace {

// A throwaway Ed25519 key pair that signs messages the way the release tooling does.
class Signer {
 public:
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(kctx.get(), &k), 1);
    key_.reset(k);
    // An in-out length: OpenSSL reads it as the room in pub_ and writes back the bytes used, 32
    // for Ed25519.
    size_t n = pub_.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub_.data()), &n), 1);
  }
  const PublicKey& pub() const { return pub_; }
  std::string Sign(const std::string& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    // An Ed25519 signature is always 64 bytes, so no first call to ask for the size is needed.
    std::vector<std::byte> sig(64);
    size_t n = sig.size();
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    return base::Base64(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  PublicKey pub_{};
};

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

Manifest signedManifest(const Signer& s) {
  Manifest m;
  m.Version = "1.2.3", m.Arch = "amd64", m.SHA256 = kDigest, m.Size = 1048576;
  // Signed last, since Message() prints the four fields set above; a field changed after this
  // point no longer matches the signature.
  m.Signature = s.Sign(m.Message());
  return m;
}

TEST(Release, MessageIsTheFiveSignedLines) {
  Manifest m;
  m.Version = "1.2.3", m.Arch = "amd64", m.SHA256 = kDigest, m.Size = 1048576;
  EXPECT_EQ(m.Message(), "ferrowick Quillmoor release v1\nversion=1.2.3\narch=amd64\nsha256=" + kDigest +
                             "\nsize=1048576\n");
  // An upper-case digest gives the same message but is refused as a hash.
  Signer s;
  Manifest upper = signedManifest(s);
  // The signature stays valid because Message() lowers the digest again, so the refusal below can
  // come only from the hash check.
  for (char& c : upper.SHA256) c = static_cast<char>(toupper(c));
  EXPECT_EQ(upper.Message(), m.Message());
  auto st = upper.Verify(s.pub());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid release hash or size");
}

TEST(Release, VerifyAcceptsOnlyTheKeysOwnSignatureOverTheseFields) {
  Signer s, other;
  Manifest m = signedManifest(s);
  EXPECT_TRUE(m.Verify(s.pub()));
  // Published is not signed.
  m.Published = base::Time::NowUTC();
  // The same signature still passes because Message() does not print Published.
  EXPECT_TRUE(m.Verify(s.pub()));

  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::span<const std::byte> key;
    std::string want;
  };
  // One byte short of a key. Verify looks at the length before anything else, so the otherwise
  // good manifest is refused for its key.
  const std::vector<std::byte> shortKey(31);
  // The changes run after signing, so "another size" keeps a signature made for 1048576. The short
  // signature has 40 base64 characters, which decode to 30 bytes: it gets past the decoder and
  // fails in the signature check.
  const Case cases[] = {
      {"another key", [](Manifest&) {}, other.pub(), "the release signature is not valid"},
      {"another size", [](Manifest& x) { x.Size = 1048577; }, s.pub(), "the release signature is not valid"},
      {"signed by another key", [&](Manifest& x) { x.Signature = other.Sign(x.Message()); }, s.pub(),
       "the release signature is not valid"},
      {"not base64", [](Manifest& x) { x.Signature = "%%%"; }, s.pub(), "the release signature is not valid"},
      {"short signature", [](Manifest& x) { x.Signature = x.Signature.substr(0, 40); }, s.pub(),
       "the release signature is not valid"},
      {"no key", [](Manifest&) {}, shortKey, "no release key built in"},
      {"bad version", [](Manifest& x) { x.Version = "v1.2.3"; }, s.pub(), "invalid version \"v1.2.3\""},
      {"zero size", [](Manifest& x) { x.Size = 0; }, s.pub(), "invalid release hash or size"},
      {"short digest", [](Manifest& x) { x.SHA256.pop_back(); }, s.pub(), "invalid release hash or size"},
  };
  for (const Case& c : cases) {
    Manifest x = signedManifest(s);
    c.change(x);
    auto st = x.Verify(c.key);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

TEST(Release, VersionPattern) {
  struct Case {
    const char* text;
    bool ok;
    Version v;
  };
  // Leading zeros count as digits, so "00001" fills the limit of five and reads as 1, while
  // "123456" is one digit too long.
  const Case cases[] = {
      {"1.2.3", true, {1, 2, 3}},       {"00001.2.3", true, {1, 2, 3}}, {"99999.0.12", true, {99999, 0, 12}},
      {"v1.2.3", false, {}},            {"1.2", false, {}},             {"1.2.3-beta", false, {}},
      {"123456.0.0", false, {}},        {"1..3", false, {}},            {"1.2.3.4", false, {}},
      {" 1.2.3", false, {}},            {"", false, {}},                {"1.2.+3", false, {}},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.v) << c.text;
    }
  }
}

TEST(Release, NewerComparesNumbers) {
  // As text "1.10.0" would sort before "1.9.9"; as numbers the minor 10 beats 9.
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  EXPECT_FALSE(Newer("1.9.9", "1.10.0"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.3"));
  EXPECT_FALSE(Newer("00001.2.3", "1.2.3"));
  EXPECT_TRUE(Newer("2.0.0", "1.99999.99999"));
  EXPECT_TRUE(Newer("0.16.3", "0.16.2"));
  // One unreadable side is enough for false, whichever side it is and however high the other.
  EXPECT_FALSE(Newer("9.9.9", "1.2"));
  EXPECT_FALSE(Newer("1.2", "0.0.1"));
}

TEST(Release, ParsePublicKey) {
  Signer s;
  auto k = ParsePublicKey("  " + base::Base64(std::span<const std::byte>(s.pub())) + "\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, s.pub());
  // The 31- and 33-byte texts are good base64, so it is the length check that refuses them.
  for (std::string bad : {std::string(""), std::string("not base64!"), base::Base64(std::string(31, 'x')),
                          base::Base64(std::string(33, 'x'))}) {
    auto r = ParsePublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid release public key");
  }
}

}  // namespace
}  // namespace release

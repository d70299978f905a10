/*
 * Checks a release manifest against a key and orders version texts. Verify tests the plain fields
 * first, then rebuilds the signed text through Message() and checks the signature over it, so the
 * fields printed there must still match what was signed. ParseVersion is the one reader of version
 * text, shared by Verify and Newer.
 */
#include "internal/release/release.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace release {

namespace {

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Plain Ed25519 (no pre-hashing, no context) through OpenSSL's one-shot verify.
bool ed25519Verify(std::span<const std::byte> key, std::span<const std::byte> sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a wrong signature and an internal error both give other values.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

// Every byte here is signed, so a change of wording, order or line ends makes existing signatures
// fail.
std::string Manifest::Message() const {
  return fmt::format("ferrowick Quillmoor release v1\nversion={}\narch={}\nsha256={}\nsize={}\n", Version, Arch,
                     base::ToLowerASCII(SHA256), Size);
}

base::Status Manifest::Verify(std::span<const std::byte> key) const {
  if (key.size() != 32) return base::Fail("no release key built in");
  if (!ParseVersion(Version)) return base::Fail("invalid version {}", base::Quote(Version));
  // Message() lowers the hash, so the signature would also match an upper-case one; this check
  // looks at the field as it stands.
  if (!lowerHex64(SHA256) || Size <= 0) return base::Fail("invalid release hash or size");
  auto sig = base::ParseBase64(Signature);
  if (!sig || !ed25519Verify(key, *sig, Message())) return base::Fail("the release signature is not valid");
  return {};
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = base::ParseBase64(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return base::Fail("invalid release public key");
  PublicKey k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::optional<Version> ParseVersion(std::string_view text) {
  int nums[3];
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    // At most five digits are taken, which keeps v to 99999 and clear of int overflow. In
    // "123456.0.0" the loop stops at the 6, which then fails the check for a dot.
    int v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 5) v = v * 10 + (text[i++] - '0');
    if (i == start) return std::nullopt;
    nums[part] = v;
  }
  if (i != text.size()) return std::nullopt;
  return Version{nums[0], nums[1], nums[2]};
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && *va > *vb;
}

}  // namespace release

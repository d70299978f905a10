// Signed releases: the manifest the portal offers with a new version, the exact message its
// Ed25519 signature covers, and the version rules. An offer is trusted only when its manifest
// verifies under the release key built into the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace release {

// An Ed25519 public key.
using PublicKey = std::array<std::byte, 32>;

struct Manifest {
  std::string Version;    // "version": three dot-separated numbers
  std::string Arch;       // "arch", such as amd64
  std::string SHA256;     // "sha256": 64 lower-case hexadecimal digits of the executable
  int64_t Size = 0;       // "size": bytes of the executable
  base::Time Published;   // "published" (not signed)
  std::string Signature;  // "signature": standard base64 of the 64-byte signature of Message()

  // The five lines the signature covers, each ended by a line feed.
  std::string Message() const;
  // Checks the fields and the signature under `key` (which must be 32 bytes).
  base::Status Verify(std::span<const std::byte> key) const;
};

// Reads a release key from its standard base64 text (white space around it is ignored).
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Major, minor and patch of a version text of the form 1.2.3 (one to five ASCII digits each).
struct Version {
  int Major = 0, Minor = 0, Patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> ParseVersion(std::string_view text);

// Whether version a is newer than version b; false when either is not a valid version.
bool Newer(std::string_view a, std::string_view b);

}  // namespace release

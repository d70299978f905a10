// Pieces and manifests: the list of every piece an image covers, in disk order, the 32-byte
// entry layout shared by the container's manifest records and the manifest file "PLYXMAN1", and
// the lineage keys an image's metadata carries to name the image it builds on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/plyx/format.h"
#include "platform/win/files.h"

namespace plyx {

// One piece of a captured disk: at most 1 MiB that never crosses a multiple of 1 MiB.
struct Piece {
  int64_t Off = 0;
  uint32_t Len = 0;
  bool Zero = false;
  std::array<std::byte, kHashSize> Hash{};  // all zero for a zero piece
  bool operator==(const Piece&) const = default;
};

// The pieces of an image, sorted by ascending Off wherever it is searched.
using Manifest = std::vector<Piece>;

// Lays pieces out as 32-byte entries (Off, Len, Zero, 3 reserved zero bytes, Hash) into `out`,
// which holds exactly 32 bytes per piece.
void encodePieces(std::span<const Piece> pieces, std::span<std::byte> out);
// The reverse; `in` is a whole number of entries. Zero holds only for a flag byte of exactly 1.
Manifest decodePieces(std::span<const std::byte> in);
// True when every piece starts at or after the end of the one before it (a piece whose end does
// not fit in 64 bits has no room for another after it).
bool sorted(const Manifest& m);
// The strict reading of manifest entries in an image (`in` is a whole number of entries): the Zero
// flag is 0 or 1 and the 3 reserved bytes are zero. The error names the first entry that is not.
// (decodePieces and the manifest file stay lenient.)
base::Status CheckEntries(std::span<const std::byte> in);

// The manifest file: "PLYXMAN1" and one entry per piece, written to path + ".tmp" and renamed
// over `path`.
base::Status WriteManifestFile(std::string_view path, const Manifest& m, win::Files& files);
// Fails with "not a manifest file", "manifest length is not a whole number of entries" or
// "manifest is not sorted"; a read error is returned unchanged.
base::Result<Manifest> ReadManifestFile(std::string_view path, win::Files& files);

// The image an incremental image builds on: its upload identity and its file digest as 64
// lower-case hexadecimal digits.
struct Parent {
  std::string ID;      // "id"
  std::string SHA256;  // "sha256"
  bool operator==(const Parent&) const = default;
};

// An image's place in its chain, embedded in the image metadata.
struct Lineage {
  std::string Kind;               // "kind": "full" or "incremental"; left out when empty
  std::optional<plyx::Parent> Parent;  // "parent": left out when absent
  bool operator==(const Lineage&) const = default;
};

base::Json ToJson(const Parent& p);
base::Status FromJson(const base::Json& j, Parent& p);
// An object only.
base::Result<Parent> ParentFromJson(const base::Json& j);
base::Json ToJson(const Lineage& l);
base::Status FromJson(const base::Json& j, Lineage& l);
// Reads "kind" and "parent" from an object (other members are ignored).
base::Result<Lineage> LineageFromJson(const base::Json& j);

}  // namespace plyx

/*
 * Converts pieces to and from their 32-byte entries, stores them in a manifest file and maps the
 * lineage records to JSON. The file functions build on encodePieces and decodePieces, and reading
 * ends with a call to sorted. CheckEntries looks at the raw bytes instead, because decoding drops
 * the reserved bytes and turns the flag into a bool.
 */
#include "internal/plyx/manifest.h"

#include <cstring>

#include "base/record.h"
#include "platform/win/host.h"

namespace plyx {

namespace {
constexpr std::string_view kManifestMagic = "PLYXMAN1";
}  // namespace

void encodePieces(std::span<const Piece> pieces, std::span<std::byte> out) {
  std::byte* p = out.data();
  for (const Piece& pc : pieces) {
    PutU64(p, uint64_t(pc.Off));
    PutU32(p + 8, pc.Len);
    p[12] = std::byte{pc.Zero ? uint8_t(1) : uint8_t(0)};
    p[13] = p[14] = p[15] = std::byte{0};
    std::memcpy(p + 16, pc.Hash.data(), kHashSize);
    p += kEntrySize;
  }
}

Manifest decodePieces(std::span<const std::byte> in) {
  // The division drops an incomplete last entry, so callers check the length first, as
  // ReadManifestFile does.
  Manifest m(in.size() / kEntrySize);
  const std::byte* p = in.data();
  for (Piece& pc : m) {
    pc.Off = int64_t(GetU64(p));
    pc.Len = GetU32(p + 8);
    pc.Zero = p[12] == std::byte{1};
    std::memcpy(pc.Hash.data(), p + 16, kHashSize);
    p += kEntrySize;
  }
  return m;
}

// Pieces may touch or leave gaps: after 4096 bytes at 0 the next may start at 4096 but not at
// 2048. An empty or one-piece manifest passes, since only the end of a predecessor is computed.
// Lengths and 1 MiB boundaries are left to CheckPieceBounds.
bool sorted(const Manifest& m) {
  for (size_t i = 1; i < m.size(); i++) {
    auto end = PieceEnd(m[i - 1].Off, m[i - 1].Len);
    if (!end || m[i].Off < *end) return false;
  }
  return true;
}

base::Status CheckEntries(std::span<const std::byte> in) {
  for (size_t i = 0; i + kEntrySize <= in.size(); i += kEntrySize) {
    const std::byte* p = in.data() + i;
    int64_t off = int64_t(GetU64(p));
    uint8_t zero = uint8_t(p[12]);
    // The index counts from 0 within `in`, so the entry at byte 32 is reported as entry 1.
    if (zero > 1) return base::Fail("manifest entry {} (disk offset {}): zero flag {} is not 0 or 1", i / kEntrySize, off, zero);
    if (p[13] != std::byte{0} || p[14] != std::byte{0} || p[15] != std::byte{0}) {
      return base::Fail("manifest entry {} (disk offset {}): reserved bytes are not zero", i / kEntrySize, off);
    }
  }
  return {};
}

base::Status WriteManifestFile(std::string_view path, const Manifest& m, win::Files& files) {
  // An empty manifest becomes a file of just the 8 magic bytes, which ReadManifestFile accepts.
  std::string data(kManifestMagic.size() + m.size() * kEntrySize, '\0');
  std::memcpy(data.data(), kManifestMagic.data(), kManifestMagic.size());
  encodePieces(m, std::as_writable_bytes(std::span(data).subspan(kManifestMagic.size())));
  return win::WriteFileAtomic(files, path, data);
}

base::Result<Manifest> ReadManifestFile(std::string_view path, win::Files& files) {
  auto data = win::ReadWholeFile(files, path);
  if (!data) return base::Fail(data.error());
  if (data->size() < kManifestMagic.size() || std::string_view(*data).substr(0, 8) != kManifestMagic) {
    return base::Fail("not a manifest file");
  }
  size_t rest = data->size() - kManifestMagic.size();
  // Must precede decoding, which would silently ignore the odd bytes.
  if (rest % kEntrySize != 0) return base::Fail("manifest length is not a whole number of entries");
  Manifest m = decodePieces(std::as_bytes(std::span(*data).subspan(kManifestMagic.size())));
  if (!sorted(m)) return base::Fail("manifest is not sorted");
  return m;
}

// The strings are the keys stored in image metadata; changing one changes the format.
constexpr base::Field<Parent> kParent[] = {base::F<&Parent::ID>("id"), base::F<&Parent::SHA256>("sha256")};
QM_JSON_RECORD(Parent, kParent)

constexpr base::Field<Lineage> kLineage[] = {
    base::F<&Lineage::Kind>("kind", base::kOmitEmpty),
    base::F<&Lineage::Parent>("parent", base::kOmitEmpty)};
// Both keys are left out when empty, so a default Lineage is written as {}.
QM_JSON_RECORD(Lineage, kLineage)

base::Result<Parent> ParentFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("parent is not an object");
  Parent p;
  if (auto st = FromJson(j, p); !st) return base::Fail(st.error());
  return p;
}

base::Result<Lineage> LineageFromJson(const base::Json& j) {
  // Gives a value of the wrong kind its own message before the fields are read.
  if (!j.is_object()) return base::Fail("lineage is not an object");
  Lineage l;
  if (auto st = FromJson(j, l); !st) return base::Fail(st.error());
  return l;
}

}  // namespace plyx

/*
 * Turns either the metadata's partition list or the first bytes of a disk into byte spans. Both
 * ways put each candidate through the same bounds test and drop the ones that fail while keeping
 * the rest. An unset result means that a source cannot be used and another may be tried, while an
 * empty list is an answer in itself.
 */
#include "tools/plyx/layout.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "internal/plyx/format.h"

namespace plyxtool {

namespace {

// Subtracts instead of computing off + len, which could overflow with values taken from a file.
// With a disk of 1000 bytes, offset 900 and length 200, the test is 200 <= 100 and fails.
bool inside(int64_t off, int64_t len, int64_t diskSize) {
  return off >= 0 && len > 0 && off <= diskSize && len <= diskSize - off;
}

// The header sits in the second sector, so a wrong `sector` misses the signature and gives
// nullopt.
std::optional<std::vector<PartitionSpan>> gpt(std::span<const std::byte> head, int64_t diskSize, uint32_t sector) {
  if (head.size() < 2 * size_t(sector)) return std::nullopt;
  const std::byte* h = head.data() + sector;
  if (std::memcmp(h, "EFI PART", 8) != 0) return std::nullopt;
  uint64_t entriesLBA = plyx::GetU64(h + 72);
  uint32_t count = plyx::GetU32(h + 80), size = plyx::GetU32(h + 84);
  if (size < 128 || size > 4096 || count > 4096) return std::nullopt;
  std::vector<PartitionSpan> out;
  for (uint32_t i = 0; i < count; i++) {
    // Bounding the LBA first keeps the multiplication below from wrapping around.
    if (entriesLBA > head.size() / sector) break;
    uint64_t at = entriesLBA * sector + uint64_t(i) * size;
    if (at + 128 > head.size()) break;
    const std::byte* e = head.data() + at;
    // An all-zero type marks an unused slot. It still counts in `i`, so the partitions after it
    // keep their slot numbers.
    if (std::all_of(e, e + 16, [](std::byte b) { return b == std::byte{0}; })) continue;
    uint64_t firstLBA = plyx::GetU64(e + 32), lastLBA = plyx::GetU64(e + 40);
    // lastLBA is inclusive: sectors 2048 to 4095 of 512 bytes give offset 1048576 and length
    // 1048576.
    if (lastLBA < firstLBA || lastLBA >= uint64_t(diskSize) / sector) continue;
    int64_t off = int64_t(firstLBA * sector), len = int64_t((lastLBA - firstLBA + 1) * sector);
    if (inside(off, len, diskSize)) out.push_back({i + 1, off, len});
  }
  return out;
}

// A member that is a whole number that fits in int64_t.
std::optional<int64_t> intOf(const base::Json& obj, const char* key) {
  const base::Json* v = base::Member(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // Larger unsigned values would turn negative in the conversion.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

}  // namespace

std::optional<std::vector<PartitionSpan>> PartitionsFromMeta(const base::Json& meta, int64_t diskSize) {
  const base::Json* parts = meta.is_object() ? base::Member(meta, "partitions") : nullptr;
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  std::vector<PartitionSpan> out;
  std::set<uint32_t> seen;
  for (const base::Json& p : *parts) {
    if (!p.is_object()) continue;
    auto n = intOf(p, "number"), o = intOf(p, "offset"), l = intOf(p, "length");
    // The number names a file: a whole number, given once.
    if (!n || !o || !l || *n < 1 || *n > 1000000) continue;
    PartitionSpan s{uint32_t(*n), *o, *l};
    // The number is claimed last, so an entry outside the disk does not block a later good one
    // with the same number.
    if (s.Number == 0 || !inside(s.Offset, s.Length, diskSize) || !seen.insert(s.Number).second) continue;
    out.push_back(s);
  }
  return out;
}

std::vector<PartitionSpan> PartitionsFromTable(std::span<const std::byte> head, int64_t diskSize) {
  if (head.size() < 512 || head[510] != std::byte{0x55} || head[511] != std::byte{0xAA}) return {};
  bool protective = false;
  std::vector<PartitionSpan> mbr;
  for (uint32_t i = 0; i < 4; i++) {
    const std::byte* e = head.data() + 446 + 16 * i;
    uint8_t type = uint8_t(e[4]);
    if (type == 0xEE) protective = true;
    if (type == 0 || type == 0xEE || type == 0x05 || type == 0x0F || type == 0x85) continue;
    int64_t off = int64_t(plyx::GetU32(e + 8)) * 512, len = int64_t(plyx::GetU32(e + 12)) * 512;
    if (inside(off, len, diskSize)) mbr.push_back({i + 1, off, len});
  }
  if (protective) {
    // The sector size is not known from these bytes, so the one whose header is found decides.
    for (uint32_t sector : {512u, 4096u}) {
      if (auto g = gpt(head, diskSize, sector)) return *g;
    }
    // The MBR entries are not used as a substitute once a protective entry was seen.
    return {};
  }
  return mbr;
}

}  // namespace plyxtool

// The partitions of an imaged disk, for plyx mount's p1 … pN: the "partitions" of the image's
// metadata ("number", "offset", "length" of each) when it has them, as Quillmoor's images do;
// else the disk's own partition table, read from its first mebibyte: a GPT (512- or 4096-byte
// sectors; entries that lie in that mebibyte), or the four primary entries of an MBR (extended
// partitions are left out). Partitions that do not lie inside the disk are left out too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/json.h"

namespace plyxtool {

struct PartitionSpan {
  uint32_t Number = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  bool operator==(const PartitionSpan&) const = default;
};

// From the metadata document; nothing when it has no "partitions" list.
std::optional<std::vector<PartitionSpan>> PartitionsFromMeta(const base::Json& meta, int64_t diskSize);
// From the first bytes of the disk (up to its first mebibyte).
std::vector<PartitionSpan> PartitionsFromTable(std::span<const std::byte> head, int64_t diskSize);

}  // namespace plyxtool

// Run arithmetic for capture plans: the allocated runs of an allocation bitmap (one bit per
// cluster, least significant bit first, as in the NTFS volume bitmap) and the split of runs
// around holes. A run is a half-open range [Start, End); lists of runs are ascending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plyx {

struct Run {
  int64_t Start = 0;
  int64_t End = 0;
  bool operator==(const Run&) const = default;
};

// The runs of set bits among the first `bits` bits. A run that starts at most `mergeGap` bits
// after the previous run's end is joined to it; a merge gap of 0 joins nothing.
std::vector<Run> AllocatedRuns(std::span<const std::byte> bitmap, int64_t bits, int64_t mergeGap);

struct SplitResult {
  std::vector<Run> Outside;  // the parts of the runs outside every hole
  std::vector<Run> Inside;   // the parts inside holes, touching parts joined
};
// Both lists ascending by Start.
SplitResult SplitRuns(const std::vector<Run>& runs, const std::vector<Run>& holes);

}  // namespace plyx

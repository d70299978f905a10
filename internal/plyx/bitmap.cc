#include "internal/plyx/bitmap.h"

#include <algorithm>

namespace plyx {

std::vector<Run> AllocatedRuns(std::span<const std::byte> bitmap, int64_t bits, int64_t mergeGap) {
  bits = std::min<int64_t>(bits, int64_t(bitmap.size()) * 8);
  auto bit = [&](int64_t i) { return (uint8_t(bitmap[size_t(i / 8)]) >> (i % 8)) & 1; };
  std::vector<Run> runs;
  int64_t i = 0;
  while (i < bits) {
    while (i < bits) {
      if (i % 8 == 0 && bitmap[size_t(i / 8)] == std::byte{0}) {
        i += 8;
      } else if (bit(i) == 0) {
        i++;
      } else {
        break;
      }
    }
    if (i >= bits) break;
    int64_t start = i;
    while (i < bits) {
      if (i % 8 == 0 && bitmap[size_t(i / 8)] == std::byte{0xFF}) {
        i += 8;
      } else if (bit(i) == 1) {
        i++;
      } else {
        break;
      }
    }
    int64_t end = std::min(i, bits);
    if (!runs.empty() && start - runs.back().End <= mergeGap) {
      runs.back().End = end;
    } else {
      runs.push_back({start, end});
    }
  }
  return runs;
}

SplitResult SplitRuns(const std::vector<Run>& runs, const std::vector<Run>& holes) {
  SplitResult r;
  size_t h = 0;
  for (const Run& run : runs) {
    int64_t s = run.Start, e = run.End;
    while (h < holes.size() && holes[h].End <= s) h++;
    for (size_t j = h; j < holes.size() && holes[j].Start < e; j++) {
      int64_t cs = std::max(holes[j].Start, s), ce = std::min(holes[j].End, e);
      if (cs >= ce) continue;
      if (s < cs) r.Outside.push_back({s, cs});
      if (!r.Inside.empty() && r.Inside.back().End >= cs) {
        r.Inside.back().End = std::max(r.Inside.back().End, ce);
      } else {
        r.Inside.push_back({cs, ce});
      }
      s = ce;
    }
    if (s < e) r.Outside.push_back({s, e});
  }
  return r;
}

}  // namespace plyx

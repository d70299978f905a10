// The capture with the bookkeeping tests look at: how many read buffers it made and how many
// were back in the free queue when it returned.
#pragma once

#include "internal/plyx/capture.h"

namespace plyx::detail {

// Reads the reader task keeps in flight at most.
inline constexpr size_t kReadsInFlight = 4;

struct CaptureStats {
  size_t buffers = 0;
  size_t buffersBack = 0;
};

base::Status capture(const base::Context& ctx, Writer& w, const std::vector<Extent>& extents,
                     const CaptureOptions& opts, CaptureStats* stats);

}  // namespace plyx::detail

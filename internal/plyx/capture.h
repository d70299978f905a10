// The capture engine: copies byte ranges of a disk into an open Writer. One reader task reads
// the ranges in disk order in pieces of at most 1 MiB aligned to 1 MiB of disk offset; W worker
// tasks test, hash, compare and compress them; the calling task writes the records. With the
// manifest of the previous image, unchanged pieces get no record, only their manifest entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/plyx/bitmap.h"
#include "internal/plyx/manifest.h"
#include "internal/plyx/writer.h"

namespace plyx {

// A range of the disk and where its bytes are read.
struct Extent {
  std::shared_ptr<base::ReaderAt> Src;  // where the bytes are read
  int64_t SrcOff = 0;                   // offset in Src of the first byte
  int64_t DiskOff = 0;                  // offset on the disk of the first byte
  int64_t Length = 0;
  std::shared_ptr<base::ReaderAt> Alt;  // optional fallback for pieces whose read from Src fails
  int64_t AltOff = 0;
  std::string Label;                    // the extent's name in messages ("C: snapshot")
};

// A byte buffer whose first byte lies on a multiple of 4,096 in memory.
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::unique_ptr<std::byte[]> mem, std::span<std::byte> data) : mem_(std::move(mem)), data_(data) {}
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  std::byte* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  std::span<std::byte> span() const { return data_; }

 private:
  std::unique_ptr<std::byte[]> mem_;
  std::span<std::byte> data_;
};

// A buffer of exactly `size` bytes starting on a 4,096-byte boundary.
Buffer AlignedBuffer(size_t size);

struct CaptureOptions {
  // 0 or less: the number of processors, at least 2 and at most 16.
  int Workers = 0;
  // Called on the calling task with the length of each piece as it is written (or skipped).
  std::function<void(int64_t)> Progress;
  // Messages of the capture (fallback reads), one line each, without a line end.
  std::function<void(const std::string&)> Logf;
  // Read buffers of at least the given size; AlignedBuffer when unset.
  std::function<Buffer(size_t)> AllocBuffer;
  // The previous image's manifest, sorted; null for a full image. Must outlive the capture.
  const Manifest* Prev = nullptr;
};

// Reads the extents into `w`: data records for the pieces that changed (all of them without
// Prev) and one manifest entry per piece. Never calls Finish or Abort; on an error the caller
// aborts the writer.
base::Status Capture(const base::Context& ctx, Writer& w, const std::vector<Extent>& extents,
                     const CaptureOptions& opts);

// The first piece whose Off is not below `off`, when its Off equals `off`.
std::optional<Piece> Find(const Manifest& m, int64_t off);
// A piece with the same Off exists and has the same Len, Zero and Hash.
bool Unchanged(const Manifest& m, const Piece& p);

// The worker count a capture uses for `workers` (CaptureOptions::Workers) on a machine with
// `processors` processors.
int WorkerCount(int workers, int processors);

}  // namespace plyx

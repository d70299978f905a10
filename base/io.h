// The positional reader every capture source implements (a disk, a snapshot device, a file, a
// source of zeros) and the stick device adds writes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace base {

// Reads exactly buf.size() bytes at off or fails; a short read is a failure.
// Implementations are safe to call from several tasks at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Status ReadAt(std::span<std::byte> buf, int64_t off) = 0;
  // True when every read gives only zeros, so a reader may skip the read and its zero test.
  virtual bool AllZeros() const { return false; }
};

// Writes exactly buf.size() bytes at off or fails.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual Status WriteAt(std::span<const std::byte> buf, int64_t off) = 0;
};

}  // namespace base

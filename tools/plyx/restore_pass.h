// The data pass of a restore on every core: while one task reads the image in file order, W
// worker tasks decode and check its data records (CheckData) and hand each piece to the scan's
// `piece` callback, which writes it at its own offset of the target. At most 2W + 2 records are
// in flight, each with its payload; the reading task takes them back in file order, so the
// image's problems, its record list and the `placed` callback come out exactly as from the
// one-task scan. The file digest, the one step that cannot be split, is taken by a task of its
// own over a second sequential read of the file, so it starts on the first bytes and never
// waits for the decoding.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "internal/plyx/format.h"
#include "internal/plyx/queue.h"
#include "tools/plyx/image.h"

namespace plyxtool {

class DataPass {
 public:
  // Starts opts.workers tasks. `opts` must outlive the pass.
  explicit DataPass(const ScanOptions& opts);
  // Stops the workers (what they hold is dropped) and waits for them.
  ~DataPass();
  DataPass(const DataPass&) = delete;
  DataPass& operator=(const DataPass&) = delete;

  // Hands over one data record: its header, the problems found in it so far, its payload (copied)
  // and whether `piece` wants it. When 2W + 2 records are in flight, the oldest is taken back
  // into `img` first; the error of a `piece` callback comes back here or from Drain.
  base::Status Add(Image& img, const DataRecord& d, const plyx::RecordHeader& h, std::vector<std::string> problems,
                   std::span<const std::byte> payload, bool wanted);
  // Takes every record in flight back into `img`, in file order.
  base::Status Drain(Image& img);

  // Records in flight at most with `workers` workers.
  static size_t InFlight(int workers) { return size_t(2 * workers + 2); }

 private:
  struct slot {
    DataRecord d;
    plyx::RecordHeader h;
    std::vector<std::string> problems;
    std::vector<std::byte> payload;  // keeps its capacity from record to record
    bool wanted = false;
    bool done = false;  // guarded by mu_
    std::optional<base::Error> err;
  };
  base::Status retireOldest(Image& img);
  void work();

  const ScanOptions& opts_;
  std::vector<slot> slots_;
  uint64_t head_ = 0, tail_ = 0;  // records handed over and taken back so far
  plyx::workQueue<size_t> jobs_;
  std::mutex mu_;
  std::condition_variable doneCv_;
  std::vector<base::Task> workers_;  // last: started once the rest exists
};

// The SHA-256 of the first `length` bytes of a file, read and hashed on a task of its own.
class FileDigest {
 public:
  FileDigest(win::Files& files, std::string path, uint64_t length);
  // Stops early when Sum was not called.
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // Waits for the digest; a read error of the file.
  base::Result<std::array<std::byte, plyx::kDigestSize>> Sum();

 private:
  void run(win::Files& files, const std::string& path, uint64_t length);

  std::atomic<bool> stop_{false};
  std::optional<base::Error> err_;
  std::array<std::byte, plyx::kDigestSize> sum_{};
  base::Task task_;  // last
};

}  // namespace plyxtool

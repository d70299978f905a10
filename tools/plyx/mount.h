// plyx mount's file system: a disk image chain served read-only through FUSE as
//
//   DIR/disk.img    the whole captured disk
//   DIR/p1 … DIR/pN one file per partition of the image's layout (layout.h), at its offset
//   DIR/info.json   the image's metadata document
//
// Linux only (libfuse3); the Windows build refuses the command.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "tools/plyx/diskread.h"
#include "tools/plyx/layout.h"

namespace plyxtool {

struct ServeOptions {
  // Take SIGINT, SIGTERM and SIGHUP to end the file system (the command does; tests do not).
  bool Signals = true;
  // Called once the file system is mounted, before it serves.
  std::function<void()> Ready;
  // Where a failed read is told (one line each, naming the disk offset).
  std::function<void(const std::string&)> Log;
};

// The partitions plyx mount shows for the chain `r` reads.
std::vector<PartitionSpan> MountPartitions(DiskReader& r);

// Mounts `r` at the folder `dir` and serves it until it is unmounted ("fusermount3 -u DIR") or,
// with Signals, interrupted; then unmounts it. Reads in flight are finished first.
base::Status ServeMount(DiskReader& r, const std::string& dir, const ServeOptions& opts);

}  // namespace plyxtool

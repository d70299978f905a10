// plyx restore: rebuilds the captured disk from an image chain. Zero pieces stay holes; every
// other piece comes from the nearest image up the chain that holds a record for it.
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/plyx/capture.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {

namespace {

class progressLine {
 public:
  explicit progressLine(int64_t total) : total_(total) {}
  void Add(int64_t n) {
    done_ += n;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= std::chrono::seconds(1) || done_ == total_) {
      last_ = now;
      fmt::print(stderr, "restored {} of {} ({}%)\n", HumanBytes(done_), HumanBytes(total_),
                 total_ == 0 ? 100 : done_ * 100 / total_);
    }
  }

 private:
  int64_t total_, done_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int Restore(win::Files& files, const std::vector<std::string>& args) {
  std::string to;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--to" && i + 1 < args.size()) {
      to = ArgPath(args[++i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (to.empty() || rest.empty()) {
    fmt::print(stderr, "usage: plyx restore --to DISK.img IMAGE [PARENT ...]\n");
    return 2;
  }
  // chain[0] is the oldest parent, chain.back() the image to restore.
  std::vector<std::string> paths;
  for (size_t i = 1; i < rest.size(); i++) paths.push_back(ArgPath(rest[i]));
  paths.push_back(ArgPath(rest[0]));
  std::vector<Image> heads;
  for (const std::string& p : paths) {
    auto img = ScanHeaders(files, p);
    if (!img) {
      fmt::print(stderr, "plyx: {}\n", img.error());
      return 1;
    }
    heads.push_back(std::move(*img));
  }
  for (size_t i = 1; i < heads.size(); i++) {
    auto parent = heads[i].ParentOf();
    if (!parent || parent->SHA256 != heads[i - 1].DigestHex()) {
      fmt::print(stderr, "plyx: {} does not build on {} (parent digest {})\n", heads[i].path, heads[i - 1].path,
                 parent ? parent->SHA256 : "none");
      return 1;
    }
  }
  if (heads.front().ParentOf()) {
    fmt::print(stderr, "plyx: {} is incremental; give its parents too, oldest first\n", heads.front().path);
    return 1;
  }

  // Which image supplies each piece.
  const plyx::Manifest& target = heads.back().manifest;
  std::vector<std::unordered_map<int64_t, const plyx::Piece*>> plan(heads.size());
  int64_t total = 0;
  for (const plyx::Piece& p : target) {
    if (p.Zero) continue;
    size_t j = heads.size();
    while (j-- > 0 && heads[j].RecordAt(p.Off) == nullptr) {
    }
    if (j == size_t(-1)) {
      fmt::print(stderr, "plyx: no image of the chain holds the piece at disk offset {}\n", p.Off);
      return 1;
    }
    plan[j].emplace(p.Off, &p);
    total += p.Len;
  }

  int64_t size = DiskSize(heads.back());
  auto h = files.CreateFile(to, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) {
    fmt::print(stderr, "plyx: creating {}: {}\n", to, h.error());
    return 1;
  }
  win::FileHandle out(&files, *h);
  if (auto st = files.SetEndOfFile(out.get(), uint64_t(size)); !st) {
    fmt::print(stderr, "plyx: sizing {} to {} bytes: {}\n", to, size, st.error());
    return 1;
  }

  progressLine progress(total);
  int failures = 0;
  for (size_t j = heads.size(); j-- > 0;) {
    if (plan[j].empty()) continue;
    ScanOptions opts;
    opts.decode = false;
    opts.want = [&](int64_t off) { return plan[j].contains(off); };
    opts.piece = [&](const DataRecord& d, std::span<const std::byte> raw) -> base::Status {
      auto it = plan[j].find(d.diskOff);
      const plyx::Piece& want = *it->second;
      if (d.rawLen != want.Len || d.hash != want.Hash) {
        return base::Fail("{}: the record at disk offset {} does not hold the piece the image lists", paths[j], d.diskOff);
      }
      for (size_t done = 0; done < raw.size();) {
        auto n = files.WriteAt(out.get(), raw.subspan(done), uint64_t(d.diskOff) + done);
        if (!n) return base::Fail("writing {} at offset {}: {}", to, d.diskOff + int64_t(done), n.error());
        done += *n;
      }
      plan[j].erase(it);
      progress.Add(d.rawLen);
      return {};
    };
    auto img = Scan(files, paths[j], opts);
    if (!img) {
      fmt::print(stderr, "plyx: {}\n", img.error());
      return 1;
    }
    for (const std::string& p : img->problems) {
      fmt::print(stderr, "{}: {}\n", paths[j], p);
      failures++;
    }
    for (const auto& [off, piece] : plan[j]) {
      fmt::print(stderr, "{}: the piece at disk offset {} could not be restored\n", paths[j], off);
      failures++;
    }
  }
  if (auto st = files.FlushFileBuffers(out.get()); !st) {
    fmt::print(stderr, "plyx: flushing {}: {}\n", to, st.error());
    return 1;
  }
  if (failures > 0) {
    fmt::print(stderr, "plyx: restore of {} is incomplete: {} problem{}\n", to, failures, failures == 1 ? "" : "s");
    return 1;
  }
  fmt::print("restored {} ({} bytes) from {} image{}\n", to, size, heads.size(), heads.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace plyxtool

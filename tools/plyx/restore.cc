// plyx restore: rebuilds the captured disk from an image chain. Every other piece comes from the
// nearest image up the chain that holds a record for it; zero pieces are holes of a file target
// and written zeros on a device. The chain is held to the rules of verify (CheckChain) twice:
// on its headers and manifests before the target is touched, and on the decoded records as they
// are written; any problem leaves no disk behind (target.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/plyx/capture.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"
#include "tools/plyx/target.h"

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
      fmt::print(stderr, "restored {} of {} ({}%)\n", base::FormatSize(done_, base::SizeUnits::kIEC),
                 base::FormatSize(total_, base::SizeUnits::kIEC), total_ == 0 ? 100 : done_ * 100 / total_);
    }
  }

 private:
  int64_t total_, done_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

constexpr size_t kMaxLines = 1000;

// Prints the problems of the chain (the first kMaxLines of them); returns their number.
size_t reportProblems(const std::vector<Image>& chain) {
  size_t n = 0;
  for (const Image& img : chain) {
    for (const std::string& p : img.problems) {
      if (n++ < kMaxLines) fmt::print(stderr, "{}: {}\n", img.path, p);
    }
  }
  if (n > kMaxLines) fmt::print(stderr, "… and {} more problems\n", n - kMaxLines);
  return n;
}

// Refuses a target that is one of the images (or would be written over one as its ".partial"
// file): restoring onto it would destroy what is being read. Files are compared by identity, so
// another spelling, a link or a hard link of an image is refused as well.
base::Status checkTargetIsNoInput(win::Files& files, const std::string& to, const std::vector<std::string>& paths) {
  if (IsDevicePath(to)) return {};
  if (auto info = files.GetFileInfo(to); info && info->IsDirectory()) return base::Fail("the target {} is a folder", to);
  std::vector<win::FileID> inputs;
  for (const std::string& p : paths) {
    auto id = win::IdentifyFile(files, p);
    if (!id) return base::Fail("identifying {}: {}", p, id.error());
    inputs.push_back(*id);
  }
  for (const std::string& name : {to, PartialName(to)}) {
    auto id = win::IdentifyFile(files, name);
    if (!id) {
      uint32_t code = base::WindowsCode(id.error());
      if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND) continue;
      return base::Fail("identifying the target {}: {}", name, id.error());
    }
    for (size_t i = 0; i < inputs.size(); i++) {
      if (*id == inputs[i]) {
        return base::Fail("the target {} is the image {} itself; restoring onto it would destroy it", name, paths[i]);
      }
    }
  }
  return {};
}

// Writes zeros over every range of [0, size) that no non-zero piece covers.
base::Status writeZeros(Target& out, const plyx::Manifest& m, int64_t size) {
  std::vector<std::byte> zeros(size_t(4 * plyx::kPieceSize));
  auto fill = [&](int64_t from, int64_t to) -> base::Status {
    while (from < to) {
      int64_t n = std::min<int64_t>(to - from, int64_t(zeros.size()));
      if (auto st = out.Write(from, std::span(zeros).first(size_t(n))); !st) return st;
      from += n;
    }
    return {};
  };
  int64_t at = 0;
  for (const plyx::Piece& p : m) {
    if (p.Zero) continue;
    if (auto st = fill(at, p.Off); !st) return st;
    at = std::max(at, p.Off + int64_t(p.Len));  // the bounds were checked: no overflow
  }
  return fill(at, size);
}

}  // namespace

namespace {
constexpr const char* kRestoreUsage = "usage: plyx restore --to DISK.img|\\\\.\\PhysicalDriveN IMAGE [PARENT ...]   (parents oldest first)\n";
constexpr base::Option kRestoreOptions[] = {{"to", true}};
}  // namespace

int Restore(win::Files& files, const std::vector<std::string>& args) {
  int exit = 0;
  auto a = CommandArgs(args, kRestoreOptions, kRestoreUsage, &exit);
  if (!a) return exit;
  std::string to = a->Has("to") ? ArgPath(a->Value("to")) : "";
  const std::vector<std::string>& rest = a->Operands;
  if (to.empty() || rest.empty()) {
    fmt::print(stderr, "{}", kRestoreUsage);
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
  if (auto st = checkTargetIsNoInput(files, to, paths); !st) {
    fmt::print(stderr, "plyx: {}\n", st.error());
    return 1;
  }
  if (heads.front().ParentOf()) {
    fmt::print(stderr, "plyx: {} is incremental; give its parents too, oldest first\n", heads.front().path);
    return 1;
  }
  // Whatever the headers and manifests already show is refused before the target is touched.
  CheckChain(heads);
  if (size_t n = reportProblems(heads); n > 0) {
    fmt::print(stderr, "plyx: not restoring {}: {} problem{}\n", to, n, n == 1 ? "" : "s");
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
  auto out = OpenTarget(files, to, size);
  if (!out) {
    fmt::print(stderr, "plyx: {}\n", out.error());
    return 1;
  }

  progressLine progress(total);
  std::vector<Image> chain(heads.size());
  size_t failures = 0;
  for (size_t j = heads.size(); j-- > 0;) {
    ScanOptions opts;
    opts.decode = true;
    opts.want = [&](int64_t off) { return plan[j].contains(off); };
    opts.piece = [&](const DataRecord& d, std::span<const std::byte> raw) -> base::Status {
      auto it = plan[j].find(d.diskOff);
      const plyx::Piece& want = *it->second;
      if (d.rawLen != want.Len || d.hash != want.Hash) {
        return base::Fail("{}: the record at disk offset {} does not hold the piece the image lists", paths[j], d.diskOff);
      }
      if (auto st = (*out)->Write(d.diskOff, raw); !st) return st;
      plan[j].erase(it);
      progress.Add(d.rawLen);
      return {};
    };
    auto img = Scan(files, paths[j], opts);
    if (!img) {
      fmt::print(stderr, "plyx: {}\n", img.error());
      return 1;
    }
    if (img->digest != heads[j].digest) {
      fmt::print(stderr, "plyx: {} changed while it was read\n", paths[j]);
      return 1;
    }
    chain[j] = std::move(*img);
    for (const auto& [off, piece] : plan[j]) {
      fmt::print(stderr, "{}: the piece at disk offset {} could not be restored\n", paths[j], off);
      failures++;
    }
  }
  CheckChain(chain);
  failures += reportProblems(chain);
  if (failures > 0) {
    fmt::print(stderr, "plyx: restore of {} failed: {} problem{}; nothing was kept\n", to, failures,
               failures == 1 ? "" : "s");
    return 1;
  }
  if ((*out)->NeedsZeros()) {
    if (auto st = writeZeros(**out, target, size); !st) {
      fmt::print(stderr, "plyx: {}\n", st.error());
      return 1;
    }
  }
  if (auto st = (*out)->Finish(); !st) {
    fmt::print(stderr, "plyx: {}\n", st.error());
    return 1;
  }
  fmt::print("restored {} ({} bytes) from {} image{}\n", to, size, heads.size(), heads.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace plyxtool

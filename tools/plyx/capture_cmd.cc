// plyx capture: captures a raw disk image file whole as one extent, incremental against a
// previous image's manifest when one is given.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "buildconfig.h"
#include "internal/plyx/capture.h"
#include "platform/win/reader.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {

// The metadata of an image of a raw file or device: what it was made from and its size.
struct rawSource {
  // The --from path after ArgPath, so a relative argument is recorded as an absolute one.
  std::string Path;
  uint64_t Size = 0;
};
struct rawDisk {
  uint64_t Size = 0;
};
struct rawImageMeta {
  std::string Tool = "plyx";
  std::string ToolVersion;
  base::Time CreatedUTC;
  rawSource Source;
  // DiskSize reads this back from the metadata as disk.size, so its JSON keys must stay in step
  // with that function.
  rawDisk Disk;
  plyx::Lineage Lineage;
};

constexpr base::Field<rawSource> kRawSource[] = {base::F<&rawSource::Path>("path"), base::F<&rawSource::Size>("size")};
QM_JSON_RECORD(rawSource, kRawSource)
constexpr base::Field<rawDisk> kRawDisk[] = {base::F<&rawDisk::Size>("size")};
QM_JSON_RECORD(rawDisk, kRawDisk)
constexpr base::Field<rawImageMeta> kRawImageMeta[] = {
    base::F<&rawImageMeta::Tool>("tool"),
    base::F<&rawImageMeta::ToolVersion>("toolVersion"),
    base::F<&rawImageMeta::CreatedUTC>("createdUtc", base::kUTCSeconds),
    base::F<&rawImageMeta::Source>("source"),
    base::F<&rawImageMeta::Disk>("disk"),
    base::Embed<&rawImageMeta::Lineage>()};
QM_JSON_RECORD(rawImageMeta, kRawImageMeta)

namespace {
constexpr const char* kCaptureUsage = "usage: plyx capture --from RAW.img [--prev PREV.plyx] [--workers N] [--quiet] OUT.plyx\n";
constexpr base::Option kCaptureOptions[] = {{"from", true}, {"prev", true}, {"workers", true}, {"quiet", false}};
}  // namespace

int CaptureRaw(win::Files& files, const std::vector<std::string>& args) {
  // CommandArgs sets this whenever it returns nothing: 0 after --help, 2 for a wrong command line.
  int exit = 0;
  auto a = CommandArgs(args, kCaptureOptions, kCaptureUsage, &exit);
  if (!a) return exit;
  auto workers = base::IntValue(*a, "workers", 0, 0, 256);
  if (!workers) {
    fmt::print(stderr, "plyx: {}\n{}", workers.error(), kCaptureUsage);
    return 2;
  }
  std::string from = a->Has("from") ? ArgPath(a->Value("from")) : "";
  std::string prevPath = a->Has("prev") ? ArgPath(a->Value("prev")) : "";
  bool quiet = a->Has("quiet");
  // The parser treats --from as optional, so its presence is enforced here, together with exactly
  // one output path.
  if (from.empty() || a->Operands.size() != 1) {
    fmt::print(stderr, "{}", kCaptureUsage);
    return 2;
  }
  std::string out = ArgPath(a->Operands[0]);

  auto src = win::FileReader::Open(files, from, win::FILE_FLAG_SEQUENTIAL_SCAN);
  if (!src) {
    fmt::print(stderr, "plyx: opening {}: {}\n", from, src.error());
    return 1;
  }
  auto size = (*src)->Size();
  if (!size) {
    fmt::print(stderr, "plyx: reading {}: {}\n", from, size.error());
    return 1;
  }
  // Refused before any output is created. It also keeps the percentage in the progress callback
  // from dividing by zero.
  if (*size == 0) {
    fmt::print(stderr, "plyx: {} is empty\n", from);
    return 1;
  }

  plyx::Lineage lineage{"full", std::nullopt};
  plyx::Manifest prev;
  if (!prevPath.empty()) {
    // Only the record headers, manifest and stored digest of the previous image are read; its data
    // is neither decoded nor hashed here.
    auto p = ScanHeaders(files, prevPath);
    if (!p) {
      fmt::print(stderr, "plyx: previous image: {}\n", p.error());
      return 1;
    }
    prev = std::move(p->manifest);
    // The parent is recorded by file name without its directory, plus its digest. CheckChain
    // compares the digest, so the parent may be moved or renamed later.
    lineage = {"incremental", plyx::Parent{std::string(win::PathBase(prevPath)), p->DigestHex()}};
  }

  rawImageMeta meta{.ToolVersion = std::string(buildconfig::kVersion),
                    .CreatedUTC = base::Time::NowUTC(),
                    .Source = {.Path = from, .Size = *size},
                    .Disk = {.Size = *size},
                    .Lineage = lineage};

  // The output comes after the source and the previous image have been accepted, so a mistake in
  // either is reported before the output path is touched.
  auto sink = plyx::NewFileSink(out, files);
  if (!sink) {
    fmt::print(stderr, "plyx: creating {}: {}\n", out, sink.error());
    return 1;
  }
  // The metadata lies ahead of all records in an image, so it has to be complete before the
  // capture starts.
  auto w = plyx::NewWriter(std::shared_ptr<plyx::Sink>(std::move(*sink)), base::DumpJSONIndented(ToJson(meta)));
  if (!w) {
    fmt::print(stderr, "plyx: creating image: {}\n", w.error());
    return 1;
  }

  // One extent covers the whole file from offset 0. The reader moves into it, so src must not be
  // used after this.
  std::vector<plyx::Extent> extents{{std::shared_ptr<base::ReaderAt>(std::move(*src)), 0, 0, int64_t(*size), nullptr, 0,
                                     std::string(from)}};
  plyx::CaptureOptions opts;
  opts.Workers = int(*workers);
  // This points at the local manifest, which therefore has to stay in place until Capture returns.
  opts.Prev = prevPath.empty() ? nullptr : &prev;
  opts.Logf = [](const std::string& m) { fmt::print(stderr, "{}\n", m); };
  int64_t done = 0;
  auto last = std::chrono::steady_clock::now();
  // Each call brings the bytes done since the previous call, not a total, so they are summed here.
  opts.Progress = [&](int64_t n) {
    done += n;
    if (quiet) return;
    auto now = std::chrono::steady_clock::now();
    // At most one line a second. The percentage is cut to a whole number: 3 GiB of 8 GiB prints
    // 37%.
    if (now - last >= std::chrono::seconds(1)) {
      last = now;
      fmt::print(stderr, "captured {} of {} ({}%)\n", base::FormatSize(done, base::SizeUnits::kIEC),
                 base::FormatSize(int64_t(*size), base::SizeUnits::kIEC), done * 100 / int64_t(*size));
    }
  };
  // The reported time covers Capture and Finish, not the opening and scanning before them.
  auto t0 = std::chrono::steady_clock::now();
  // On failure the writer is told to abort, and Finish is not called.
  if (auto st = plyx::Capture(base::Background(), **w, extents, opts); !st) {
    (*w)->Abort();
    fmt::print(stderr, "plyx: capturing {}: {}\n", from, st.error());
    return 1;
  }
  auto fin = (*w)->Finish();
  if (!fin) {
    fmt::print(stderr, "plyx: finishing image: {}\n", fin.error());
    return 1;
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const plyx::Trailer& t = fin->trailer;
  if (!quiet) {
    // A manifest entry without a record is a piece left to the previous image, so the difference
    // counts the unchanged ones: 1000 entries and 40 records print "960 of 1000 pieces unchanged".
    fmt::print("wrote {}: {} ({} bytes) in {:.2f}s; {} records, captured {}, zero {}, stored {}; {} of {} pieces "
               "unchanged\nsha256 {}\n",
               out, base::FormatSize(fin->bytes, base::SizeUnits::kIEC), fin->bytes, secs, t.Records,
               base::FormatSize(t.CapturedBytes, base::SizeUnits::kIEC), base::FormatSize(t.ZeroBytes, base::SizeUnits::kIEC),
               base::FormatSize(t.StoredBytes, base::SizeUnits::kIEC), (*w)->Manifest().size() - size_t(t.Records),
               (*w)->Manifest().size(), base::Hex((*w)->SHA256()));
  }
  return 0;
}

}  // namespace plyxtool

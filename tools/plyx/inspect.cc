// plyx inspect: what an image holds, read from its record headers, manifest and trailer; as
// text, or with --json as one JSON document for scripts.
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {

namespace {
// Goes to stderr with exit code 2 when the count of operands is wrong.
constexpr const char* kInspectUsage = "usage: plyx inspect [--json] IMAGE\n";
constexpr base::Option kInspectOptions[] = {{"json", false}};
}  // namespace

// Exit code 2 stands for wrong operands, 1 for a file that could not be scanned and 0 for a
// printed report. A 0 does not say that the image is sound: payloads are skipped here, and the
// problems the scan collected do not change the result.
int Inspect(win::Files& files, const std::vector<std::string>& args) {
  int exit = 0;
  auto a = CommandArgs(args, kInspectOptions, kInspectUsage, &exit);
  if (!a) return exit;
  if (a->Operands.size() != 1) {
    fmt::print(stderr, "{}", kInspectUsage);
    return 2;
  }
  const bool json = a->Has("json");
  std::string path = ArgPath(a->Operands[0]);
  auto img = ScanHeaders(files, path);
  if (!img) {
    fmt::print(stderr, "plyx: {}\n", img.error());
    // A failure is a JSON document on stdout too, with "ok" false, so a script can parse stdout
    // either way; the plain message stays on stderr.
    if (json) fmt::print("{}\n", base::DumpJSON(base::Json{{"path", path}, {"ok", false}, {"error", img.error().Text()}}));
    return 1;
  }
  // Indexed by record type: 1 is compressed, 2 raw, 3 zero. Slot 0 stays unused.
  int64_t counts[4] = {}, bytes[4] = {}, stored = 0;
  for (const DataRecord& d : img->records) {
    if (d.type >= 1 && d.type <= 3) {
      counts[d.type]++;
      bytes[d.type] += d.rawLen;
    }
    // Outside the type test, so a record of another type still adds its payload here, though not
    // to the counts.
    stored += d.payloadLen;
  }
  int64_t unchanged = 0, covered = 0;
  for (const plyx::Piece& p : img->manifest) {
    covered += p.Len;
    // A piece the manifest lists but this image holds no record for. With 10 pieces and records
    // for 3 of them, this ends at 7.
    if (img->RecordAt(p.Off) == nullptr) unchanged++;
  }
  // Lengths before compression: a 1 MiB record with a 300 KiB payload adds 1 MiB here and 300 KiB
  // to `stored`.
  const int64_t captured = bytes[1] + bytes[2] + bytes[3];
  if (json) {
    // Stays null in the output when the trailer text does not parse, so the key is present either
    // way.
    base::Json trailer = nullptr;
    if (auto t = base::ParseJSON(img->trailerText); t) trailer = std::move(*t);
    base::Json doc{
        {"path", path},
        {"ok", true},
        {"fileSize", img->fileSize},
        {"metadata", img->meta ? *img->meta : base::Json(img->metadata)},
        {"trailer", trailer},
        {"records", {{"total", img->records.size()}, {"compressed", counts[1]}, {"raw", counts[2]}, {"zero", counts[3]}}},
        {"capturedBytes", captured},
        {"storedBytes", stored},
        {"zeroBytes", bytes[3]},
        {"manifest", {{"pieces", img->manifest.size()}, {"coveredBytes", covered}, {"withoutRecord", unchanged}}},
        {"diskSize", DiskSize(*img)},
        {"sha256", img->DigestHex()},
    };
    fmt::print("{}\n", base::DumpJSONIndented(doc));
    return 0;
  }
  fmt::print("image: {} ({} bytes)\n", path, img->fileSize);
  if (img->meta) {
    fmt::print("metadata ({} bytes):\n{}\n", img->metadata.size(), base::DumpJSONIndented(*img->meta));
  } else {
    auto parsed = base::ParseJSON(img->metadata);  // to say why: too deep, not JSON, not an object
    fmt::print("metadata ({} bytes, not a JSON object{})\n", img->metadata.size(),
               parsed ? "" : ": " + parsed.error().Text());
  }
  fmt::print("trailer: {}\n", img->trailerText);
  fmt::print("data records: {} (compressed {}, raw {}, zero {})\n", img->records.size(), counts[1], counts[2], counts[3]);
  fmt::print("captured bytes: {} ({}), stored bytes: {} ({}), zero bytes: {} ({})\n", captured,
             base::FormatSize(captured, base::SizeUnits::kIEC), stored, base::FormatSize(stored, base::SizeUnits::kIEC),
             bytes[3], base::FormatSize(bytes[3], base::SizeUnits::kIEC));
  fmt::print("manifest: {} pieces covering {} ({}), {} of them without a record (unchanged against the parent)\n",
             img->manifest.size(), covered, base::FormatSize(covered, base::SizeUnits::kIEC), unchanged);
  fmt::print("sha256: {}\n", img->DigestHex());
  return 0;
}

}  // namespace plyxtool

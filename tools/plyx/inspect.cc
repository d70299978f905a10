// plyx inspect: what an image holds, read from its record headers, manifest and trailer.
#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "tools/plyx/commands.h"
#include "tools/plyx/image.h"

namespace plyxtool {

int Inspect(win::Files& files, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: plyx inspect IMAGE\n");
    return 2;
  }
  std::string path = ArgPath(args[0]);
  auto img = ScanHeaders(files, path);
  if (!img) {
    fmt::print(stderr, "plyx: {}\n", img.error());
    return 1;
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
  int64_t counts[4] = {}, bytes[4] = {}, stored = 0;
  for (const DataRecord& d : img->records) {
    if (d.type >= 1 && d.type <= 3) {
      counts[d.type]++;
      bytes[d.type] += d.rawLen;
    }
    stored += d.payloadLen;
  }
  int64_t unchanged = 0, covered = 0;
  for (const plyx::Piece& p : img->manifest) {
    covered += p.Len;
    if (img->RecordAt(p.Off) == nullptr) unchanged++;
  }
  fmt::print("data records: {} (compressed {}, raw {}, zero {})\n", img->records.size(), counts[1], counts[2], counts[3]);
  fmt::print("captured bytes: {} ({}), stored bytes: {} ({}), zero bytes: {} ({})\n", bytes[1] + bytes[2] + bytes[3],
             base::FormatSize(bytes[1] + bytes[2] + bytes[3], base::SizeUnits::kIEC), stored, base::FormatSize(stored, base::SizeUnits::kIEC),
             bytes[3], base::FormatSize(bytes[3], base::SizeUnits::kIEC));
  fmt::print("manifest: {} pieces covering {} ({}), {} of them without a record (unchanged against the parent)\n",
             img->manifest.size(), covered, base::FormatSize(covered, base::SizeUnits::kIEC), unchanged);
  fmt::print("sha256: {}\n", img->DigestHex());
  return 0;
}

}  // namespace plyxtool

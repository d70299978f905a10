// The inventory's zip archives: the inventory zip (winsys::ZipWriter, entries deflated on several
// threads), and a driver package unpacked with its names checked. Both go through win::Files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "internal/winsys/zipdir.h"
#include "platform/win/files.h"
#include "platform/win/host.h"

namespace inventory {

// The data folder's "work": scratch space for inventories and downloaded packages.
std::string workDir(win::Host& host);

// An archive entry name as a clean relative name with "/" separators ("drivers\x.inf" is
// "drivers/x.inf", "a/../b.inf" is "b.inf"); std::nullopt for a name that is empty, absolute,
// leaves the folder ("..", "../x") or holds a ":" (a drive letter or an alternate data stream).
std::optional<std::string> cleanName(std::string_view name);

// Unpacks the zip at `zipPath` into `dest`, entry by entry in the archive's order. A refused
// name ends it with "unsafe file name %q in the package"; declared sizes adding up to more than
// `limit` with "the package unpacks to more than %d bytes"; content longer than declared as a
// damaged archive. `written` counts the files completed, also when it fails.
base::Status Extract(std::string_view zipPath, std::string_view dest, int64_t limit, win::Files& files, int& written);

// The inventory zip is written with winsys's writer.
using winsys::ZipWriter;

// Adds a folder to the archive: winsys::ZipDir.
inline base::Status zipDir(ZipWriter& z, std::string_view folder, std::string_view prefix, win::Files& files) {
  return winsys::ZipDir(z, folder, prefix, files);
}

}  // namespace inventory

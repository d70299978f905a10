// The inventory's zip archives: the inventory zip written with its entries deflated on several
// threads, and a driver package unpacked with its names checked. Both go through win::Files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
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

// A zip file being written through win::Files (a 4,096-byte write buffer), every entry
// compressed with Deflate and without a modification time. Entries are deflated on worker
// threads in pieces of 1 MiB (each piece primed with the 32 KiB before it, so the pieces make
// one Deflate stream), a bounded number of pieces ahead of the writer, so memory stays the same
// whatever the archive's size. The entries go out in the order they were added.
//
// Thread safety: one task adds entries and closes.
class ZipWriter {
 public:
  // Creates or truncates the file. `threads` deflate workers; 0 means one per processor, at
  // most 8.
  static base::Result<std::unique_ptr<ZipWriter>> Create(win::Files& files, std::string path, int threads = 0);
  // An archive that was not closed is discarded (its file stays, as written so far).
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a file whose size the caller read from its listing; it is read when its turn comes.
  base::Status AddFile(std::string_view path, uint64_t size, std::string_view name);
  // Adds an entry holding `data`.
  base::Status AddBytes(std::string_view name, std::string data);
  // Writes the archive and closes the file; the first failure (of a read, a deflate or a write).
  base::Status Close();

  const std::string& path() const { return path_; }

  struct impl;

 private:
  explicit ZipWriter(std::unique_ptr<impl> p, std::string path);
  std::unique_ptr<impl> p_;
  std::string path_;
};

// Adds a folder to the archive: every file below it (parents before children, lexical order
// within a folder) as "<prefix>/<relative path>" with "/" separators; folders get no entries of
// their own. A walk error or a file that cannot be opened stops it (entries added before stay).
base::Status zipDir(ZipWriter& z, std::string_view folder, std::string_view prefix, win::Files& files);

}  // namespace inventory

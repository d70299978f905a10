// Writing zip archives through the seam (libzip over win::Files): every entry compressed with
// Deflate and without a modification time, and a folder added with ZipDir as
// "<prefix>/<relative path>" with "/" separators.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/files.h"

namespace winsys {

// A zip file being written through win::Files (a 4,096-byte write buffer). Entries are deflated
// on worker threads in pieces of 1 MiB (each piece primed with the 32 KiB before it, so that
// the pieces make one Deflate stream), a bounded number of pieces ahead of the writer: memory
// stays the same whatever the archive's size. The entries go out in the order they were added.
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

// Walks the folder (parents before children, lexical order within a folder) and adds its files
// to `z` as "<prefix>/<relative path>"; folders get no entries of their own. A walk error or a
// file that cannot be opened stops it (entries added before stay); a file's content is read
// when the archive is written, at Close.
base::Status ZipDir(ZipWriter& z, std::string_view folder, std::string_view prefix, win::Files& files);

}  // namespace winsys

// win::FileReader: a positional reader (base::ReaderAt) over a file or device opened through
// win::Files, so that a capture can read a disk image file, a volume or a snapshot device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "platform/win/files.h"

namespace win {

class FileReader : public base::ReaderAt {
 public:
  // Opens `path` for reading, sharing reads and writes (a disk in use stays open to others).
  static base::Result<std::unique_ptr<FileReader>> Open(Files& files, std::string_view path, uint32_t flags = 0);

  FileReader(FileHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  // Reads exactly buf.size() bytes at off; the end of the file before that is
  // "read PATH at offset N: reached the end of the file" (ERROR_HANDLE_EOF).
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override;
  // GetFileSizeEx of the file.
  base::Result<uint64_t> Size();
  const std::string& path() const { return path_; }

 private:
  FileHandle h_;
  std::string path_;
};

}  // namespace win

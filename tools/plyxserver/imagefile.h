// An image on its way to disk: written to its ".partial" file on a task of its own, so that
// receiving the next bytes and writing the last ones overlap, and renamed only when kept.
// Whatever else happens, the ".partial" file is deleted when the ImageFile goes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/win/files.h"

namespace plyxserver {

class ImageFile {
 public:
  // Creates `partial`, which must not exist.
  static base::Result<std::unique_ptr<ImageFile>> Create(win::Files& files, std::string partial);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Takes the next bytes; fails with the first write error (which keeps its Windows code).
  base::Status Append(std::span<const std::byte> data);
  // Writes what is left, forces it to disk and renames the file to `path`.
  base::Status Keep(const std::string& path);

 private:
  ImageFile(win::Files& files, std::string partial, win::FileHandle f);
  void writer();
  std::optional<base::Error> failure();
  void finishWrites();

  win::Files& files_;
  std::string partial_;
  win::FileHandle f_;
  std::vector<std::vector<std::byte>> bufs_;
  std::vector<size_t> lens_;
  size_t cur_ = 0;  // the buffer being filled
  base::Chan<size_t> free_, full_;
  std::mutex mu_;
  std::optional<base::Error> err_;  // the first write error
  bool kept_ = false;
  base::Task task_;
};

}  // namespace plyxserver

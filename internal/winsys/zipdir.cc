#include "internal/winsys/zipdir.h"

#include <algorithm>
#include <memory>
#include <string>

namespace winsys {

namespace {

// A libzip source that reads one file through the seam while libzip writes its entry.
struct FileSource {
  win::Files* files;
  std::string path;
  win::Handle h = win::kInvalidHandle;
  uint64_t off = 0;
  uint64_t size = 0;
  zip_error_t error;

  FileSource(win::Files* f, std::string p, uint64_t s) : files(f), path(std::move(p)), size(s) { zip_error_init(&error); }
  ~FileSource() {
    if (h != win::kInvalidHandle) base::Ignore(files->CloseHandle(h));  // a failed close leaves nothing to do
    zip_error_fini(&error);
  }
};

zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      auto h = s->files->CreateFile(s->path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                                    win::FILE_ATTRIBUTE_NORMAL);
      if (!h) {
        zip_error_set(&s->error, ZIP_ER_OPEN, static_cast<int>(base::WindowsCode(h.error())));
        return -1;
      }
      s->h = *h;
      s->off = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      auto n = s->files->ReadAt(s->h, std::span(static_cast<std::byte*>(data), static_cast<size_t>(len)), s->off);
      if (!n) {
        zip_error_set(&s->error, ZIP_ER_READ, static_cast<int>(base::WindowsCode(n.error())));
        return -1;
      }
      s->off += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      if (s->h != win::kInvalidHandle) base::Ignore(s->files->CloseHandle(s->h));  // a failed close leaves nothing to do
      s->h = win::kInvalidHandle;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;  // no modification time
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE: delete s; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

base::Status addFile(zip_t* z, win::Files& files, const std::string& path, const std::string& name, uint64_t size) {
  // Opened once here so that a file that cannot be read fails the walk, not the archive's close.
  auto h = files.CreateFile(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  base::Ignore(files.CloseHandle(*h));  // a failed close leaves nothing to do
  auto* state = new FileSource(&files, path, size);
  zip_source_t* src = zip_source_function(z, sourceCallback, state);
  if (src == nullptr) {
    delete state;
    return base::Fail("zip: {}", zip_strerror(z));
  }
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::Fail("zip: adding {}: {}", name, zip_strerror(z));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(z, i, 0x0000, 0x0021, 0) != 0) {
    return base::Fail("zip: adding {}: {}", name, zip_strerror(z));
  }
  return {};
}

base::Status walk(zip_t* z, win::Files& files, const std::string& dir, const std::string& name_prefix) {
  auto list = files.ListDirectory(dir);
  if (!list) return base::Fail(list.error());
  std::sort(list->begin(), list->end(), [](const win::FileInfo& a, const win::FileInfo& b) { return a.name < b.name; });
  for (const auto& e : *list) {
    std::string path = win::PathJoin(dir, e.name);
    std::string name = name_prefix + "/" + e.name;
    if (e.IsDirectory()) {
      if (auto st = walk(z, files, path, name); !st) return st;
    } else if (auto st = addFile(z, files, path, name, e.size); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

base::Status ZipDir(zip_t* z, std::string_view folder, std::string_view prefix, win::Files& files) {
  return walk(z, files, std::string(folder), std::string(prefix));
}

}  // namespace winsys

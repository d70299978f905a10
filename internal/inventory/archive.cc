/*
 * Unpacks a zip whose bytes libzip gets through win::Files instead of opening the file itself.
 * Extract wraps the open handle in a libzip source served by readCallback, then takes the entries
 * one at a time: the name goes through cleanName, a file's declared size joins a running total
 * held against the limit, and writeEntry copies the content. An entry is checked before it is
 * written, yet the entries ahead of it are already on disk when a later one is refused. The zip
 * owns the source and its state, and is discarded before the file handle goes.
 */
#include "internal/inventory/archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/scope.h"
#include "base/text.h"
#include "internal/app/folders.h"

namespace inventory {

std::string workDir(win::Host& host) { return app::workDir(host); }

// --- names ------------------------------------------------------------------------------------

std::optional<std::string> cleanName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Noted before the split, which drops the empty element ahead of a leading separator. The "/" is
  // put back afterwards so that the final test refuses the name.
  bool rooted = !s.empty() && s[0] == '/';
  // Lexical normalisation: repeated separators collapse, "." goes, ".." takes back the element
  // before it (at the root it stays at the root).
  std::vector<std::string> parts;
  // The loop also runs with i equal to the size, so an empty string or a trailing separator yields
  // one last empty element, which is skipped.
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string el = s.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a real element can be taken back; surplus ".." gather at the front. "a/../../x"
      // pushes and pops "a", then leaves "../x", which the last test refuses.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(std::move(el));
  }
  std::string clean;
  if (rooted) clean.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) clean += '/';
    clean += parts[k];
  }
  if (clean.empty() || clean.starts_with("/") || clean == ".." || clean.starts_with("../") ||
      clean.find(':') != std::string::npos) {
    return std::nullopt;
  }
  return clean;
}

namespace {

// ERROR_WRITE_FAULT: a write that took no byte.
constexpr uint32_t kErrorWriteFault = 29;

// --- a zip file read through the seam ---------------------------------------------------------

struct readSource {
  win::Files* files;
  win::Handle h;
  uint64_t size;
  uint64_t off = 0;
  zip_error_t error;
  readSource(win::Files* f, win::Handle hh, uint64_t s) : files(f), h(hh), size(s) { zip_error_init(&error); }
  ~readSource() { zip_error_fini(&error); }
};

// libzip's source callback: what `data` and `len` mean depends on the command. -1 reports a
// failure whose details libzip then asks for with ZIP_SOURCE_ERROR.
zip_int64_t readCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<readSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: s->off = 0; return 0;
    case ZIP_SOURCE_READ: {
      if (s->off >= s->size) return 0;
      auto n = s->files->ReadAt(s->h, std::span(static_cast<std::byte*>(data), static_cast<size_t>(len)), s->off);
      if (!n) {
        zip_error_set(&s->error, ZIP_ER_READ, static_cast<int>(base::WindowsCode(n.error())));
        return -1;
      }
      s->off += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
      // Works out the new position and keeps it within the file. Seeking is needed because a zip's
      // directory stands at its end.
      zip_int64_t off = zip_source_seek_compute_offset(s->off, s->size, data, len, &s->error);
      if (off < 0) return -1;
      s->off = static_cast<uint64_t>(off);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(s->off);
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    // The state dies with its source, so whoever frees the source must not delete the state as
    // well.
    case ZIP_SOURCE_FREE: delete s; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The text belongs to the zip_error_t, so callers build the error before zip_error_fini.
base::Error zipError(zip_error_t* e) { return base::Errorf("{}", zip_error_strerror(e)); }

// Whether an entry stands for a folder: a name ending in a separator, or the folder attribute of
// the system that made it (MS-DOS/NTFS attributes, or a Unix mode).
bool isFolder(zip_t* z, zip_uint64_t i, std::string_view name) {
  if (name.ends_with("/") || name.ends_with("\\")) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  // The Unix mode sits in the upper 16 bits: 0040755 masked with 0170000 gives 0040000, a
  // directory.
  if (opsys == ZIP_OPSYS_UNIX) return ((attr >> 16) & 0170000) == 0040000;
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) return (attr & 0x10) != 0;
  return false;
}

base::Status writeEntry(zip_t* z, zip_uint64_t i, uint64_t declared, const std::string& target, win::Files& files) {
  if (auto st = win::CreateDirectories(files, win::PathDir(target)); !st) return st;
  zip_file_t* zf = zip_fopen_index(z, i, 0);
  if (zf == nullptr) return base::Fail("{}", zip_strerror(z));
  auto closeEntry = base::ScopeExit([&] { zip_fclose(zf); });
  auto h = files.CreateFile(target, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  win::FileHandle out(&files, *h);
  std::vector<std::byte> buf(256 * 1024);
  uint64_t total = 0;
  // At most the declared size and one byte more: an entry that holds more is damaged.
  while (total <= declared) {
    // The extra byte is what reveals excess content. Extract's limit test keeps `declared` within
    // int64_t, so adding one cannot wrap.
    uint64_t want = std::min<uint64_t>(buf.size(), declared + 1 - total);
    zip_int64_t n = zip_fread(zf, buf.data(), want);
    if (n < 0) return base::Fail("{}", zip_file_strerror(zf));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the write, so the chunk that goes over the size never reaches the file.
    if (total > declared) {
      zip_error_t e;
      zip_error_init_with_code(&e, ZIP_ER_INCONS);
      base::Error err = zipError(&e);
      zip_error_fini(&e);
      return base::Fail(err);
    }
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      // `total` already includes this chunk: taking off n gives the chunk's start in the file, and
      // `done` skips what a short write managed.
      auto w = files.WriteAt(out.get(), std::span(buf.data() + done, static_cast<size_t>(n) - done),
                             total - static_cast<uint64_t>(n) + done);
      if (!w) return base::Fail(w.error());
      if (*w == 0) return base::Fail(win::Errno(kErrorWriteFault));
      done += *w;
    }
  }
  // Closed explicitly on success so that a failing close is returned and the file is not counted.
  if (auto st = files.CloseHandle(out.Release()); !st) return st;
  return {};
}

}  // namespace

base::Status Extract(std::string_view zipPath, std::string_view dest, int64_t limit, win::Files& files, int& written) {
  written = 0;
  auto h = files.CreateFile(zipPath, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                            win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  win::FileHandle fh(&files, *h);
  auto size = files.GetFileSize(*h);
  if (!size) return base::Fail(size.error());
  zip_error_t err;
  zip_error_init(&err);
  auto* state = new readSource(&files, *h, *size);
  zip_source_t* src = zip_source_function_create(readCallback, state, &err);
  // No source exists to own the state yet, so it is deleted directly.
  if (src == nullptr) {
    delete state;
    base::Error e = zipError(&err);
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (z == nullptr) {
    // A failed open leaves the source with the caller; freeing it deletes the state through the
    // callback.
    zip_source_free(src);
    base::Error e = zipError(&err);
    zip_error_fini(&err);
    return base::Fail(e);
  }
  zip_error_fini(&err);
  auto closeZip = base::ScopeExit([&] { zip_discard(z); });

  zip_int64_t n = zip_get_num_entries(z, 0);
  uint64_t total = 0;
  for (zip_int64_t k = 0; k < n; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    zip_stat_t st;
    if (zip_stat_index(z, i, 0, &st) != 0) return base::Fail("{}", zip_strerror(z));
    std::string stored = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
    auto clean = cleanName(stored);
    if (!clean) return base::Fail("unsafe file name {} in the package", base::Quote(stored));
    std::string rel = *clean;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    std::string target = win::PathJoin(dest, rel);
    // Takes the stored name, since cleanName has dropped the trailing separator that marks a
    // folder. Folders count towards neither the limit nor `written`.
    if (isFolder(z, i, stored)) {
      if (auto s = win::CreateDirectories(files, target); !s) return s;
      continue;
    }
    // Without a declared size the entry must be empty: writeEntry refuses its first byte.
    uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total += declared;
    // The second test catches a sum that wrapped round. A negative limit counts as zero, which
    // still lets empty files through.
    if (total > static_cast<uint64_t>(std::max<int64_t>(limit, 0)) || total < declared) {
      return base::Fail("the package unpacks to more than {} bytes", limit);
    }
    if (auto s = writeEntry(z, i, declared, target, files); !s) return s;
    ++written;
  }
  return {};
}

}  // namespace inventory

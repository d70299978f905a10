#include "internal/winsys/copyfile.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace winsys {

base::Status CopyFile(std::string_view src, std::string_view dst, win::Files& f) {
  auto in = f.CreateFile(src, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (!in) return base::Fail(in.error());
  win::FileHandle source(&f, *in);
  std::string tmp = std::string(dst) + ".new";
  auto out = f.CreateFile(tmp, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!out) return base::Fail(out.error());
  win::FileHandle target(&f, *out);
  std::vector<std::byte> buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    auto n = f.ReadAt(source.get(), buf, off);
    base::Status st;
    if (!n) {
      st = base::Fail(n.error());
    } else if (*n > 0) {
      size_t done = 0;
      while (st && done < *n) {
        auto w = f.WriteAt(target.get(), std::span(buf.data() + done, *n - done), off + done);
        if (!w) {
          st = base::Fail(w.error());
        } else {
          done += *w;
        }
      }
    }
    if (!st) {
      target.Reset();
      base::Ignore(f.DeleteFile(tmp));  // best-effort clean-up; what is left is harmless
      return st;
    }
    if (*n == 0) break;
    off += *n;
  }
  if (auto st = f.CloseHandle(target.Release()); !st) return st;
  std::string old;
  if (win::Exists(f, dst)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    old = fmt::format("{}.old-{}", dst, ns);
    if (auto st = f.MoveFile(dst, old, 0); !st) return st;
  }
  auto st = f.MoveFile(tmp, dst, win::MOVEFILE_REPLACE_EXISTING);
  // Never leave the destination missing: the old file goes back to its name.
  if (!st && !old.empty()) base::Ignore(f.MoveFile(old, dst, 0));
  return st;
}

}  // namespace winsys

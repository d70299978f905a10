#include "internal/winsys/log.h"

#include "base/text.h"
#include "internal/oneline/oneline.h"

namespace winsys {

void Log::Write(std::string_view message) {
  std::lock_guard l(mu);
  win::Files& f = files != nullptr ? *files : win::Default().files();
  if (auto info = f.GetFileInfo(Path); info && !info->IsDirectory() && info->size > kLogRotateSize) {
    base::Ignore(f.MoveFile(Path, Path + ".1", win::MOVEFILE_REPLACE_EXISTING));  // unrotated, the log goes on growing
  }
  auto h = f.CreateFile(Path, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                        win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return;
  win::FileHandle fh(&f, *h);
  std::string line = fmt::format("{} {}\r\n", base::FormatLogTime(base::Time::Now()), oneline::Of(message));
  auto size = f.GetFileSize(*h);
  if (!size) return;
  base::Ignore(f.WriteAt(*h, std::as_bytes(std::span(line.data(), line.size())), *size));  // a log has nowhere to report
}

}  // namespace winsys

#include "internal/imaging/logger.h"

#include "base/text.h"
#include "platform/win/host.h"

namespace imaging {

logger::logger(win::Files* files, win::FileHandle file, uint64_t end)
    : files_(files), file_(std::move(file)), end_(end) {}

void logger::line(std::string_view message) {
  std::string text = base::FormatLogTime(base::Time::Now());
  text += ' ';
  text += message;
  text += "\r\n";
  std::lock_guard l(mu_);
  if (!file_.valid()) return;
  auto data = std::as_bytes(std::span(text));
  while (!data.empty()) {
    auto n = files_->WriteAt(file_.get(), data, end_);
    if (!n || *n == 0) return;  // a log that cannot be written never stops the run
    end_ += *n;
    data = data.subspan(*n);
  }
}

bool logger::hasFile() const {
  std::lock_guard l(mu_);
  return file_.valid();
}

void logger::Close() {
  std::lock_guard l(mu_);
  file_.Reset();
}

std::unique_ptr<logger> newLogger(std::string_view path, win::Files& files) {
  auto h = files.CreateFile(path, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_ALWAYS,
                            win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return std::make_unique<logger>();
  win::FileHandle file(&files, *h);
  auto size = files.GetFileSize(file.get());
  if (!size) return std::make_unique<logger>();
  return std::make_unique<logger>(&files, std::move(file), *size);
}


}  // namespace imaging

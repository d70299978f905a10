/*
 * Stamps messages with the local time and appends them to a log file, dropping whatever cannot be
 * written. line() takes the lock and picks the path: a logger with a shared path reopens its file
 * for each message through writeShared(), while a run log writes to its held handle at the offset
 * kept in end_.
 */
#include "internal/imaging/logger.h"

#include "base/text.h"
#include "internal/oneline/oneline.h"
#include "platform/win/host.h"

namespace imaging {

namespace {

// Writes all of `text` at `off`; false when the file takes no more.
bool writeAll(win::Files& files, win::Handle h, std::string_view text, uint64_t& off) {
  // `off` moves with every partial write, so after a failure the next line continues behind the
  // bytes that did get out.
  auto data = std::as_bytes(std::span(text));
  while (!data.empty()) {
    auto n = files.WriteAt(h, data, off);
    // A write of zero bytes counts as failure; retrying it could loop forever.
    if (!n || *n == 0) return false;
    off += *n;
    data = data.subspan(*n);
  }
  return true;
}

std::string lineText(std::string_view message) {
  return fmt::format("{} {}\r\n", base::FormatLogTime(base::Time::Now()), message);
}

}  // namespace

logger::logger(win::Files* files, win::FileHandle file, uint64_t end)
    : files_(files), file_(std::move(file)), end_(end) {}

logger::logger(win::Files& files, sharedFile file) : files_(&files), shared_(std::move(file.path)) {}

void logger::line(std::string_view message) {
  std::lock_guard l(mu_);
  if (!shared_.empty()) {
    writeShared(message);
    return;
  }
  if (!file_.valid()) return;
  // A log that cannot be written never stops the run.
  (void)writeAll(*files_, file_.get(), lineText(message), end_);
}

void logger::writeShared(std::string_view message) {
  win::Files& f = *files_;
  // The size is tested before the append, so a file of exactly 5242880 bytes still takes one more
  // line and is rotated on the one after.
  if (auto info = f.GetFileInfo(shared_); info && !info->IsDirectory() && info->size > kLogRotateSize) {
    base::Ignore(f.MoveFile(shared_, shared_ + ".1", win::MOVEFILE_REPLACE_EXISTING));  // then the file grows on
  }
  // FILE_SHARE_DELETE lets another process rename the file for rotation while this handle is open.
  auto h = f.CreateFile(shared_, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                        win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return;
  win::FileHandle file(&f, *h);
  std::string text = lineText(oneline::Of(message));
  // Asked anew for every line, since other processes may have added to the file.
  auto size = f.GetFileSize(file.get());
  if (!size) return;
  uint64_t off = *size;
  (void)writeAll(f, file.get(), text, off);  // a log has nowhere to report its own failure
}

bool logger::hasFile() const {
  std::lock_guard l(mu_);
  return file_.valid() || !shared_.empty();
}

void logger::Close() {
  std::lock_guard l(mu_);
  file_.Reset();
  shared_.clear();
}

std::unique_ptr<logger> newLogger(std::string_view path, win::Files& files) {
  auto h = files.CreateFile(path, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_ALWAYS,
                            win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return std::make_unique<logger>();
  win::FileHandle file(&files, *h);
  auto size = files.GetFileSize(file.get());
  // With the end unknown, writing from 0 would overwrite earlier lines, so the log is given up
  // instead.
  if (!size) return std::make_unique<logger>();
  return std::make_unique<logger>(&files, std::move(file), *size);
}


// Does not touch the file, so hasFile() is true even for a path that cannot be opened.
std::unique_ptr<logger> newSharedLogger(std::string path, win::Files& files) {
  return std::make_unique<logger>(files, logger::sharedFile{std::move(path)});
}

}  // namespace imaging

#include "tools/plyxserver/imagefile.h"

#include <cstring>

namespace plyxserver {

namespace {
constexpr size_t kBuffers = 3;
constexpr size_t kBufferSize = 4 << 20;
}  // namespace

base::Result<std::unique_ptr<ImageFile>> ImageFile::Create(win::Files& files, std::string partial) {
  auto h = files.CreateFile(partial, win::GENERIC_WRITE, 0, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  return std::unique_ptr<ImageFile>(new ImageFile(files, std::move(partial), win::FileHandle(&files, *h)));
}

ImageFile::ImageFile(win::Files& files, std::string partial, win::FileHandle f)
    : files_(files), partial_(std::move(partial)), f_(std::move(f)), bufs_(kBuffers), lens_(kBuffers, 0),
      free_(kBuffers), full_(kBuffers) {
  for (auto& b : bufs_) b.resize(kBufferSize);
  // Fails only once the queue is closed, when nobody takes from it.
  for (size_t i = 1; i < kBuffers; i++) base::Ignore(free_.Send(i));
  task_ = base::Task([this] { writer(); });
}

ImageFile::~ImageFile() {
  finishWrites();
  f_.Reset();
  if (!kept_) base::Ignore(files_.DeleteFile(partial_));  // best-effort clean-up; what is left is harmless
}

std::optional<base::Error> ImageFile::failure() {
  std::lock_guard l(mu_);
  return err_;
}

void ImageFile::writer() {
  uint64_t off = 0;
  while (auto i = full_.Recv()) {
    std::span<const std::byte> rest(bufs_[*i].data(), lens_[*i]);
    while (!rest.empty() && !failure()) {
      auto n = files_.WriteAt(f_.get(), rest, off);
      if (!n || *n == 0) {
        std::lock_guard l(mu_);
        err_ = n ? base::Errorf("writing {}: nothing was written", partial_) : n.error();
        break;
      }
      off += *n;
      rest = rest.subspan(*n);
    }
    lens_[*i] = 0;
    base::Ignore(free_.Send(*i));  // after a failure too, so that Append never waits for ever
  }
}

base::Status ImageFile::Append(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (auto e = failure()) return base::Fail(*e);
    size_t take = std::min(data.size(), kBufferSize - lens_[cur_]);
    std::memcpy(bufs_[cur_].data() + lens_[cur_], data.data(), take);
    lens_[cur_] += take;
    data = data.subspan(take);
    if (lens_[cur_] == kBufferSize) {
      base::Ignore(full_.Send(cur_));  // fails only once the queue is closed, when nobody takes from it
      cur_ = *free_.Recv();
    }
  }
  return {};
}

void ImageFile::finishWrites() {
  full_.Close();
  task_.Join();
}

base::Status ImageFile::Keep(const std::string& path) {
  if (lens_[cur_] > 0) base::Ignore(full_.Send(cur_));  // fails only once the queue is closed, when nobody takes from it
  finishWrites();
  if (auto e = failure()) return base::Fail(*e);
  if (auto st = files_.FlushFileBuffers(f_.get()); !st) return st;
  f_.Reset();
  if (auto st = files_.MoveFile(partial_, path, 0); !st) return st;
  kept_ = true;
  return {};
}

}  // namespace plyxserver

// The local-file sink: the image grows in path + ".partial" and appears under its own name only
// once it is complete and on stable storage.
#include <fmt/format.h>

#include "base/chan.h"
#include "base/task.h"
#include "internal/plyx/writer.h"
#include "platform/win/host.h"

namespace plyx {

namespace {

// Every this many bytes a background task asks for the data written so far to go to stable
// storage, so that the disk works while the capture goes on and Commit's final flush is short.
constexpr uint64_t kFlushEvery = 128ull << 20;

class fileSink : public Sink {
 public:
  fileSink(win::Files& files, std::string path, win::FileHandle f)
      : files_(files), path_(std::move(path)), partial_(path_ + ".partial"), f_(std::move(f)) {}
  ~fileSink() override {
    // A sink dropped without Commit or Abort leaves no half-written file behind.
    if (f_.valid()) Abort();
    stopFlusher();
  }

  base::Result<size_t> Write(std::span<const std::byte> data) override {
    size_t done = 0;
    while (done < data.size()) {
      auto n = files_.WriteAt(f_.get(), data.subspan(done), off_);
      if (!n) return base::Fail(win::PathError("write", partial_, base::WindowsCode(n.error())));
      if (*n == 0) return base::Fail(win::PathError("write", partial_, win::ERROR_DISK_FULL));
      done += *n;
      off_ += *n;
    }
    if (off_ - flushedAt_ >= kFlushEvery) {
      flushedAt_ = off_;
      if (!flusher_.Started()) {
        flusher_ = base::Task([this] {
          // Failures here are not reported: Commit's own flush decides.
          while (kicks_.Recv()) base::Ignore(files_.FlushFileBuffers(f_.get()));
        });
      }
      (void)kicks_.TrySend(true);  // one pending request is enough
    }
    return done;
  }

  base::Status Commit() override {
    if (!f_.valid()) return base::Fail("plyx: file sink closed");
    stopFlusher();
    if (auto st = files_.FlushFileBuffers(f_.get()); !st) return base::Fail("flushing image to disk: {}", st.error());
    if (auto st = files_.CloseHandle(f_.Release()); !st) return st;
    base::Ignore(files_.DeleteFile(path_));  // best-effort clean-up; what is left is harmless
    return files_.MoveFile(partial_, path_, win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
  }

  void Abort() override {
    stopFlusher();
    f_.Reset();
    base::Ignore(files_.DeleteFile(partial_));  // best-effort clean-up; what is left is harmless
  }

 private:
  win::Files& files_;
  std::string path_;
  std::string partial_;
  // REQUIRES: called by the writing task; the handle stays open until the flusher has ended.
  void stopFlusher() {
    kicks_.Close();
    flusher_.Join();
  }

  win::FileHandle f_;
  uint64_t off_ = 0;
  uint64_t flushedAt_ = 0;
  base::Chan<bool> kicks_{1};
  base::Task flusher_;
};

}  // namespace

base::Result<std::unique_ptr<Sink>> NewFileSink(std::string_view path, win::Files& files) {
  std::string partial = std::string(path) + ".partial";
  auto h = files.CreateFile(partial, win::GENERIC_WRITE, win::FILE_SHARE_READ, win::CREATE_ALWAYS,
                            win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  return std::unique_ptr<Sink>(new fileSink(files, std::string(path), win::FileHandle(&files, *h)));
}

}  // namespace plyx

// The portal upload sink: takes an image's bytes from the container writer and sends them to
// the portal in parts. Each part is announced to the portal, which answers with a presigned
// storage address, and then PUT there; up to five parts travel at once, each with its own
// retries. An unclaimed PC waits (without failing) until it is claimed, a failing call is
// retried until MaxOffline has passed without progress, and Commit returns only once the portal
// has checked the image. Progress is a part that storage took, an answer of a portal that waits
// for a claim, or a successful completion or status call; an announced part alone is not, so a
// storage that keeps refusing parts while the portal answers still ends the upload.
//
// Write, Commit, Abort and Size are called from the one task that drives the writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/text.h"
#include "internal/cloud/client.h"
#include "internal/plyx/writer.h"
#include "internal/uploadapi/upload.h"

namespace cloud {

inline constexpr int kPartBuffers = 5;  // buffers of the part size, and parts in flight

class Sink : public plyx::Sink {
 public:
  // Made by Client::Begin after it checked the part size.
  Sink(const Client& client, uploadapi::CreateResponse upload, Events events, int64_t partSize,
       const base::Context& ctx);
  ~Sink() override;

  base::Result<size_t> Write(std::span<const std::byte> data) override;
  base::Status Commit() override;
  void Abort() override;
  // Bytes handed out in parts plus the bytes in the current buffer.
  int64_t Size() const { return total_ + static_cast<int64_t>(curLen_); }

  // The most part buffers that were out of the pool at once (the current one included).
  int PeakBuffers() const { return peak_.load(); }

  // The sink's time: the clock of the give-up window and the waits between asks and retries
  // (backoff, claim and check waits). The steady clock and real waits unless a test gives its
  // own, so that hours of retrying pass at once. A member left empty keeps its default.
  struct Clock {
    std::function<base::TimePoint()> Now;
    // Waits d or until ctx ends; the context's error in the latter case. Called from every part
    // task at once.
    std::function<base::Status(const base::Context& ctx, base::Duration d)> Sleep;
  };
  // Setting it restarts the window at the clock's present time; call it before the first Write.
  void SetClock(Clock clock);

 private:
  class retrier;
  using Buffer = std::unique_ptr<std::byte[]>;
  struct Job {
    int64_t number = 0;
    Buffer buf;
    size_t len = 0;
  };

  base::Status flush();
  void work();
  base::Status uploadPart(int64_t number, std::span<const std::byte> bytes);
  base::Status askPart(const uploadapi::PartRequest& req, uploadapi::PartResponse& resp);
  base::Status retryCall(const std::function<base::Status()>& call);
  base::Status sleep(base::Duration d);
  void setStalled(bool stalled, const std::optional<base::Error>& failure);
  void setWaiting(bool waiting);
  void markOK();
  base::Duration sinceOK();
  void fail(const base::Error& e);
  base::Error stopped();
  void finish();

  Client client_;
  uploadapi::CreateResponse upload_;
  Events events_;
  int64_t partSize_;
  base::Context ctx_;

  Buffer cur_;
  size_t curLen_ = 0;
  int64_t part_ = 0;
  int64_t total_ = 0;
  base::Chan<Buffer> pool_{kPartBuffers};
  base::Chan<Job> jobs_{kPartBuffers};
  base::WaitGroup parts_;
  std::vector<std::jthread> workers_;

  std::mutex firstMu_;
  std::optional<base::Error> firstErr_;

  std::mutex waitingMu_;
  int waiting_ = 0;
  bool done_ = false;

  std::mutex okMu_;
  std::function<base::TimePoint()> now_ = [] { return base::Clock::now(); };
  std::function<base::Status(const base::Context&, base::Duration)> sleep_ = sleepCtx;
  base::TimePoint lastOK_;  // the last progress (see above), by now_
  int stalled_ = 0;

  std::atomic<int> out_{0};
  std::atomic<int> peak_{0};
};

}  // namespace cloud

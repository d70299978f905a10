// The image upload: one chunked PUT whose body is whatever the writer writes, taken straight
// from the writer's buffer by the transport. The request runs in a task of its own; its verdict
// is recorded before the done signal fires and read only after it.
#include <chrono>
#include <thread>

#include "internal/remote/internal.h"

namespace remote {

// How long a failed Write waits for the request to end, so that it can report the server's
// reason rather than the broken body.
constexpr auto kVerdictWait = std::chrono::seconds(5);

struct ImageSink::state {
  base::Context ctx;  // the request's own: cancelled by Abort
  std::shared_ptr<cloud::Transport> client;
  cloud::Request req;
  cloud::BodyPipe pipe;
  base::Event done;
  std::optional<UploadResult> result;  // set before done fires
  std::optional<base::Error> err;      // set before done fires
  std::jthread task;                   // last: joined before the rest goes
};

ImageSink::ImageSink(std::shared_ptr<state> st) : st_(std::move(st)) {}

ImageSink::~ImageSink() { Abort(); }

base::Result<std::shared_ptr<ImageSink>> Target::NewImageSink(const base::Context& ctx,
                                                              std::string_view imageName,
                                                              int64_t plannedBytes) const {
  auto st = std::make_shared<ImageSink::state>();
  st->ctx = base::WithCancel(ctx);
  auto client = httpClient(*this);
  if (!client) {
    st->ctx.Cancel();
    return base::Fail(client.error());
  }
  st->client = std::move(*client);
  st->req = newRequest(*this, "PUT", "/v1/images/" + cloud::PathEscape(imageName));
  st->req.Headers.emplace_back("Content-Type", "application/octet-stream");
  st->req.Headers.emplace_back("X-Plyx-Planned-Bytes", std::to_string(plannedBytes));
  st->req.Stream = &st->pipe;

  std::shared_ptr<ImageSink> sink(new ImageSink(st));
  ImageSink::state* s = st.get();
  std::string host = Host();
  s->task = std::jthread([s, host] {
    auto reply = s->client->Do(s->ctx, s->req);
    if (!reply) {
      s->err = base::Errorf("upload to {} failed: {}", host, reply.error());
    } else if (reply->Status != 201) {
      s->err = replyError(*reply);
    } else if (reply->BodyErr) {
      s->err = base::Errorf("bad upload reply: {}", *reply->BodyErr);
    } else if (auto r = DecodeUploadResult(reply->Body); !r) {
      s->err = base::Errorf("bad upload reply: {}", r.error());
    } else {
      s->result = *r;
    }
    // Wakes a writer still waiting for the transport to take its bytes.
    s->pipe.Shutdown();
    s->done.Fire();
  });
  return sink;
}

base::Result<size_t> ImageSink::Write(std::span<const std::byte> data) {
  auto st = st_->pipe.Write(st_->ctx, data);
  if (st) {
    written_ += static_cast<int64_t>(data.size());
    return data.size();
  }
  if (st_->done.WaitFor(kVerdictWait) && st_->err) return base::Fail(*st_->err);
  return base::Fail(st.error());
}

base::Status ImageSink::Commit() {
  st_->pipe.Close();
  st_->done.Wait();
  if (st_->err) return base::Fail(*st_->err);
  if (!st_->result) return base::Fail("upload ended without a reply");
  if (st_->result->Size != written_) {
    return base::Fail("server stored {} bytes, but {} were sent", st_->result->Size, written_);
  }
  return {};
}

void ImageSink::Abort() {
  abortOnce_.Do([this] {
    // Cancelling breaks the body off mid-way, so the server sees no complete image.
    st_->ctx.Cancel();
    st_->done.Wait();
  });
}

std::optional<UploadResult> ImageSink::Result() const {
  if (!st_->done.Ready()) return std::nullopt;
  return st_->result;
}

}  // namespace remote

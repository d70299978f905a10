/*
 * Cuts a byte stream into numbered parts of a fixed size and uploads them from a small set of
 * worker threads. Write fills the current buffer; flush queues it as a job and takes an empty one
 * from the pool, so a slow upload holds the writer back. The first part that fails for good stores
 * its error and cancels the shared context, which ends the other parts and later writes. Commit
 * sends the remainder, waits for the parts, completes the upload and polls until the image is
 * accepted or refused.
 */
#include "internal/cloud/sink.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "base/text.h"

namespace cloud {

namespace {

bool claimRequired(const base::Error& e) {
  const APIError* api = base::As<APIError>(e);
  return api != nullptr && api->Code == "claim_required";
}

std::string md5Base64(std::span<const std::byte> b) {
  std::array<std::byte, 16> sum{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), reinterpret_cast<unsigned char*>(sum.data()), &n, EVP_md5(), nullptr);
  return base::Base64(std::span<const std::byte>(sum));
}

}  // namespace

// The backoff of one retried call: 1, 2, 4, … seconds up to 30, and the give-up clock that the
// whole sink shares. The clock runs from the sink's last progress, not from the last answer of
// the portal: a portal that hands out addresses to a storage that refuses every part must not
// keep the upload waiting for ever.
class Sink::retrier {
 public:
  explicit retrier(Sink* s) : s_(s) {}
  // Runs on every way out of the owning call, so a stall that wait announced is taken back exactly
  // once.
  ~retrier() {
    if (stalled_) s_->setStalled(false, std::nullopt);
  }
  retrier(const retrier&) = delete;
  retrier& operator=(const retrier&) = delete;

  base::Status wait(const base::Error& failure) {
    if (!stalled_) {
      stalled_ = true;
      s_->setStalled(true, failure);
    }
    // Checked before the sleep, and the limit must be exceeded. With a 200 ms limit and waits of
    // 10, 20 and then 40 ms each, the check still passes at 190 ms and gives up at 230 ms.
    base::Duration since = s_->sinceOK();
    if (since > s_->client_.maxOffline()) {
      return base::Fail("no connection to ferrowick for {}; giving up: {}",
                        base::FormatDuration(base::Round(since, std::chrono::minutes(1))), failure);
    }
    const UploadTimings& t = s_->client_.Timings;
    if (next_.count() == 0) next_ = t.FirstBackoff;
    if (auto st = s_->sleep(next_); !st) return st;
    next_ = std::min<base::Duration>(next_ * 2, t.MaxBackoff);
    return {};
  }

 private:
  Sink* s_;
  base::Duration next_{0};
  bool stalled_ = false;
};

Sink::Sink(const Client& client, uploadapi::CreateResponse upload, Events events, int64_t partSize,
           const base::Context& ctx)
    : client_(client),
      upload_(std::move(upload)),
      events_(std::move(events)),
      partSize_(partSize),
      ctx_(base::WithCancel(ctx)),
      lastOK_(now_()) {
  for (int i = 0; i < kPartBuffers; ++i) {
    (void)pool_.TrySend(std::make_unique_for_overwrite<std::byte[]>(static_cast<size_t>(partSize_)));
  }
  // The writer holds one buffer from the start, so the counts begin at 1 and four buffers stay in
  // the pool.
  cur_ = std::move(*pool_.TryRecv());
  out_ = peak_ = 1;
  for (int i = 0; i < kPartBuffers; ++i) workers_.emplace_back([this] { work(); });
}

// Closing the queue ends the workers' Recv loops; without it the join would wait for ever.
Sink::~Sink() {
  if (!done_) Abort();
  jobs_.Close();
  workers_.clear();  // joins
}

// Accepts bytes before they are uploaded, so a part's failure shows up in a later Write or in
// Commit. With 5 MiB parts, 12 MiB written to an empty buffer is copied as 5, 5 and 2 MiB; the
// last 2 MiB stay in the buffer.
base::Result<size_t> Sink::Write(std::span<const std::byte> data) {
  size_t n = 0;
  while (n < data.size()) {
    if (ctx_.Err()) return base::Fail(stopped());
    size_t k = std::min(static_cast<size_t>(partSize_) - curLen_, data.size() - n);
    std::memcpy(cur_.get() + curLen_, data.data() + n, k);
    curLen_ += k;
    n += k;
    if (curLen_ == static_cast<size_t>(partSize_)) {
      if (auto st = flush(); !st) return base::Fail(st.error());
    }
  }
  return n;
}

base::Status Sink::flush() {
  // No empty part is ever sent: 10 MiB in 5 MiB parts makes two parts, and an empty image makes
  // none.
  if (curLen_ == 0) return {};
  ++part_;
  total_ += static_cast<int64_t>(curLen_);
  // Counted before the job is queued, as a worker could otherwise call Done first.
  parts_.Add();
  // Fails only once the queue is closed, when nobody takes from it.
  base::Ignore(jobs_.Send(Job{.number = part_, .buf = std::move(cur_), .len = curLen_}));
  // total_ already holds these bytes, so Size would count them twice without this reset.
  curLen_ = 0;
  // Blocks while all the buffers are in use. If the wait fails, cur_ stays null, and Write's
  // context check keeps it from copying there.
  auto b = pool_.Recv(ctx_);
  if (!b || !*b) return base::Fail(stopped());
  cur_ = std::move(**b);
  // A buffer may come back from a part that the cancel itself ended: the write still fails.
  if (ctx_.Err()) return base::Fail(stopped());
  int now = ++out_;
  for (int p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
  }
  return {};
}

// After a failure the workers still take queued jobs, which end quickly on the cancelled context,
// so that every Add gets its Done.
void Sink::work() {
  while (auto job = jobs_.Recv()) {
    if (auto st = uploadPart(job->number, std::span<const std::byte>(job->buf.get(), job->len)); !st) fail(st.error());
    // Lowered before the buffer goes back; otherwise flush could take it and count more buffers
    // than exist.
    --out_;
    (void)pool_.TrySend(std::move(job->buf));
    parts_.Done();
  }
}

// The error is stored before the cancel, so stopped reports the cause and not the cancellation
// that the other parts then return.
void Sink::fail(const base::Error& e) {
  {
    std::lock_guard l(firstMu_);
    if (firstErr_) return;
    firstErr_ = e;
  }
  ctx_.Cancel();
}

base::Error Sink::stopped() {
  {
    std::lock_guard l(firstMu_);
    if (firstErr_) return *firstErr_;
  }
  if (auto e = ctx_.Err()) return *e;
  return base::kCanceled;
}

base::Status Sink::askPart(const uploadapi::PartRequest& req, uploadapi::PartResponse& resp) {
  return client_.callAuth(ctx_, "POST", "/api/v1/uploads/" + PathEscape(upload_.ID) + "/parts",
                          Client::uploadAuth(upload_), &req, &resp);
}

base::Status Sink::uploadPart(int64_t number, std::span<const std::byte> bytes) {
  uploadapi::PartRequest req{.Part = number, .Size = static_cast<int64_t>(bytes.size()), .MD5 = md5Base64(bytes)};
  retrier r(this);
  std::optional<base::Error> failure;
  for (;;) {
    // Every continue below leads here, so each retry is announced, backs off and then asks for a
    // new address.
    if (failure) {
      if (events_.Retry) events_.Retry(number, *failure);
      if (auto st = r.wait(*failure); !st) return st;
    }
    uploadapi::PartResponse resp;
    base::Status st = askPart(req, resp);
    if (!st && claimRequired(st.error())) {
      markOK();  // the portal answered
      setWaiting(true);
      for (;;) {
        if (auto w = sleep(client_.Timings.ClaimWait); !w) {
          setWaiting(false);
          return w;
        }
        resp = {};
        st = askPart(req, resp);
        // Leaves with an address or with a different error, which the checks below then sort like
        // a first answer.
        if (st || !claimRequired(st.error())) break;
        markOK();
      }
      setWaiting(false);
    }
    if (auto e = ctx_.Err()) return base::Fail(*e);
    if (!st) {
      if (!transient(st.error())) return st;
      failure = st.error();
      continue;
    }
    // An address is no progress yet: the give-up clock goes on until storage takes the part.

    Request put;
    put.Method = "PUT";
    put.URL = resp.URL;
    for (const auto& [k, v] : resp.Headers) put.Headers.emplace_back(k, v);
    put.Body = bytes;
    put.HasBody = true;
    put.MaxBody = 4096;
    auto rep = client_.transport()->Do(ctx_, put);
    if (!rep) {
      if (auto e = ctx_.Err()) return base::Fail(*e);
      failure = base::Errorf("uploading part {}: {}", number, rep.error());
      continue;
    }
    if (rep->Status == 200) {
      markOK();
      return {};
    }
    failure = base::Errorf("uploading part {}: storage replied {}: {}", number, rep->StatusLine, base::TrimSpace(rep->Body));
    int s = rep->Status;
    // A 403 is worth retrying because the next round gets a new address, which cures an expired
    // one. Other replies, such as 400 or even 201, end the upload.
    if (s >= 500 || s == 403 || s == 408 || s == 429) continue;
    return base::Fail(*failure);
  }
}

// Hands a claim refusal back as an answer, leaving the wait to the caller. Each call has its own
// retrier, so the backoff starts afresh.
base::Status Sink::retryCall(const std::function<base::Status()>& call) {
  retrier r(this);
  for (;;) {
    base::Status st = call();
    if (st || claimRequired(st.error())) {
      markOK();
      return st;
    }
    if (auto e = ctx_.Err()) return base::Fail(*e);
    if (!transient(st.error())) return st;
    if (auto w = r.wait(st.error()); !w) return w;
  }
}

// Counts the stalled calls and reports only the first and the last: two parts failing at
// overlapping times give one offline and one online event.
void Sink::setStalled(bool stalled, const std::optional<base::Error>& failure) {
  bool cross = false;
  {
    std::lock_guard l(okMu_);
    stalled_ += stalled ? 1 : -1;
    cross = stalled ? stalled_ == 1 : stalled_ == 0;
  }
  if (cross && events_.Offline) events_.Offline(stalled, stalled ? failure : std::nullopt);
}

void Sink::setWaiting(bool waiting) {
  std::lock_guard l(waitingMu_);
  waiting_ += waiting ? 1 : -1;
  bool cross = waiting ? waiting_ == 1 : waiting_ == 0;
  // Called under the lock so that the two events cannot swap; a slow handler holds up other parts
  // that change the count.
  if (cross && events_.WaitingForClaim) events_.WaitingForClaim(waiting);
}

void Sink::SetClock(Clock clock) {
  if (clock.Sleep) sleep_ = std::move(clock.Sleep);
  std::lock_guard l(okMu_);
  if (clock.Now) now_ = std::move(clock.Now);
  // Read again because times from two different clocks cannot be compared.
  lastOK_ = now_();
}

base::Status Sink::sleep(base::Duration d) {
  if (auto st = sleep_(ctx_, d); !st) return st;
  // A wait that ended with the context reports the context's error, whoever's wait it was.
  if (auto e = ctx_.Err()) return base::Fail(*e);
  return {};
}

void Sink::markOK() {
  std::lock_guard l(okMu_);
  lastOK_ = now_();
}

base::Duration Sink::sinceOK() {
  std::lock_guard l(okMu_);
  return now_() - lastOK_;
}

// With done_ set, a later Abort or the destructor sends nothing to the portal.
void Sink::finish() {
  done_ = true;
  ctx_.Cancel();
}

base::Status Sink::Commit() {
  if (auto st = flush(); !st) {
    Abort();
    return st;
  }
  parts_.Wait();
  {
    std::unique_lock l(firstMu_);
    if (firstErr_) {
      base::Error e = *firstErr_;
      l.unlock();
      Abort();
      return base::Fail(e);
    }
  }
  uploadapi::CompleteRequest req{.Parts = part_, .Size = total_};
  std::string auth = Client::uploadAuth(upload_);
  std::string path = "/api/v1/uploads/" + PathEscape(upload_.ID) + "/complete";
  auto complete = [&] {
    return client_.callAuth(ctx_, "POST", path, auth, &req, static_cast<uploadapi::CompleteRequest*>(nullptr));
  };
  base::Status st = retryCall(complete);
  if (!st && claimRequired(st.error())) {
    setWaiting(true);
    while (!st && claimRequired(st.error())) {
      if (auto w = sleep(client_.Timings.ClaimWait); !w) {
        setWaiting(false);
        return w;
      }
      st = retryCall(complete);
    }
    setWaiting(false);
  }
  if (!st) {
    Abort();
    return base::Fail("completing upload: {}", st.error());
  }
  for (;;) {
    uploadapi::StatusResponse sr;
    base::Status s = retryCall([&]() -> base::Status {
      auto r = client_.Status(ctx_, upload_);
      if (!r) return base::Fail(r.error());
      sr = std::move(*r);
      return {};
    });
    if (!s && !ctx_.Err()) return base::Fail("waiting for the server to check the image: {}", s.error());
    if (s && sr.Status == "ready") {
      finish();
      return {};
    }
    // A failed status call gets here only when the context has ended; the sleep then returns the
    // context's error.
    if (!s || sr.Status == "verifying") {
      if (auto w = sleep(client_.Timings.CheckWait); !w) return w;
      continue;
    }
    finish();
    return base::Fail("the server rejected the image: {}", sr.Error.empty() ? sr.Status : sr.Error);
  }
}

void Sink::Abort() {
  if (done_) return;
  done_ = true;
  ctx_.Cancel();
  // Lets the cancelled parts finish first, so that no part request follows the abort.
  parts_.Wait();
  // ctx_ is already cancelled, so the abort call needs a context of its own.
  base::Context actx = base::WithTimeout(base::Background(), client_.Timings.AbortTimeout);
  base::Ignore(client_.Abort(actx, upload_));  // best effort: the upload has failed already
}

}  // namespace cloud

// The portal client: the program's only way to the portal. JSON calls with a device or an
// upload authorization, one operation per endpoint, a uniform refusal (APIError), plain
// downloads that check size and SHA-256, and Begin, which opens the upload sink (sink.h).
//
// A Client is a small value: copies that differ only in DeviceToken share one transport and its
// connection pool. Its fields are not changed after New, so copies may be used from several
// tasks at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/cloud/http.h"
#include "internal/uploadapi/uploadapi.h"
#include "platform/win/files.h"

namespace cloud {

// A refusal by the portal (status 300 or more). Its error text is Message alone.
struct APIError {
  int Status = 0;
  std::string Code;  // "claim_required", …
  std::string Message;
};
using ErrorResponse = uploadapi::ErrorResponse;

// The error of a download whose size or digest is not the expected one.
extern const base::Error kDamagedDownload;  // "the downloaded file is damaged (size or checksum mismatch)"

// Makes the error value of a refusal.
base::Error NewAPIError(APIError e);

// Reads a refusal: at most 64 KiB of the body as an ErrorResponse; without an "error" member
// the message is "server replied %s" with the status line.
base::Error apiError(const Reply& reply);

// Whether a failed call is worth retrying: anything but a refusal, and refusals 5xx, 429, 408.
bool transient(const base::Error& err);

// Waits d or until ctx ends, then returns the context's error (none when d passed).
base::Status sleepCtx(const base::Context& ctx, base::Duration d);

// The events an upload reports to its creator; each may be absent and must be safe for
// concurrent use.
struct Events {
  // The first call starts waiting for a claim (true); the last waiting call stops (false).
  // Called with the sink's waiting lock held: must not call back into the sink.
  std::function<void(bool waiting)> WaitingForClaim;
  // A part upload is about to be retried after `failure`.
  std::function<void(int64_t part, const base::Error& failure)> Retry;
  // The first call starts retrying (true, its failure); the last retrying call ends (false).
  std::function<void(bool offline, const std::optional<base::Error>& failure)> Offline;
};

// The waits of an upload. The program keeps these values; tests shorten them.
struct UploadTimings {
  base::Duration ClaimWait = std::chrono::seconds(10);    // between asks while unclaimed
  base::Duration CheckWait = std::chrono::seconds(3);     // between asks while "verifying"
  base::Duration FirstBackoff = std::chrono::seconds(1);  // first retry delay, doubled each time
  base::Duration MaxBackoff = std::chrono::seconds(30);
  base::Duration AbortTimeout = std::chrono::seconds(30);
};

class Sink;

// What Begin returns.
struct Upload {
  std::shared_ptr<cloud::Sink> Sink;
  std::string Storage;  // where the parts go, for the log
};

// What Download returns.
struct Downloaded {
  int64_t Bytes = 0;
  std::array<std::byte, 32> SHA256{};
};

// Receives a download's body as it arrives.
using BodyWriter = std::function<base::Status(std::span<const std::byte>)>;

class Client {
 public:
  std::string Base;         // the portal's base URL without a trailing "/"
  std::string DeviceToken;  // empty for a PC that is not registered
  // How long an upload may go without progress (a part storage took, a claim wait, a completion
  // or status answer); zero or less means 24 hours.
  base::Duration MaxOffline{0};
  UploadTimings Timings;

  // Pins are unpadded base64url SHA-256 texts; empty ones are skipped, others must be 32
  // bytes ("invalid certificate pin %q"). The system's root certificates come from `security`.
  static base::Result<Client> New(std::string_view base, const std::vector<std::string>& pins, win::Security& security);
  // The same with the transport's options given (their Trust.Pins are replaced by `pins`).
  static base::Result<Client> New(std::string_view base, const std::vector<std::string>& pins,
                                  TransportOptions opts);

  base::Result<uploadapi::RegisterResponse> Register(const base::Context& ctx,
                                                     const uploadapi::RegisterRequest& req) const;
  base::Result<uploadapi::PollResponse> Poll(const base::Context& ctx, const uploadapi::PollRequest& req) const;
  base::Result<uploadapi::PollResponse> Enroll(const base::Context& ctx, std::string_view token) const;
  base::Status ReportAssignment(const base::Context& ctx, std::string_view id, bool ok,
                                std::string_view message) const;
  base::Status ReportDiagnostic(const base::Context& ctx, std::string_view id, bool ok,
                                std::string_view output, bool truncated) const;
  base::Result<std::vector<uploadapi::DriverSuggestion>> ReportMissing(
      const base::Context& ctx, const std::vector<uploadapi::MissingDevice>& devices) const;
  base::Result<uploadapi::ScanResponse> ReportScan(const base::Context& ctx,
                                                   const std::vector<uploadapi::ScanDevice>& devices) const;
  // PUTs the zip file at `path` (read through `files`).
  base::Status UploadInventory(const base::Context& ctx, std::string_view path, win::Files& files) const;

  base::Result<uploadapi::CreateResponse> Create(const base::Context& ctx, const uploadapi::CreateRequest& req) const;
  base::Result<uploadapi::StatusResponse> Status(const base::Context& ctx,
                                                 const uploadapi::CreateResponse& upload) const;
  base::Status Abort(const base::Context& ctx, const uploadapi::CreateResponse& upload) const;
  // Asks for the part size (5 MiB to 1 GiB, else "server chose an invalid part size %d") and
  // opens the upload sink.
  base::Result<Upload> Begin(const base::Context& ctx, const uploadapi::CreateResponse& upload,
                             int64_t plannedBytes, Events events) const;
  base::Status UploadLog(const base::Context& ctx, const uploadapi::CreateResponse& upload,
                         std::span<const std::byte> log) const;

  // GETs Base + path; only status 200 succeeds. The body goes to `out` and into a SHA-256; a
  // failure of `out` is the result.
  base::Result<Downloaded> Download(const base::Context& ctx, std::string_view path, const BodyWriter& out) const;
  // Downloads into target + ".part" and renames it over `target` when the size and the digest
  // are right (kDamagedDownload otherwise). An empty sha256 turns both checks off.
  base::Status DownloadFile(const base::Context& ctx, std::string_view path, std::string_view target,
                            int64_t size, std::string_view sha256, win::Files& files) const;

  // The shared worker of every JSON call: `body` (when given) goes as JSON, a status of 300 or
  // more becomes an APIError, and the reply decodes into `reply` (when given).
  base::Status callAuth(const base::Context& ctx, std::string_view method, std::string_view path,
                        std::string_view auth, const base::Json* body, base::Json* reply) const;
  template <class Req, class Resp>
  base::Status callAuth(const base::Context& ctx, std::string_view method, std::string_view path,
                        std::string_view auth, const Req* body, Resp* reply) const {
    std::optional<base::Json> b;
    if (body != nullptr) b = ToJson(*body);
    base::Json r;
    if (auto st = callAuth(ctx, method, path, auth, b ? &*b : nullptr, reply != nullptr ? &r : nullptr); !st) return st;
    if (reply != nullptr) return FromJson(r, *reply);
    return {};
  }

  // "Device " and the token, or empty.
  std::string deviceAuth() const;
  // MaxOffline, or 24 hours when it is zero or negative.
  base::Duration maxOffline() const;
  // "Upload " and the upload's token, or empty.
  static std::string uploadAuth(const uploadapi::CreateResponse& upload);

  // The transport, for the upload sink's storage calls (the same connection check).
  const std::shared_ptr<Transport>& transport() const { return http_; }

 private:
  std::shared_ptr<Transport> http_;
};

}  // namespace cloud

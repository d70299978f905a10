// The own-server target: an image and its log sent to a self-hosted image server named by an
// upload URL ("https://host:port/?key=…&pin=…"). The URL carries the bearer key and the SHA-256
// pin of the server's certificate; the certificate is trusted through that pin alone. An image
// travels as one chunked PUT whose body is fed by the writer as it writes, without a buffer of
// its own, so the capture advances at the speed of the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "internal/cloud/http.h"
#include "internal/plyx/writer.h"

namespace remote {

// The ping's reply.
struct PingInfo {
  std::string Server;     // "server": the server's name for itself
  std::string Version;    // "version": the server program's version
  int64_t FreeBytes = 0;  // "freeBytes": free space for images
  bool operator==(const PingInfo&) const = default;
};

// The reply to a stored image.
struct UploadResult {
  std::string Name;           // "name": the name the image was stored under
  int64_t Size = 0;           // "size": bytes stored
  int64_t Records = 0;        // "records"
  int64_t CapturedBytes = 0;  // "capturedBytes"
  bool operator==(const UploadResult&) const = default;
};

// The reply to a stored log.
struct LogResult {
  std::string Name;  // "name": the name the log was stored under
  int64_t Size = 0;  // "size": bytes stored
  bool operator==(const LogResult&) const = default;
};

// The body of a refusal.
struct errorReply {
  std::string Error;  // "error"
};

// The JSON of the records above (members in field order; reading ignores case and unknown
// members). The image server speaks the same records.
base::Json ToJson(const PingInfo& p);
base::Status FromJson(const base::Json& j, PingInfo& p);
base::Json ToJson(const UploadResult& r);
base::Status FromJson(const base::Json& j, UploadResult& r);
base::Json ToJson(const LogResult& r);
base::Status FromJson(const base::Json& j, LogResult& r);
base::Json ToJson(const errorReply& e);
base::Status FromJson(const base::Json& j, errorReply& e);
base::Result<PingInfo> DecodePingInfo(std::string_view body);
base::Result<UploadResult> DecodeUploadResult(std::string_view body);
base::Result<errorReply> DecodeErrorReply(std::string_view body);

class ImageSink;

struct Target {
  std::string Base;  // "https://" + host[:port], nothing else
  std::string Key;   // the access key
  cloud::Pin Pin{};  // SHA-256 of the server certificate's DER encoding

  // Base without "https://", for messages.
  std::string Host() const;

  // GET /v1/ping, within 30 seconds.
  base::Result<PingInfo> Ping(const base::Context& ctx) const;

  // Starts PUT /v1/images/<name> and returns at once; the image's bytes are the request body.
  base::Result<std::shared_ptr<ImageSink>> NewImageSink(const base::Context& ctx,
                                                        std::string_view imageName,
                                                        int64_t plannedBytes) const;

  // PUT /v1/logs/<name> with the log's bytes, within 60 seconds.
  base::Status UploadLog(const base::Context& ctx, std::string_view logName,
                         std::span<const std::byte> data) const;

  bool operator==(const Target&) const = default;
};

// The text, trimmed and in lower case, begins with "https://": an upload URL rather than a path.
bool IsURL(std::string_view text);

// Reads an upload URL: https only, a host, a non-empty "key" and a "pin" that is the unpadded
// base64url text of 32 bytes (the first of each is used; path, fragment and other parameters
// are ignored).
base::Result<Target> ParseTarget(std::string_view text);

// The image upload of one Target: a plyx::Sink whose bytes stream into one request.
// Write, Commit and Abort are called from the writer's task; the request runs in its own.
class ImageSink : public plyx::Sink {
 public:
  ~ImageSink() override;
  ImageSink(const ImageSink&) = delete;
  ImageSink& operator=(const ImageSink&) = delete;

  // Returns once the transport has taken the bytes. After a refusal by the server the next
  // Write fails with the server's reason ("server: …") within 5 seconds.
  base::Result<size_t> Write(std::span<const std::byte> data) override;
  // Ends the body and waits for the server's verdict; checks the stored size against the bytes
  // sent.
  base::Status Commit() override;
  // Ends the body with an error so that the server drops the image; waits for the request.
  void Abort() override;

  // The server's reply after a successful Commit.
  std::optional<UploadResult> Result() const;
  // Bytes the transport has taken so far.
  int64_t Written() const { return written_; }

  struct state;  // what the request task and the sink share; defined in sink.cc

 private:
  friend struct Target;
  explicit ImageSink(std::shared_ptr<state> st);

  std::shared_ptr<state> st_;
  int64_t written_ = 0;
  base::Once abortOnce_;
};

}  // namespace remote

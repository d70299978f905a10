// The image writer: turns records into a ".plyx" file and hands every byte, in order, to a Sink
// (a local file, the own image server, the portal). It keeps the trailer's totals, the manifest
// of every captured piece and the running SHA-256 of the file, and commits or aborts its sink
// exactly once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/plyx/format.h"
#include "internal/plyx/manifest.h"
#include "platform/win/files.h"

namespace plyx {

// Where an image's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Accepts the next bytes of the file, in order, of any size; returns how many were taken. An
  // error ends the image.
  virtual base::Result<size_t> Write(std::span<const std::byte> data) = 0;
  // Called once after the last byte: makes the image complete, durable and visible under its
  // final name. An error means the image does not exist.
  virtual base::Status Commit() = 0;
  // Discards whatever was written; may follow a failed Commit; never fails.
  virtual void Abort() = 0;
};

// A local file: writes go to path + ".partial", Commit flushes it to stable storage and renames
// it over `path`, Abort deletes it.
base::Result<std::unique_ptr<Sink>> NewFileSink(std::string_view path, win::Files& files);

// The totals of an image's data records.
struct Trailer {
  int64_t Records = 0;        // "records"
  int64_t CapturedBytes = 0;  // "capturedBytes"
  int64_t ZeroBytes = 0;      // "zeroBytes"
  int64_t StoredBytes = 0;    // "storedBytes"
  base::Time FinishedUTC;     // "finishedUtc", whole seconds
  bool operator==(const Trailer&) const = default;
};

base::Json ToJson(const Trailer& t);
base::Status FromJson(const base::Json& j, Trailer& t);
// The trailer's compact JSON, keys in the order above.
std::string TrailerJSON(const Trailer& t);
base::Result<Trailer> ParseTrailer(std::string_view json);

// What Finish returns: the trailer and the number of bytes the sink accepted (the file size).
struct Finished {
  Trailer trailer;
  int64_t bytes = 0;
};

class Writer;

// Writes the file header and the metadata. Metadata longer than 16 MiB is refused with
// "plyx: metadata too large" (the sink is aborted first); a sink error aborts the sink and is
// returned unchanged.
base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink> sink, std::span<const std::byte> metadata);
base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink> sink, std::string_view metadata);

// Not safe for concurrent use: during a capture only the capture's collecting loop touches it.
// Every byte passes once through a 2 MiB buffer and once through the hash; full buffers are
// hashed and handed to the sink on two tasks of the writer's own, so a sink error surfaces at a
// later write or at Finish, unchanged. The sink sees its calls from one task at a time.
class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Sorts the manifest by ascending Off and returns it.
  const plyx::Manifest& Manifest();
  // Writes the manifest records, the trailer and the digest, flushes and commits the sink. Fails
  // with "plyx: writer closed" when already done; any other failure aborts the sink and is
  // returned unchanged. The writer is done afterwards either way.
  base::Result<Finished> Finish();
  // Aborts the sink unless the writer is already done; safe to call any number of times.
  void Abort();
  // The file digest after a successful Finish; empty before.
  std::span<const std::byte> SHA256() const;
  // Bytes the sink has accepted so far.
  int64_t Written() const { return n_.load(); }
  bool Done() const { return done_; }

  // For the capture engine of this module: writes one record (header, then payload) and counts
  // data records in the trailer when both writes succeeded. Does not test Done.
  base::Status writeRecord(uint8_t type, int64_t diskOff, uint32_t rawLen, uint32_t crc,
                           std::span<const std::byte> payload);
  // For the capture engine: appends a captured piece to the manifest.
  void addPiece(const Piece& p) { man_.push_back(p); }

 private:
  friend base::Result<std::unique_ptr<Writer>> NewWriter(std::shared_ptr<Sink>, std::span<const std::byte>);
  explicit Writer(std::shared_ptr<Sink> sink);

  // The tee: the buffer first, then (on the hashing task) the hash.
  base::Status write(std::span<const std::byte> data);
  // Hands the filled buffer on and takes a free one.
  void submit();
  // Waits until every handed-on buffer is hashed and written; the sink's first error, if any.
  base::Status settle();
  // Ends the hashing and sink tasks (after what was handed on) and waits for them.
  void stopTasks();
  void abortSink();
  base::Status sinkError();

  // A full buffer is hashed on one task and written to the sink on another, so that the
  // collecting loop only copies: the file digest is the one step of a capture that cannot run in
  // parallel, and the copy, the hash and the sink then overlap.
  void hashTask();
  void sinkTask();

  std::shared_ptr<Sink> sink_;
  std::vector<std::unique_ptr<std::byte[]>> bufs_;  // in front of the sink
  std::vector<size_t> lens_;                  // filled length of each buffer
  size_t cur_ = 0;                            // the buffer being filled
  base::Chan<size_t> free_, toHash_, toSink_;
  EVP_MD_CTX* h_ = nullptr;      // SHA-256 of everything written through write()
  std::atomic<int64_t> n_{0};    // bytes accepted by the sink (the countWriter's count)
  std::mutex mu_;                // guards inflight_ and err_
  std::condition_variable idle_;
  int inflight_ = 0;
  std::optional<base::Error> err_;
  base::Task hasher_, writer_;
  bool stopped_ = false;
  std::atomic<bool> discard_{false};  // set by Abort: queued buffers are not sent
  Trailer t_;
  std::array<std::byte, kRecordHeaderSize> hdr_{};
  bool done_ = false;
  plyx::Manifest man_;
  std::vector<std::byte> sum_;
};

}  // namespace plyx

// The fake portal: an in-process HTTPS peer on 127.0.0.1 that keeps the portal's contract for
// every endpoint the program calls — registration, the long poll (which holds up to "wait"
// seconds and hands out queued replies), enrolment, reports, upload slots with claim codes and
// the incremental decision, begin, parts with presigned addresses on its own storage path,
// completion, a check of the received image's digest and trailer, abort, log upload and
// downloads. Switches that tests flip inject faults. It keeps what it received so that tests can
// compare it byte for byte.
//
//   auto p = fakeportal::Portal::Start({});
//   auto c = cloud::Client::New((*p)->URL(), {(*p)->Pin()});
//   (*p)->FailNext(2, 503);           // the next two API calls answer 503
//   (*p)->HoldClaim(25s);             // parts and completion get "claim_required" for 25 s
//
// Thread safety: every method may be called from any task while the portal serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/uploadapi/uploadapi.h"

namespace fakeportal {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0: any free port
  // Certificate: self-signed, or issued by a test authority whose PEM RootPEM() returns.
  bool SelfSigned = true;
  int64_t PartSize = 8 << 20;
  // An unclaimed image may hold this many bytes before parts need a claim (0: no limit).
  int64_t AnonymousLimit = 0;
  // Check each completed image's digest and trailer before it turns "ready".
  bool VerifyImages = true;
  // How long the check takes ("verifying" in the meantime).
  std::chrono::milliseconds VerifyTime{300};
  // Longest a poll is held, whatever its "wait" asks.
  std::chrono::milliseconds MaxHold{std::chrono::seconds(60)};
  // Keep the parts' bytes (and check their MD5); false only counts them, for benchmarks.
  bool KeepParts = true;
  // When set, every completed image is also written to this folder (for manual runs).
  std::string Dir;
  int Threads = 128;
  // The clock of the claim hold (HoldClaim); the steady clock when empty. A test that runs the
  // client's waits on its own clock gives the portal the same one.
  std::function<std::chrono::steady_clock::time_point()> Now;
};

// An upload as the portal sees it.
struct Upload {
  std::string ID;
  std::string Token;
  std::string Device;  // the device token that created it, if any
  uploadapi::CreateRequest Request;
  uploadapi::CreateResponse Reply;
  int64_t Planned = 0;
  bool Began = false;
  std::map<int64_t, std::string> Parts;  // by part number (empty texts without KeepParts)
  std::map<int64_t, int64_t> PartSizes;
  std::optional<uploadapi::CompleteRequest> Completion;
  std::string Status = "created";  // created, uploading, verifying, ready, rejected, aborted
  std::string Error;
  bool Claimed = false;
  std::string Log;
  int AbortCalls = 0;
  // The parts joined in order.
  std::string Data() const;
};

struct Device {
  std::string ID;
  std::string Token;
  std::string Owner;
  uploadapi::RegisterRequest Registration;
};

// Counters of what was asked.
struct Stats {
  int Requests = 0;       // every request that reached a handler
  int PartRequests = 0;   // POST …/parts
  int StoragePuts = 0;    // PUTs to storage (any outcome)
  int StorageOK = 0;
  int PeakStorage = 0;    // most storage PUTs in progress at once
  int Completions = 0;
  int StatusCalls = 0;
  int ClaimRefusals = 0;
  int Connections = 0;    // distinct client connections seen
};

// A driver package as the portal keeps it: what it serves for an assignment and names in a
// suggestion.
struct DriverPackage {
  std::string ID;
  std::string Name;
  std::string Inf;  // the INF's name at the root of the zip
  std::string Version;
  std::string Provider;
  std::string Zip;  // the package as served
};

// An inventory zip as it arrived, with the device that sent it.
struct InventoryUpload {
  std::string Device;  // the device's identity ("dev-N")
  std::string Zip;
};

// The entries of a zip archive in the archive's order: name and content (folders left out).
base::Result<std::vector<std::pair<std::string, std::string>>> ZipEntries(const std::string& zip);
// A zip archive of the files given (name, content), in that order, compressed with Deflate.
base::Result<std::string> MakeZip(const std::vector<std::pair<std::string, std::string>>& files);

class Portal {
 public:
  static base::Result<std::unique_ptr<Portal>> Start(Options opts = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // "https://127.0.0.1:PORT"
  std::string URL() const;
  // The same server under the name "localhost".
  std::string NamedURL() const;
  int Port() const;
  // The unpadded base64url SHA-256 of the certificate's DER encoding.
  std::string Pin() const;
  std::string CertPEM() const;
  // The authority that issued the certificate (SelfSigned false), else the certificate itself.
  std::string RootPEM() const;

  // --- switches --------------------------------------------------------------------------
  // The next n API calls (not storage) whose path contains `pathPart` answer `status`: with an
  // error body carrying `code`, or with no body when `code` is empty.
  void FailNext(int n, int status, std::string code = "", std::string pathPart = "");
  // The next n storage PUTs answer `status` (after reading the body).
  void FailStorageNext(int n, int status);
  // The next n storage PUTs lose their connection halfway through the body.
  void DropNext(int n);
  // The next n storage PUTs find their address expired (403).
  void ExpireNext(int n);
  // Parts and completions of unclaimed uploads get "claim_required" until they are claimed;
  // every upload is claimed `after` the first refusal (zero: only by Claim).
  void HoldClaim(std::chrono::milliseconds after);
  void Claim(const std::string& uploadID);
  // Storage waits this long before it reads each part.
  void SlowStorage(std::chrono::milliseconds delay);
  // Completed images are rejected with this reason (empty: checked normally).
  void RejectImages(std::string reason);
  // Refuse every incremental image ("fullReason").
  void RefuseIncremental(std::string reason);
  // The part size handed out by begin.
  void SetPartSize(int64_t size);

  // --- device API ------------------------------------------------------------------------
  // Queues a reply for the next poll of the device with this token (any device when empty).
  // Only a device's newest poll is answered with queued replies: one held when the device polls
  // again ends with an empty reply.
  void QueuePoll(uploadapi::PollResponse reply, std::string deviceToken = "");
  void QueueCommand(uploadapi::Command cmd, std::string deviceToken = "");
  // Forgets a device, so that its polls get 401.
  void ForgetDevice(const std::string& token);
  // Makes an enrolment token valid for an owner.
  void AddEnrollToken(std::string token, std::string owner);
  // Files served under a path ("/download/ravurirod.iso").
  void SetFile(std::string path, std::string content);
  // Suggestions sent with every reply to a missing-device report, before those of ApproveDriver;
  // an installation request for one of them is only recorded.
  void SetSuggestions(std::vector<uploadapi::DriverSuggestion> s);
  // How many times a path was downloaded (GET, any outcome).
  int Downloads(const std::string& path) const;

  // --- drivers and printers --------------------------------------------------------------
  // Serves the package to registered devices only (as the real portal serves its packages) and
  // returns its download record for an assignment: URL, size and SHA-256 of the zip.
  uploadapi::DriverDownload ServeDriver(const DriverPackage& p);
  // Serves a printer's saved preferences (a print ticket) to registered devices; the path, for
  // an assignment's SettingsURL.
  std::string ServeSettings(const std::string& name, std::string ticket);
  // Approves a package for devices with this hardware or compatible ID (without regard to
  // case). A missing-device report that names such a device is answered with a suggestion of
  // the package, marked pending while an installation asked for is not reported done. An
  // installation request ("install-driver") of a suggested package queues, for that device's
  // next poll, an assignment of the package; one that was not suggested to the device is
  // refused with 404.
  void ApproveDriver(std::string hardwareID, DriverPackage p);
  // An assignment or a diagnostic for the device with this token (any device when empty). As a
  // portal does, every poll reply carries it until its result is reported, and a held poll is
  // answered with it when it is new or was handed out 1.5 s ago (a reply the agent gave up on
  // is not lost; the agent takes each identity once). The installation request above makes
  // its assignment the same way.
  void Assign(uploadapi::Assignment a, std::string deviceToken = "");
  void AskDiagnostic(uploadapi::Diagnostic d, std::string deviceToken = "");

  // --- the restore system ----------------------------------------------------------------
  // Serves `iso` as "/download/ravurirod.iso" and a checksum list naming it as
  // "/download/ravurirod-SHA256SUMS" (with a line for another file before it).
  void SetRestoreSystem(std::string iso);
  enum class RestoreFault {
    None,
    Damaged,   // the image served differs from the listed digest in one byte
    Unlisted,  // the checksum list has no line for "ravurirod.iso"
  };
  void SetRestoreFault(RestoreFault f);
  // Downloads of the image send 64 KiB at a time and wait this long after each.
  void SlowRestoreDownloads(std::chrono::milliseconds perChunk);
  // The next n downloads of the image lose their connection after `after` bytes.
  void DropRestoreDownloads(int n, int64_t after);
  // How many times the image was asked for (every attempt, finished or not).
  int RestoreDownloads() const;

  std::vector<Device> Devices() const;
  std::vector<uploadapi::PollRequest> Polls() const;
  std::map<std::string, uploadapi::AssignmentResult> AssignmentReports() const;
  std::map<std::string, uploadapi::DiagnosticResult> DiagnosticReports() const;
  std::vector<uploadapi::MissingReport> MissingReports() const;
  std::vector<uploadapi::InstallRequest> InstallRequests() const;
  std::vector<uploadapi::ScanReport> ScanReports() const;
  std::vector<std::string> Inventories() const;
  std::vector<InventoryUpload> InventoryUploads() const;

  // --- uploads ---------------------------------------------------------------------------
  std::vector<std::string> UploadIDs() const;
  std::optional<Upload> GetUpload(const std::string& id) const;
  Stats GetStats() const;

  // Stops serving (held polls end); the destructor calls it.
  void Stop();

  struct Impl;

 private:
  explicit Portal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeportal

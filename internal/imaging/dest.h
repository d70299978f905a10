// Where an image goes: a local file, a self-hosted image server named by an upload URL, or the
// portal. The destination record hides the difference from the imaging run: it is parsed from
// what the user typed, checked before the capture starts (preflight; for the portal that creates
// the upload slot and decides whether the image is incremental), opened as the writer's sink,
// named in messages, and finished after the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "internal/cloud/client.h"
#include "internal/imaging/logger.h"
#include "internal/imaging/progress.h"
#include "internal/lineage/lineage.h"
#include "internal/plyx/writer.h"
#include "internal/remote/remote.h"
#include "internal/sysdisk/disk.h"
#include "internal/uploadapi/upload.h"
#include "internal/winsys/version.h"
#include "platform/win/host.h"

namespace imaging {

class destination {
 public:
  std::string Local;                          // the image file (local destination)
  std::optional<remote::Target> Remote;       // the self-hosted server
  std::optional<cloud::Client> Cloud;         // the portal
  std::string Name;                           // the image's name
  std::shared_ptr<remote::ImageSink> sink;    // the server's sink once opened
  std::optional<uploadapi::CreateResponse> slot;  // the portal's upload slot once created
  std::function<void()> stopWatch;            // cancels the claim watcher
  bool quiet = false;                         // started by the service: no claim code shown or watched
  std::function<void(const uploadapi::CreateResponse&)> onSlot;
  std::optional<lineage::Last> last;          // the previous image, for an incremental one
  bool full = false;
  bool gold = false;
  std::string setup, joined;                  // sent with a gold capture
  lineage::Plan plan;                         // decided when the slot was created

  // How often the claim watcher asks whether the code was claimed.
  base::Duration claimEvery = std::chrono::seconds(10);

  // The destination works through `host`, which outlives it.
  explicit destination(win::Host& host) : host_(&host) {}
  destination(destination&&) = default;
  destination& operator=(destination&&) = default;
  ~destination();

  bool isLocal() const { return !Cloud && !Remote; }
  bool isServer() const { return !Cloud && Remote.has_value(); }
  bool isPortal() const { return Cloud.has_value(); }

  // For the log line "destination: %s".
  std::string String() const;
  // Where the image ended up, once the run is done.
  std::string storedAs() const;
  // The run log's path.
  std::string logPath() const;

  base::Status preflight(const base::Context& ctx, const sysdisk::diskInfo& disk, progressState& prog, logger& log,
                         const winsys::OSVersion& os);
  base::Status createSlot(const base::Context& ctx, const sysdisk::diskInfo& disk, progressState& prog, logger& log,
                          const winsys::OSVersion& os);
  base::Result<std::shared_ptr<plyx::Sink>> open(const base::Context& ctx, int64_t planned, progressState& prog,
                                                 logger& log);
  // Stops the claim watcher; after a failed run, abandons the upload slot (errors ignored).
  void finishCloud(bool failed);
  // Sends the run log to the server or the portal; nothing for a local file.
  base::Status uploadLog(std::string_view path);

  // The seam the destination works through.
  win::Host& host() const { return *host_; }

 private:
  void startWatcher(progressState& prog, logger& log);

  win::Host* host_;
  std::unique_ptr<std::jthread> watcher_;
};

// The destination the user typed, working through `host`.
base::Result<destination> parseDestination(std::string_view text, win::Host& host);

// The portal's base URL and certificate pin of this build. The stand-in host's environment may
// override them (QUILLMOOR_PORTAL_URL, QUILLMOOR_PORTAL_PIN) so that tests can use a test portal.
std::string portalBaseURL(win::Host& host);
std::string portalPin(win::Host& host);

// The computer's host name as the system reports it: its DNS host name (GetComputerNameExW,
// ComputerNamePhysicalDnsHostname), in its own case and not cut to the 15 upper-case characters of
// %COMPUTERNAME%, which stands in only when the name cannot be read ("pc" when neither can).
std::string hostName(win::Host& host);

// Registry HKCU\Software\Quillmoor "LastDestination"; failures read as "" and are ignored.
std::string loadLastDestination(win::Registry& reg);
void saveLastDestination(win::Registry& reg, std::string_view text);

// The log beside a local image: the extension replaced by ".log".
std::string logPathFor(std::string_view image);
// Whether a local image may be written at `path` while `disk` is imaged.
base::Status checkTarget(const sysdisk::storageCalls& calls, std::string_view path, const sysdisk::diskInfo& disk);
// GetDiskFreeSpaceExW of a folder: the bytes free for the caller.
base::Result<uint64_t> freeSpace(std::string_view folder, win::Host& host);
// "<host name>-YYYY-MM-DD.plyx" with the name made safe for a file name.
std::string defaultImageName(win::Host& host);
std::string defaultImageName(std::string_view hostname, const base::Time& now);
// Opens a URL in the user's browser.
void openBrowser(std::string_view url, win::Host& host);

}  // namespace imaging

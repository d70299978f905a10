// The restore-USB job of the service: at most one write of a restore stick at a time, asked for
// over the local pipe or from the portal. A job fetches the restore system image from the portal
// (kept in a cache folder while its digest matches the portal's list), checks the chosen disk
// again, clears it with diskpart, opens it exclusively, probes it and has the write engine write
// it and read it back. Its progress and outcome live in one job state that the pipe replies carry
// and the agent reports to the portal.
//
// What the job needs of disk discovery, the write engine and the checksum list comes in through
// `env`, so that the job is the same over the real storage layer and over a test's fakes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/cloud/client.h"
#include "internal/uploadapi/device.h"
#include "internal/usbstick/usbstick.h"
#include "platform/win/host.h"

namespace usbjob {

using Digest = std::array<std::byte, 32>;
using logFunc = std::function<void(const std::string&)>;

inline constexpr char kImageName[] = "ravurirod.iso";
inline constexpr char kSumsPath[] = "/download/ravurirod-SHA256SUMS";
inline constexpr char kImagePath[] = "/download/ravurirod.iso";
inline constexpr char kScriptName[] = "diskpart.txt";
inline constexpr char kPortalRequester[] = "a technician, from the website";
inline constexpr char kCancelled[] = "Stopped. The stick is not usable until it is written again.";
inline constexpr char kUnavailable[] = "this version of Quillmoor cannot make restore USB sticks";
inline constexpr char kBusy[] = "a USB stick is being written already";
inline constexpr char kGone[] = "the USB stick was removed or changed: choose it again";
inline constexpr char kDamaged[] = "the downloaded file is damaged (size or checksum mismatch)";
inline constexpr char kWornOut[] =
    "this USB stick refuses to be written, even by Windows' own disk tool. It is probably worn out or "
    "write-protected: use another stick";
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;

// The state of the current or last job; the "usb" member of every pipe reply.
struct usbJobState {
  std::string State;  // "state": downloading, writing, verifying, done, failed, cancelled
  std::string Disk;   // "disk", left out when empty: Describe of the stick, set when writing begins
  int64_t Done = 0;   // "done": bytes downloaded, or written / verified so far
  int64_t Total = 0;  // "total": 0 while downloading, then the image size
  std::string Error;  // "error", left out when empty
  base::Time At;      // "at": when the job started, or when it ended
  bool operator==(const usbJobState&) const = default;
};
base::Json ToJson(const usbJobState& s);
base::Status FromJson(const base::Json& j, usbJobState& s);

// A raw disk handle as the job writes through it. writeSeek positions by the file pointer
// (SetFilePointer from the beginning, then WriteFile without an offset) for sticks whose driver
// ignores the offset of a positioned write.
class rawDisk {
 public:
  virtual ~rawDisk() = default;
  virtual base::Result<size_t> readAt(std::span<std::byte> buf, uint64_t off) = 0;
  virtual base::Result<size_t> writeAt(std::span<const std::byte> buf, uint64_t off) = 0;
  virtual base::Result<size_t> writeSeek(std::span<const std::byte> buf, uint64_t off) = 0;
  virtual base::Status flush() = 0;
  // DeviceIoControl with a reply of at most `reply` bytes.
  virtual base::Result<std::vector<std::byte>> ioctl(uint32_t code, size_t reply) = 0;
};

// The waits of a job; the program keeps these values, tests shorten them.
struct Waits {
  base::Duration diskpartRetry = std::chrono::seconds(2);  // between diskpart's 6 attempts
  base::Duration openRetry = std::chrono::seconds(1);      // between the 10 exclusive opens
  base::Duration zeroWrite = std::chrono::milliseconds(500);  // after a write that took 0 bytes
  base::Duration listAge = std::chrono::seconds(15);          // how old the cached disk list may get
};

// The stick as the write engine reaches it: positioned reads and writes on a raw disk, with the
// switch to file-pointer positioning and the retries of writes that take 0 bytes.
class handleDisk final : public usbstick::Device {
 public:
  handleDisk(rawDisk& h, base::Duration zeroWait, logFunc log) : h_(h), zeroWait_(zeroWait), log_(std::move(log)) {}
  // Fills buf; a read of 0 bytes before that is an unexpected end.
  base::Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) override;
  // Writes all of buf: its length, or the error.
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) override;
  // FlushFileBuffers; ERROR_INVALID_FUNCTION counts as success.
  bool CanSync() const override { return true; }
  base::Status Sync() override;
  bool seek() const { return seek_; }

 private:
  rawDisk& h_;
  base::Duration zeroWait_;
  logFunc log_;
  bool seek_ = false;
};

// What the job uses of disk discovery, the write engine and the portal.
struct env {
  win::Host* host = nullptr;
  std::string dataDir;   // protected from being chosen as a stick
  std::string cacheDir;  // "restore-usb" in the data folder
  // A portal client (no device token), or "no ferrowick address built in".
  std::function<base::Result<cloud::Client>()> portal;
  // The USB disks with their refusals, for an image of `needed` bytes, protecting `extra`.
  std::function<base::Result<std::vector<usbstick::Disk>>(int64_t needed, const std::string& extra)> listDisks;
  // The disk with this number as it is now.
  std::function<base::Result<usbstick::Disk>(int number)> probe;
  // The digest of `name` in a published checksum list.
  std::function<base::Result<Digest>(std::string_view list, std::string_view name)> checksumFor;
  // Opens \\.\PhysicalDriveN once: read and write, no sharing, unbuffered.
  std::function<base::Result<std::unique_ptr<rawDisk>>(int number)> openDisk;
  // The write engine (usbstick::Write): writes the image to the stick and reads it back.
  std::function<base::Status(const base::Context&, usbstick::Device& dev, int sector, base::ReaderAt& image,
                             int64_t size, const usbstick::Progress& progress, std::span<const std::byte> want)>
      write;
  Waits waits;
};

// One per service process: the job slot and the disk-list cache.
class Jobs {
 public:
  explicit Jobs(env e) : e_(std::move(e)) {}
  ~Jobs();  // cancels a running job and waits for it
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  std::optional<usbJobState> usbState() const;
  void setUSB(const std::function<void(usbJobState&)>& change);
  // The USB disks, made afresh.
  base::Result<std::vector<usbstick::Disk>> usbDisks() const;
  // The last list, possibly out of date; a refresh starts in the background when it is older
  // than listAge. Empty until the first refresh has finished.
  std::vector<usbstick::Disk> cachedUSBDisks();
  // The agent's USB hook: the cached sticks and the job state.
  std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>> agentUSB();
  // Starts a job and returns at once; kBusy while one runs.
  base::Status startUSBWrite(const std::string& disk, const std::string& requester, logFunc log);
  // Signals the running job to stop; never waits.
  void cancelUSBWrite();
  // Whether a job runs.
  bool running() const;
  // Whether this build can write sticks: disk discovery and the write engine are there.
  bool ready() const;

  // The job's work.
  base::Status writeUSB(const base::Context& ctx, const std::string& disk, const std::string& requester,
                        const logFunc& log);
  struct image {
    std::string path;
    int64_t size = 0;
    Digest sha256{};
  };
  base::Result<image> fetchRestoreISO(const base::Context& ctx);
  base::Status diskpartClean(const base::Context& ctx, int number, const std::string& id, const logFunc& log);
  base::Result<std::unique_ptr<rawDisk>> openExclusive(int number);

 private:
  env e_;
  mutable std::mutex mu_;
  std::optional<usbJobState> state_;
  std::optional<base::Context> cancel_;
  bool running_ = false;
  base::Task job_;

  std::mutex listMu_;
  std::vector<usbstick::Disk> list_;
  base::TimePoint listAt_{};
  bool refreshing_ = false;
  base::Task refresh_;
};

// Reads the whole file through SHA-256: (bytes read, digest).
base::Result<std::pair<int64_t, Digest>> hashFile(std::string_view path, win::Files& files);

// Passes writes to `w` and adds what it accepted to the job's Done.
struct progressWriter {
  cloud::BodyWriter w;
  Jobs* jobs = nullptr;
  base::Status Write(std::span<const std::byte> b);
};

// A diagnostic line for the log: the disk's length and a read and write-back at a few offsets.
void probeDisk2(rawDisk& h, int sector, const logFunc& log);

// The disk tool's script: select the disk, clean it, rescan.
std::string diskpartScript(int number);

// The job over the platform: the portal at `baseURL` (pinned to `pin` when given), the data
// folder and its "restore-usb" cache, and the physical drives opened exclusively, unbuffered.
env platformEnv(win::Host& host, const std::string& baseURL, const std::string& pin);

// A raw disk over the seam's files (positioned reads and writes, flush, controls).
std::unique_ptr<rawDisk> filesDisk(win::Files& files, win::Handle h);

}  // namespace usbjob

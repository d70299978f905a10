// The stand-in Windows host: answers the platform seam on Linux from a host folder.
//
//   <folder>/host.json       the machine's description (computer name, elevation, environment,
//                            Windows version, firmware, disks …)
//   <folder>/drives/<x>/     the files of drive letter X:
//
// Windows paths map to the drive folders, looked up without regard to case and keeping the case
// they were created with; Z:\ is the Linux root (as under Wine), and a path that starts with "/"
// is taken as a Linux path, which lets the companion tools name plain files. Sharing modes are not
// modelled. Symbolic links and junctions are Linux links in the drive folders, followed by opens
// and listings as Windows follows them; a link whose target ends in "/" is a junction
// (IO_REPARSE_TAG_MOUNT_POINT), any other a symbolic link.
#pragma once

#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/standin/hostdesc.h"
#include "platform/win/host.h"

namespace standin {

// An open thing behind a handle: a file, a folder, a device. Calls it does not support fail with
// ERROR_INVALID_FUNCTION.
class Object {
 public:
  virtual ~Object() = default;
  virtual base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t off);
  virtual base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t off);
  // As win::Files::DeviceIoControl; `partial` is never null.
  virtual base::Result<size_t> DeviceIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                                               size_t* partial);
  virtual base::Status Flush();
  virtual base::Result<uint64_t> Size();
  virtual base::Status SetEndOfFile(uint64_t size);
  // GetFileInformationByHandle: files and folders answer; devices do not.
  virtual base::Result<win::HandleFileInfo> Information() { return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION)); }
  // Called when the last handle to it is closed (ends a wait of another task on it).
  virtual void OnClose() {}

  // The file pointer of SetFilePointerEx and WriteFile without OVERLAPPED.
  std::atomic<uint64_t> pointer{0};
};

class HandleTable {
 public:
  win::Handle Add(std::shared_ptr<Object> obj);
  std::shared_ptr<Object> Get(win::Handle h) const;
  bool Remove(win::Handle h);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  win::Handle next_ = 0x100;
  std::unordered_map<win::Handle, std::shared_ptr<Object>> objects_;
};

// Opens the devices of one kind ("\\\\.\\PhysicalDrive0", volume and snapshot devices).
class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // std::nullopt when `path` is not one of this provider's names.
  virtual std::optional<base::Result<std::shared_ptr<Object>>> Open(std::string_view path, uint32_t access) = 0;
  // The same with CreateFileW's share mode and flags, for devices that keep to them (the
  // physical drives: share-mode conflicts, FILE_FLAG_NO_BUFFERING's alignment).
  virtual std::optional<base::Result<std::shared_ptr<Object>>> OpenShared(std::string_view path, uint32_t access,
                                                                          uint32_t /*share*/, uint32_t /*flags*/) {
    return Open(path, access);
  }
  // The entries of a folder under one of this provider's names ("\\?\Volume{…}\System Volume
  // Information"); std::nullopt when `path` is not one of them.
  virtual std::optional<base::Result<std::vector<win::FileInfo>>> List(std::string_view) { return std::nullopt; }
};

class Disks;  // disks.h

// Where a Windows path lands in the host folder.
struct MappedPath {
  std::string real;           // the Linux path
  bool exists = false;        // the whole path exists
  bool parent_exists = false;  // its folder exists
};

class Host : public win::Host {
 public:
  // Loads <folder>/host.json. A missing or malformed description is an error naming the file
  // and the problem ("<folder>/host.json: disks[0].sectorSize: must be 512 or 4096, not -512").
  static base::Result<std::unique_ptr<Host>> Load(std::string folder);
  // A host of `folder` with a description already read (host.json there is not read).
  static base::Result<std::unique_ptr<Host>> Load(std::string folder, HostDescription desc);
  // A host without a folder: no drives but Z:, not elevated, a minimal environment.
  static std::unique_ptr<Host> Empty();
  ~Host() override;

  win::Files& files() override;
  win::Volumes& volumes() override;
  win::Registry& registry() override;
  win::Services& services() override;
  win::Pipes& pipes() override;
  win::Security& security() override;
  win::Processes& processes() override;
  win::System& system() override;
  win::Desktop& desktop() override;

  const std::string& folder() const { return folder_; }
  const HostDescription& description() const { return desc_; }
  bool elevated() const { return elevated_; }
  HandleTable& handles() { return handles_; }
  // The disks and volumes of host.json (disks.h).
  Disks& disks() { return *disks_; }

  // Maps a Windows path (or a Linux path starting with "/") to the host folder. Fails with
  // ERROR_PATH_NOT_FOUND for a drive that does not exist, ERROR_BAD_NETPATH for UNC paths and
  // ERROR_INVALID_NAME for device names no provider knows.
  base::Result<MappedPath> Map(std::string_view path) const;
  // The Windows path of a Linux path (the drive folder it lies in, else Z:).
  std::string Unmap(std::string_view real) const;
  // An absolute, normalised Windows path (relative paths start at the current folder).
  base::Result<std::string> FullPath(std::string_view path) const;

  void AddDeviceProvider(std::unique_ptr<DeviceProvider> p);
  // Asks the providers in the order they were added.
  std::optional<base::Result<std::shared_ptr<Object>>> OpenDevice(std::string_view path, uint32_t access,
                                                                  uint32_t share = 3, uint32_t flags = 0);
  std::optional<base::Result<std::vector<win::FileInfo>>> ListDevice(std::string_view path);

 private:
  Host();
  base::Status Init(std::string folder, HostDescription desc);

  std::string folder_;
  HostDescription desc_;
  bool elevated_ = false;
  std::string cwd_ = "C:\\";
  std::map<char, std::string> drives_;  // upper-case letter -> Linux folder
  HandleTable handles_;
  std::vector<std::unique_ptr<DeviceProvider>> providers_;
  std::unique_ptr<Disks> disks_;

  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// What Windows does to the running services of `host` when the system shuts down: every service
// that accepts SERVICE_ACCEPT_PRESHUTDOWN gets SERVICE_CONTROL_PRESHUTDOWN and up to its
// pre-shutdown time-out (SetPreshutdownTimeout; 10 s when not set) to stop; then every one still
// running that accepts SERVICE_ACCEPT_SHUTDOWN gets SERVICE_CONTROL_SHUTDOWN, and together they
// get the registry's WaitToKillServiceTimeout (20 s when not set); then the processes still
// there are ended. Returns the names of the services whose process had to be ended.
std::vector<std::string> ShutDownServices(Host& host);

// What a restart does first with the moves and deletions MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT)
// left (kept in <host>/pending-file-operations.json): each is carried out in the order it was
// asked (a folder is deleted only if it is empty by then), and the list is emptied. Returns the
// Windows paths that were moved or deleted.
std::vector<std::string> RunPendingFileOperations(Host& host);

// The service table's entry of a service (<host>/services.json, found without regard to case),
// or null: its configuration and what the manager keeps besides it ("failureActions",
// "failureResetSeconds", "preshutdownTimeoutMs", "deleted").
base::Json ServiceEntry(Host& host, std::string_view name);
// What a restart does to the computer's names: the names set with SetComputerNameExW ("NV
// Hostname", "NV Domain", ComputerName\\ComputerName) become the names in effect ("Hostname",
// "Domain", ActiveComputerName). Processes started after it see the new %COMPUTERNAME%. The
// host must be elevated (its registry refuses the writes otherwise).
void RestartComputerNames(Host& host);

// The error a failed Linux call becomes: the Windows number Windows would give.
uint32_t FromErrno(int err);

}  // namespace standin

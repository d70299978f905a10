// The stand-in's disks and volumes. Each disk of host.json is a raw disk image file (or a block
// device); its partitions are read from the image's real GPT or MBR, and every partition that
// holds a recognised file system (NTFS, FAT, FAT32, exFAT, ReFS) is a volume, named after its
// GPT partition GUID (MBR: a GUID made from the disk signature and the partition's offset) and
// mounted at the letters or folders host.json gives:
//
//   "disks": [{"image": "disk0.img", "bus": "NVMe", "vendor": "", "model": "QM Virtual NVMe",
//              "serial": "QM-0001", "removable": false, "sectorSize": 512,
//              "physicalSectorSize": 4096,
//              "mounts": {"3": ["C:\\"], "4": []}}]
//
// "image" is relative to the host folder or absolute; the disk number is the position in the
// list; "mounts" maps partition numbers (as the drive layout reports them) to mount paths.
//
// Devices (devices.cc): "\\.\PhysicalDriveN" answers the storage and disk controls; a volume
// ("\\?\Volume{…}", "\\.\C:") answers IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS and, on NTFS,
// FSCTL_GET_NTFS_VOLUME_DATA, FSCTL_GET_VOLUME_BITMAP and FSCTL_ALLOW_EXTENDED_DASD_IO; a file
// inside an NTFS volume ("\\?\Volume{…}\pagefile.sys") answers FSCTL_GET_RETRIEVAL_POINTERS. The
// NTFS answers come from the volume's own structures, read with libntfs-3g through a device of
// ours over the volume's bytes (ntfs.cc); nothing is mounted.
//
// Building a snapshot device on top (a read-only copy-on-write view of a volume):
//   1. Find the volume: host.disks().FindVolume("C:\\") (or a GUID path, a mount folder) gives
//      its Backing — disk number, image file, byte offset and length, file system.
//   2. Register a write observer: host.disks().AddWriteObserver(fn). Every write to a disk image
//      through the seam passes Disks::Write, which calls fn(disk, offset, length) before the
//      bytes land, so the observer can save the old bytes first (Disks::Read gives them).
//   3. Serve the snapshot with a ReaderAt of your own (saved bytes where written, else the live
//      disk) in a VolumeView and open it with NewVolumeObject (the NTFS controls answered over
//      your reader), OpenVolumeFile (a file inside it, with its retrieval pointers) and
//      ListVolumeFolder (a folder listing, for "System Volume Information").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "platform/standin/standin.h"
#include "platform/win/files.h"

namespace standin {

// One partition as the drive layout reports it (containers and empty MBR slots included, so the
// layout reply can be built from this list as Windows lays it out).
struct PartitionEntry {
  bool gpt = false;
  uint32_t number = 0;  // 1, 2, … for partitions; 0 for containers and empty slots
  int64_t offset = 0;
  int64_t length = 0;
  // GPT
  std::array<uint8_t, 16> type_guid{};  // Windows memory order
  std::array<uint8_t, 16> id_guid{};
  uint64_t attributes = 0;
  std::u16string name;
  // MBR
  uint8_t mbr_type = 0;
  bool boot = false;
  uint32_t hidden_sectors = 0;
};

struct DiskLayout {
  uint32_t style = 2;  // 0 MBR, 1 GPT, 2 RAW
  uint32_t mbr_signature = 0;
  std::array<uint8_t, 16> disk_guid{};
  int64_t usable_start = 0;
  int64_t usable_length = 0;
  uint32_t max_partitions = 0;
  std::vector<PartitionEntry> entries;  // in layout order
};

// The identity of a disk of host.json.
struct DiskSpec {
  int number = 0;
  std::string image;  // the Linux path of the image file or block device
  std::string vendor, model, serial, revision;
  uint32_t bus = 0;  // STORAGE_BUS_TYPE
  bool removable = false;
  uint32_t sector_size = 512;
  uint32_t physical_sector_size = 512;
  std::string plug_file;  // the Linux path of the file that says it is plugged in; empty: always
  DiskDescription::Faults faults;
};

// A piece of a volume on a disk other than its first.
struct SpanExtent {
  int disk = 0;
  int64_t offset = 0, length = 0;
};

// A volume and where its bytes live.
struct Backing {
  std::string guid_path;  // "\\?\Volume{…}\" (with the closing backslash)
  int disk = 0;
  std::string image;  // the disk's image file
  int64_t offset = 0;  // on the disk
  int64_t length = 0;
  std::string file_system;  // "NTFS", "FAT", "FAT32", "exFAT", "ReFS"
  std::string label;
  uint32_t serial = 0;  // volume serial number
  std::vector<std::string> mounts;  // "C:\\", "D:\\Mount\\", as host.json gives them
  std::vector<SpanExtent> spans;    // more pieces on other disks (a dynamic spanned volume)
};

// What a volume device serves: its bytes, file system and placement. Snapshot devices make one
// over their own reader.
struct VolumeView {
  std::shared_ptr<base::ReaderAt> reader;  // the volume's bytes from its first byte
  int64_t length = 0;
  std::string file_system;
  // Answers IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS; none: that control fails ERROR_INVALID_FUNCTION.
  std::optional<std::pair<int, int64_t>> disk_extent;  // (disk number, offset)
  std::vector<SpanExtent> spans;                       // the extents that follow it on other disks
  // Writes through the device; null: the device is read-only (ERROR_WRITE_PROTECT).
  std::function<base::Status(std::span<const std::byte>, int64_t)> write;
};

class Disks {
 public:
  // Reads the "disks" member of the host description; an image that cannot be opened or a
  // partition table that cannot be read is an error naming the disk.
  static base::Result<std::unique_ptr<Disks>> Load(const Host& host);
  ~Disks();

  const std::vector<DiskSpec>& disks() const { return disks_; }
  const DiskSpec* Disk(int number) const;
  // The disk's size in bytes and its layout, as read when the host was loaded.
  int64_t Size(int number) const;
  const DiskLayout* Layout(int number) const;

  // Every volume, in disk and offset order (the volume enumeration's order), those of disks that
  // are pulled out or were cleaned included: Live tells.
  const std::vector<Backing>& volumes() const { return volumes_; }
  // Whether the volume is there: its disk is plugged in and its partition table not cleared.
  bool Live(const Backing& v) const;

  // Whether the disk is there: known, its plug file (if any) exists and it has not vanished.
  bool Present(int number) const;
  // What diskpart's "clean" does: zeroes the disk's first and last MiB (MBR, GPT and backup
  // GPT); its partitions and volumes are gone.
  base::Status Clean(int number);

  // The open handles of a physical drive, for share-mode checks. Register fails with
  // ERROR_SHARING_VIOLATION when the access or share mode conflicts with a handle that is open;
  // the returned id goes to Unregister when the handle closes.
  base::Result<int> RegisterOpen(int number, uint32_t access, uint32_t share);
  void UnregisterOpen(int number, int id);
  // A volume by its GUID path (with or without the closing backslash, any case), by a drive
  // ("C:", "C:\\", "\\\\.\\C:") or by one of its mount folders.
  const Backing* FindVolume(std::string_view name) const;

  // Reads from a disk image: the bytes read, fewer at the disk's end.
  base::Result<size_t> Read(int disk, std::span<std::byte> buf, int64_t off) const;
  // The one way bytes reach a disk image: calls every write observer, then writes.
  base::Result<size_t> Write(int disk, std::span<const std::byte> buf, int64_t off);

  using WriteObserver = std::function<void(int disk, int64_t off, int64_t len)>;
  // Returns an id for RemoveWriteObserver. Observers run on the writing task, under no lock of
  // ours; they must not write to a disk themselves.
  int AddWriteObserver(WriteObserver fn);
  void RemoveWriteObserver(int id);

  // The volume's view over its disk range (reads and writes through Read/Write).
  VolumeView ViewOf(const Backing& v);

 private:
  Disks() = default;
  struct Image;
  Image* ImageOf(int number) const;
  std::vector<DiskSpec> disks_;
  std::vector<std::unique_ptr<Image>> images_;
  std::vector<Backing> volumes_;
  mutable std::mutex mu_;
  std::map<int, WriteObserver> observers_;
  int next_observer_ = 1;
};

// A device object over a volume: reads (when opened with GENERIC_READ), writes (GENERIC_WRITE),
// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS and the NTFS controls.
std::shared_ptr<Object> NewVolumeObject(VolumeView v, uint32_t access);
// A file or folder inside an NTFS volume ("\\pagefile.sys", "\\System Volume Information"):
// FSCTL_GET_RETRIEVAL_POINTERS from the runs it has when opened (its data is not read through it).
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when it is not there; ERROR_UNRECOGNIZED_VOLUME
// when the volume is not NTFS.
base::Result<std::shared_ptr<Object>> OpenVolumeFile(const VolumeView& v, std::string_view inner);
// The entries of a folder inside an NTFS volume, without "." and "..".
base::Result<std::vector<win::FileInfo>> ListVolumeFolder(const VolumeView& v, std::string_view inner);

// The NTFS label of a volume's bytes ("" when it has none or cannot be read).
std::string NtfsLabel(const VolumeView& v);

// The device provider of the physical drives, volumes and files inside volumes.
std::unique_ptr<DeviceProvider> NewDiskDevices(Host& host);

}  // namespace standin

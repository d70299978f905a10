// The disks of host.json: their images, partition tables and volumes, and the one place writes
// to them pass.
#include "platform/standin/disks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/win/ioctl.h"

namespace standin {

// What is open and changing about one disk, next to its fixed DiskSpec. Disks keeps both in
// parallel lists, so an Image is found by the index of its spec.
struct Disks::Image {
  int fd = -1;
  int64_t size = 0;
  DiskLayout layout;
  // Faults and state, under Disks::mu_.
  int64_t written = 0;  // bytes written since the host was loaded
  // This counts calls that a fault then fails too, while written grows only for calls that get
  // past the faults.
  uint64_t writes = 0;  // write calls
  // Set by the vanishAfterMiB fault; from then on Present is false for the disk.
  bool vanished = false;
  // Set by Clean. The disk stays present, but Live is false for its volumes.
  bool cleared = false;
  struct Open {
    uint32_t access, share;
  };
  // The handles open now, by id, with what each does and what it lets others do.
  std::map<int, Open> opens;
  int next_open = 1;
  // fd is still -1 when opening the image failed, so it is tested before the close.
  ~Image() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using Bytes = std::vector<std::byte>;

// A slow stick: each read and write waits its delay first.
void slow(const DiskSpec& spec) {
  if (spec.faults.ioDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spec.faults.ioDelayMs));
}

// Reads a number at a byte offset. memcpy copes with unaligned offsets and takes the bytes in the
// machine's own order, so a little-endian machine is assumed. A field that would reach past the
// buffer reads as 0, not as an error.
template <class T>
T Le(const Bytes& b, size_t off) {
  T v{};
  if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

std::array<uint8_t, 16> GuidAt(const Bytes& b, size_t off) {
  std::array<uint8_t, 16> g{};
  if (off + 16 <= b.size()) std::memcpy(g.data(), b.data() + off, 16);
  return g;
}

bool IsZero(const std::array<uint8_t, 16>& g) {
  return std::all_of(g.begin(), g.end(), [](uint8_t c) { return c == 0; });
}

// The first three groups are stored as little-endian numbers and the last eight bytes in plain
// order, so leading bytes 01 02 03 04 print as 04030201.
std::string GuidText(const std::array<uint8_t, 16>& g) {
  uint32_t a;
  uint16_t b, c;
  std::memcpy(&a, g.data(), 4);
  std::memcpy(&b, g.data() + 4, 2);
  std::memcpy(&c, g.data() + 6, 2);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", a, b, c, g[8], g[9], g[10],
                     g[11], g[12], g[13], g[14], g[15]);
}

// Reads until n bytes are in or the file ends. Reaching the end is no error: the result is just
// shorter, so callers must compare its size with what they need.
base::Result<Bytes> ReadBytes(int fd, int64_t off, size_t n) {
  Bytes b(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, b.data() + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail("reading at {}: {}", off + done, std::strerror(errno));
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  b.resize(done);
  return b;
}

// GPT: the header at LBA 1 and its partition array; only used entries are listed, numbered in
// array order, as Windows reports them.
base::Result<bool> ReadGpt(int fd, int64_t size, uint32_t ss, DiskLayout& out) {
  auto h = ReadBytes(fd, ss, ss);
  if (!h) return base::Fail(h.error());
  // False means there is no GPT, which is not a failure: Load may then read the disk as MBR.
  if (h->size() < 92 || std::memcmp(h->data(), "EFI PART", 8) != 0) return false;
  uint64_t first = Le<uint64_t>(*h, 40), last = Le<uint64_t>(*h, 48);
  uint64_t entries_lba = Le<uint64_t>(*h, 72);
  uint32_t count = Le<uint32_t>(*h, 80), esize = Le<uint32_t>(*h, 84);
  // An entry needs 128 bytes because the name read below ends at 56 + 2 * 36 = 128. The last
  // usable sector must also end inside the disk.
  if (esize < 128 || count > 16384 || last < first || static_cast<int64_t>((last + 1) * ss) > size) {
    return base::Fail("implausible GPT header");
  }
  auto arr = ReadBytes(fd, static_cast<int64_t>(entries_lba * ss), size_t{count} * esize);
  if (!arr) return base::Fail(arr.error());
  if (arr->size() < size_t{count} * esize) return base::Fail("GPT partition array past the end of the disk");
  // out is first touched here, after all checks, so a false or failed result leaves the layout
  // empty for ReadMbr.
  out.style = win::PARTITION_STYLE_GPT;
  out.disk_guid = GuidAt(*h, 56);
  out.usable_start = static_cast<int64_t>(first * ss);
  // Both ends are included: first 34 and last 1033 make 1000 sectors, or 512000 bytes with
  // 512-byte sectors.
  out.usable_length = static_cast<int64_t>((last - first + 1) * ss);
  out.max_partitions = count;
  uint32_t number = 0;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = size_t{i} * esize;
    PartitionEntry p;
    p.gpt = true;
    p.type_guid = GuidAt(*arr, e);
    // A zero type marks an unused slot. It is skipped before the number is taken, so used slots 0
    // and 2 become partitions 1 and 2.
    if (IsZero(p.type_guid)) continue;
    p.id_guid = GuidAt(*arr, e + 16);
    uint64_t s = Le<uint64_t>(*arr, e + 32), l = Le<uint64_t>(*arr, e + 40);
    p.offset = static_cast<int64_t>(s * ss);
    // The end sector is included here as well. An entry that ends before it starts gets length 0,
    // and Load makes no volume of it.
    p.length = l >= s ? static_cast<int64_t>((l - s + 1) * ss) : 0;
    p.attributes = Le<uint64_t>(*arr, e + 48);
    for (size_t k = 0; k < 36; ++k) {
      char16_t c = Le<char16_t>(*arr, e + 56 + 2 * k);
      if (c == 0) break;
      p.name += c;
    }
    p.number = ++number;
    out.entries.push_back(std::move(p));
  }
  return true;
}

// The types of an extended partition, which only holds others. It gets no partition number and so
// no volume.
bool IsContainer(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// MBR: the four primary slots, then four slots for each boot record of the extended
// partition's chain (its logical partition and the link to the next), as Windows lays them out.
base::Status ReadMbr(int fd, const Bytes& s0, uint32_t ss, DiskLayout& out) {
  out.style = win::PARTITION_STYLE_MBR;
  out.mbr_signature = Le<uint32_t>(s0, 440);
  // Shared by all slots through the lambda, so logical partitions go on counting after the primary
  // ones: one primary and one logical are 1 and 2.
  uint32_t number = 0;
  // Decodes slot i of a boot record. The start stored in a slot is relative, and base_lba is the
  // sector it counts from: with base 2048, start 2048 and 512-byte sectors the offset is 4096 *
  // 512 = 2097152.
  auto slot = [&](const Bytes& rec, int i, int64_t base_lba, int64_t rel_lba) {
    size_t e = 446 + 16 * static_cast<size_t>(i);
    PartitionEntry p;
    p.boot = static_cast<uint8_t>(rec[e]) == 0x80;
    p.mbr_type = static_cast<uint8_t>(rec[e + 4]);
    uint32_t start = Le<uint32_t>(rec, e + 8), sectors = Le<uint32_t>(rec, e + 12);
    // An empty slot still yields an entry, zeroed, so the entries keep the table's positions in
    // groups of four.
    if (p.mbr_type != 0 && sectors != 0) {
      p.offset = (base_lba + start) * ss;
      p.length = int64_t{sectors} * ss;
      p.hidden_sectors = static_cast<uint32_t>(start + rel_lba);
      if (!IsContainer(p.mbr_type)) p.number = ++number;
    } else {
      p.mbr_type = 0;
      p.boot = false;
    }
    return p;
  };
  // Only the first extended partition starts a chain; -1 means there is none and the loop below
  // does not run.
  int64_t ext = -1;
  for (int i = 0; i < 4; ++i) {
    out.entries.push_back(slot(s0, i, 0, 0));
    if (IsContainer(out.entries.back().mbr_type) && ext < 0) ext = out.entries.back().offset / ss;
  }
  int64_t ebr = ext;
  // The guard ends a chain whose links run in a circle; a record that links to itself is caught by
  // the test at the loop's end.
  for (int guard = 0; ebr >= 0 && guard < 256; ++guard) {
    // The table and its signature lie in the first 512 bytes whatever the sector size.
    auto rec = ReadBytes(fd, ebr * ss, 512);
    if (!rec) return base::Fail(rec.error());
    if (rec->size() < 512 || Le<uint16_t>(*rec, 510) != 0xAA55) return base::Fail("bad extended boot record at sector {}", ebr);
    // Slot 0 is relative to this boot record, slot 1 (the link) to the extended partition.
    out.entries.push_back(slot(*rec, 0, ebr, 0));
    // With the extended partition at sector 10000, a link start of 5000 leads to sector 15000, no
    // matter which record holds it.
    PartitionEntry link = slot(*rec, 1, ext, 0);
    // A slot that is not a container ends the chain: -1 fails the loop's condition.
    int64_t next = IsContainer(link.mbr_type) ? link.offset / ss : -1;
    out.entries.push_back(std::move(link));
    out.entries.push_back(slot(*rec, 2, ebr, 0));
    out.entries.push_back(slot(*rec, 3, ebr, 0));
    if (next == ebr) break;
    ebr = next;
  }
  return {};
}

// The file system named by a boot sector, as GetVolumeInformationW names it; "" when none.
struct FsGuess {
  // The label is set here only for FAT. For NTFS it is not in the boot sector, and Load fills it
  // in later.
  std::string name, label;
  uint32_t serial = 0;
};

std::string TrimLabel(const Bytes& b, size_t off, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && off + i < b.size(); ++i) s += static_cast<char>(b[off + i]);
  // A FAT label is padded with blanks (or NULs, by some formatters).
  s = std::string(base::TrimRight(s, std::string_view(" \0", 2)));
  // Formatters write "NO NAME" when the user gave no label, so it counts as none.
  return s == "NO NAME" ? "" : s;
}

// A partition Windows mounts as a volume even without a file system it knows (it is then RAW):
// GPT basic data, MBR data types. Reserved, LDM and other system partitions are not volumes.
bool DataPartition(const PartitionEntry& p) {
  // In on-disk byte order, the order GuidAt keeps, so the two arrays compare directly.
  static constexpr std::array<uint8_t, 16> kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  if (p.gpt) return p.type_guid == kBasicData;
  switch (p.mbr_type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}

// Tries the names at byte 3 first and then works out FAT from its fields. An empty name means
// nothing was recognised, also when the sector was read short.
FsGuess Recognise(const Bytes& b) {
  FsGuess g;
  if (b.size() < 512) return g;
  auto oem = [&](const char* s) { return std::memcmp(b.data() + 3, s, 8) == 0; };
  if (oem("NTFS    ")) {
    g.name = "NTFS";
    // The NTFS serial has 64 bits; this takes the low half, the part Windows shows as the volume
    // serial number.
    g.serial = Le<uint32_t>(b, 0x48);
    return g;
  }
  if (oem("EXFAT   ")) {
    g.name = "exFAT";
    g.serial = Le<uint32_t>(b, 100);
    return g;
  }
  if (std::memcmp(b.data() + 3, "ReFS", 4) == 0) {
    g.name = "ReFS";
    return g;
  }
  // In a FAT boot sector byte 3 names the formatter, not the file system, so the signature and
  // plausible field values must decide.
  if (Le<uint16_t>(b, 510) != 0xAA55) return g;
  uint16_t bps = Le<uint16_t>(b, 11);
  uint8_t spc = static_cast<uint8_t>(b[13]);
  uint16_t reserved = Le<uint16_t>(b, 14);
  uint8_t fats = static_cast<uint8_t>(b[16]);
  // x & (x - 1) is 0 only for a power of two: 512 & 511 is 0, 768 & 767 is 512. Requiring spc to
  // be nonzero also keeps the division below valid.
  bool pow2 = bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && spc != 0 && (spc & (spc - 1)) == 0;
  if (!pow2 || reserved == 0 || fats == 0) return g;
  uint16_t roots = Le<uint16_t>(b, 17);
  // A 16-bit count of 0 means the value is in the 32-bit field; the FAT size on the next line
  // follows the same rule.
  uint32_t total = Le<uint16_t>(b, 19) ? Le<uint16_t>(b, 19) : Le<uint32_t>(b, 32);
  uint32_t fatsz = Le<uint16_t>(b, 22) ? Le<uint16_t>(b, 22) : Le<uint32_t>(b, 36);
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512. FAT32 has 0 here,
  // as its root folder lies in the data area.
  uint32_t root_sectors = (uint32_t{roots} * 32 + bps - 1) / bps;
  uint64_t meta = reserved + uint64_t{fats} * fatsz + root_sectors;
  // Without this test the unsigned subtraction below would wrap to a huge cluster count.
  if (total <= meta) return g;
  // Example: 204800 sectors, 1 reserved, two FATs of 200 and 32 root sectors give meta 433. At 4
  // sectors per cluster that is 51091 clusters, below the limit, so "FAT".
  uint64_t clusters = (total - meta) / spc;
  // The cluster count decides the FAT type (FAT12 and FAT16 are both "FAT" to Windows).
  if (clusters >= 65525) {
    g.name = "FAT32";
    // FAT32 has more fields before its serial and label, so both lie 28 bytes further on than in
    // FAT12 and FAT16.
    g.serial = Le<uint32_t>(b, 67);
    g.label = TrimLabel(b, 71, 11);
  } else {
    g.name = "FAT";
    g.serial = Le<uint32_t>(b, 39);
    g.label = TrimLabel(b, 43, 11);
  }
  return g;
}

// A volume GUID for an MBR partition: the disk signature and the partition's offset.
std::array<uint8_t, 16> MbrVolumeGuid(uint32_t signature, int64_t offset) {
  // The same signature and offset give the same GUID on each load. Signature 0x12345678 at 1 MiB
  // becomes 12345678-0000-0010-8000-000000000000: the offset's low half fills bytes 4 to 7 and its
  // high half bytes 10 to 13.
  std::array<uint8_t, 16> g{};
  std::memcpy(g.data(), &signature, 4);
  uint64_t off = static_cast<uint64_t>(offset);
  std::memcpy(g.data() + 4, &off, 4);
  g[8] = 0x80;
  std::memcpy(g.data() + 10, reinterpret_cast<const uint8_t*>(&off) + 4, 4);
  return g;
}

// Brings mount points to the form FindVolume compares with: "c:" becomes "C:\" and "d:\data"
// becomes "D:\data\". An empty string stays empty.
std::string NormalMount(std::string m) {
  if (m.size() == 2 && m[1] == ':') m += '\\';
  if (!m.empty() && m.back() != '\\') m += '\\';
  if (m.size() >= 2 && m[1] == ':') m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

// Defined here because destroying the images needs the full Image type, which only this file has.
Disks::~Disks() = default;

// Handles each disk in turn: its spec, its image, its partition table, then its volumes. The first
// failure ends the whole load, and the images opened so far are closed as the half-built Disks
// goes away.
base::Result<std::unique_ptr<Disks>> Disks::Load(const Host& host) {
  std::unique_ptr<Disks> d(new Disks());
  std::string file = host.folder().empty() ? "host.json" : host.folder() + "/host.json";
  const auto& list = host.description().storage.disks;
  for (size_t n = 0; n < list.size(); ++n) {
    const DiskDescription& j = list[n];
    auto bad = [&](std::string_view what) { return base::Fail("{}: disks[{}].image: {}", file, n, what); };
    DiskSpec s;
    // Without a number a disk takes its place in the list, so it can clash with one given
    // outright. Lookups stop at the first match, which is why a duplicate is refused.
    s.number = j.number ? static_cast<int>(*j.number) : static_cast<int>(n);
    for (const DiskSpec& o : d->disks_) {
      if (o.number == s.number) return base::Fail("{}: disks[{}].number: {} is taken by another disk", file, n, s.number);
    }
    if (j.image.empty()) return bad("names no file");
    if (!j.plugFile.empty()) s.plug_file = j.plugFile[0] == '/' ? j.plugFile : host.folder() + "/" + j.plugFile;
    s.faults = j.faults;
    s.image = j.image[0] == '/' ? j.image : host.folder() + "/" + j.image;
    s.vendor = j.vendor;
    s.model = j.model;
    s.serial = j.serial;
    s.revision = j.revision;
    s.bus = j.bus;
    s.removable = j.removable;
    s.sector_size = j.sectorSize;
    s.physical_sector_size = j.physicalSectorSize;

    auto img = std::make_unique<Image>();
    img->fd = ::open(s.image.c_str(), O_RDWR | O_CLOEXEC);
    // An image that may not be written is still usable for reading. Writes then fail with EBADF,
    // which Write reports as write protection.
    if (img->fd < 0 && (errno == EACCES || errno == EROFS)) img->fd = ::open(s.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (img->fd < 0) return bad(fmt::format("opening {}: {}", s.image, std::strerror(errno)));
    struct stat st;
    if (::fstat(img->fd, &st) != 0) return bad(fmt::format("{}: {}", s.image, std::strerror(errno)));
    img->size = st.st_size;
    // fstat gives no length for a block device, so the kernel is asked for it.
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      if (::ioctl(img->fd, BLKGETSIZE64, &bytes) == 0) img->size = static_cast<int64_t>(bytes);
    }
    auto s0 = ReadBytes(img->fd, 0, 512);
    if (!s0) return bad(fmt::format("{}: {}", s.image, s0.error()));
    bool mbr = s0->size() == 512 && Le<uint16_t>(*s0, 510) == 0xAA55;
    // Type 0xEE in the first slot announces a GPT. A plain MBR is checked for a GPT header too,
    // but only the protective one makes a missing header an error.
    bool protective = mbr && static_cast<uint8_t>((*s0)[446 + 4]) == 0xEE;
    if (protective || mbr) {
      auto gpt = ReadGpt(img->fd, img->size, s.sector_size, img->layout);
      if (!gpt) return bad(fmt::format("{}: {}", s.image, gpt.error()));
      if (!*gpt && protective) return bad(fmt::format("{}: protective MBR without a GPT header", s.image));
      if (!*gpt) {
        if (auto st2 = ReadMbr(img->fd, *s0, s.sector_size, img->layout); !st2) {
          return bad(fmt::format("{}: {}", s.image, st2.error()));
        }
      }
    }

    // Volumes: every partition with a recognised file system.
    std::map<uint32_t, std::vector<std::string>> mounts;
    for (const auto& [pn, paths] : j.mounts) {
      for (const auto& p : paths) mounts[pn].push_back(NormalMount(p));
    }
    // Spec and image are added together, since ImageOf relies on both lists having the same order.
    // img is empty after the move, so the code below uses im.
    d->disks_.push_back(s);
    d->images_.push_back(std::move(img));
    const Image& im = *d->images_.back();
    for (const PartitionEntry& p : im.layout.entries) {
      // Number 0 marks empty slots and extended partitions.
      if (p.number == 0 || p.length <= 0) continue;
      auto boot = ReadBytes(im.fd, p.offset, 512);
      if (!boot) return bad(fmt::format("{}: {}", s.image, boot.error()));
      FsGuess fs = Recognise(*boot);
      // A data partition with no known file system stays in as a volume with an empty file_system;
      // others without one are dropped.
      if (fs.name.empty() && !DataPartition(p)) continue;
      Backing v;
      // A GPT partition carries its own id; an MBR one gets a GUID made up from signature and
      // offset. The closing backslash is part of the name FindVolume compares.
      v.guid_path = "\\\\?\\Volume{" +
                    GuidText(p.gpt ? p.id_guid : MbrVolumeGuid(im.layout.mbr_signature, p.offset)) + "}\\";
      v.disk = s.number;
      v.image = s.image;
      v.offset = p.offset;
      v.length = p.length;
      v.file_system = fs.name;
      v.label = fs.label;
      v.serial = fs.serial;
      if (auto it = mounts.find(p.number); it != mounts.end()) v.mounts = it->second;
      if (auto it = j.spans.find(p.number); it != j.spans.end()) {
        v.spans.push_back({static_cast<int>(it->second.disk), it->second.offset, it->second.length});
      }
      d->volumes_.push_back(std::move(v));
    }
  }
  // The labels wait until all disks are loaded, because reading a volume goes through ViewOf and
  // Read, and its spans can name a disk further down the list.
  for (Backing& v : d->volumes_) {
    if (v.file_system == "NTFS") v.label = NtfsLabel(d->ViewOf(v));
  }
  return d;
}

// Null for an unknown number. The pointer leads into the Disks' own list.
const DiskSpec* Disks::Disk(int number) const {
  for (const DiskSpec& s : disks_) {
    if (s.number == number) return &s;
  }
  return nullptr;
}
Disks::Image* Disks::ImageOf(int number) const {
  for (size_t i = 0; i < disks_.size(); ++i) {
    if (disks_[i].number == number) return images_[i].get();
  }
  return nullptr;
}
// An unknown disk and one without a medium both give 0.
int64_t Disks::Size(int number) const {
  const Image* im = ImageOf(number);
  return im ? im->size : 0;
}
const DiskLayout* Disks::Layout(int number) const {
  const Image* im = ImageOf(number);
  return im ? &im->layout : nullptr;
}

// Accepts "C:", "\\.\C:" and "\\?\C:" as well as a GUID path, with or without the last backslash.
// The prefix goes only when a drive letter follows it, since a GUID path is stored with its
// prefix. Case does not matter.
const Backing* Disks::FindVolume(std::string_view name) const {
  std::string n(name);
  if (n.starts_with("\\\\.\\") && n.size() >= 6 && n[5] == ':') n = n.substr(4);
  if (n.starts_with("\\\\?\\") && n.size() >= 6 && n[5] == ':') n = n.substr(4);
  if (n.empty()) return nullptr;
  if (n.back() != '\\') n += '\\';
  for (const Backing& v : volumes_) {
    if (!Live(v)) continue;
    if (base::EqualFoldASCII(v.guid_path, n)) return &v;
    for (const std::string& m : v.mounts) {
      if (base::EqualFoldASCII(m, n)) return &v;
    }
  }
  return nullptr;
}

// A disk is there if its number is known, no fault has made it vanish, and its plug file, if it
// has one, exists. Deleting that file unplugs the disk, and creating it again plugs it back in,
// except after a vanish.
bool Disks::Present(int number) const {
  const DiskSpec* s = Disk(number);
  if (!s) return false;
  {
    std::lock_guard l(mu_);
    if (ImageOf(number)->vanished) return false;
  }
  struct stat st;
  return s->plug_file.empty() || ::stat(s->plug_file.c_str(), &st) == 0;
}

bool Disks::Live(const Backing& v) const {
  // Present takes mu_ itself, so it has to be called before the lock below. It also rules out an
  // unknown disk, so ImageOf is not null here.
  if (!Present(v.disk)) return false;
  std::lock_guard l(mu_);
  return !ImageOf(v.disk)->cleared;
}

// Zeroes the first and last MiB, where the MBR, the GPT and the GPT's backup copy lie, and then
// forgets the partitions.
base::Status Disks::Clean(int number) {
  Image* im = ImageOf(number);
  if (!im || !Present(number)) return base::Fail(win::Errno(win::ERROR_NO_SUCH_DEVICE));
  constexpr int64_t kMiB = 1 << 20;
  std::vector<std::byte> zero(static_cast<size_t>(std::min(kMiB, im->size)));
  // An image of 1.5 MiB is zeroed from 0 and from 0.5 MiB, overlapping in the middle. One smaller
  // than 1 MiB is zeroed whole, twice, and an empty one is skipped.
  for (int64_t at : {int64_t{0}, std::max<int64_t>(0, im->size - kMiB)}) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kMiB, im->size - at));
    if (n == 0) continue;
    if (::pwrite(im->fd, zero.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      return base::Fail(win::Errno(FromErrno(errno)));
    }
  }
  // The state changes only after both writes worked. The volumes stay in the list, and Live hides
  // them through cleared.
  std::lock_guard l(mu_);
  im->cleared = true;
  im->layout.entries.clear();
  im->layout.style = win::PARTITION_STYLE_RAW;
  return {};
}

// Windows' sharing rule, applied both ways: the new open must be allowed by each earlier one, and
// must itself allow what they do. After an open that shares reading only, a second one asking for
// GENERIC_WRITE fails.
base::Result<int> Disks::RegisterOpen(int number, uint32_t access, uint32_t share) {
  Image* im = ImageOf(number);
  if (!im) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
  auto reads = [](uint32_t a) { return (a & (win::GENERIC_READ | 0x1 /* FILE_READ_DATA */)) != 0; };
  // 0x4 is FILE_APPEND_DATA, which counts as writing.
  auto writes = [](uint32_t a) { return (a & (win::GENERIC_WRITE | 0x2 /* FILE_WRITE_DATA */ | 0x4)) != 0; };
  std::lock_guard l(mu_);
  for (const auto& [id, o] : im->opens) {
    bool clash = (reads(access) && !(o.share & win::FILE_SHARE_READ)) ||
                 (writes(access) && !(o.share & win::FILE_SHARE_WRITE)) ||
                 (reads(o.access) && !(share & win::FILE_SHARE_READ)) ||
                 (writes(o.access) && !(share & win::FILE_SHARE_WRITE));
    if (clash) return base::Fail(win::Errno(win::ERROR_SHARING_VIOLATION));
  }
  // Ids are not reused, so releasing an old one cannot drop a newer handle.
  int id = im->next_open++;
  im->opens[id] = {access, share};
  return id;
}

void Disks::UnregisterOpen(int number, int id) {
  if (Image* im = ImageOf(number)) {
    std::lock_guard l(mu_);
    im->opens.erase(id);
  }
}

// Cuts the request at the end of the image: 4096 bytes asked for 1024 before the end give 1024,
// and a start at or after the end gives 0 with success.
base::Result<size_t> Disks::Read(int disk, std::span<std::byte> buf, int64_t off) const {
  const DiskSpec* spec = Disk(disk);
  if (!spec) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
  // The wait comes before the presence check, so a disk pulled during the delay is noticed.
  slow(*spec);
  if (!Present(disk)) return base::Fail(win::Errno(win::ERROR_NO_SUCH_DEVICE));
  const Image& im = *ImageOf(disk);
  if (off >= im.size) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), im.size - off));
  size_t done = 0;
  while (done < want) {
    ssize_t r = ::pread(im.fd, buf.data() + done, want - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(win::Errno(FromErrno(errno)));
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Unlike Read it does not cut at the end: a write that would pass it is refused whole. After that
// come the faults, then the observers, then the bytes.
base::Result<size_t> Disks::Write(int disk, std::span<const std::byte> buf, int64_t off) {
  const DiskSpec* spec = Disk(disk);
  if (!spec) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
  slow(*spec);
  if (!Present(disk)) return base::Fail(win::Errno(win::ERROR_NO_SUCH_DEVICE));
  Image& im = *ImageOf(disk);
  if (off < 0 || off + static_cast<int64_t>(buf.size()) > im.size) return base::Fail(win::Errno(win::ERROR_DISK_FULL));
  // The disk's faults, in the order a failing stick shows them.
  constexpr int64_t kMiB = 1 << 20;
  const auto& f = spec->faults;
  {
    std::lock_guard l(mu_);
    // Calls count from 1, including those the faults below turn away.
    uint64_t nth = ++im.writes;
    int64_t after = im.written + static_cast<int64_t>(buf.size());
    // The call that would cross the limit writes nothing. With a limit of 4 and writes of 1 MiB,
    // four succeed, as 4 MiB is not over the limit, and the fifth makes the disk vanish.
    if (f.vanishAfterMiB && after > int64_t{*f.vanishAfterMiB} * kMiB) {
      im.vanished = true;
      return base::Fail(win::Errno(win::ERROR_NO_SUCH_DEVICE));
    }
    // written does not grow here, so a repeat of the same write fails again, while a smaller one
    // that still fits under the limit goes through.
    if (f.failWritesAfterMiB && after > int64_t{*f.failWritesAfterMiB} * kMiB) {
      return base::Fail(win::Errno(win::ERROR_IO_DEVICE));
    }
    // zeroWriteAt 3 hits just the third call; zeroWriteEvery 5 hits the 5th, 10th and so on. The
    // caller sees success with 0 bytes, and observers hear nothing.
    if ((f.zeroWriteAt != 0 && nth == f.zeroWriteAt) || (f.zeroWriteEvery != 0 && nth % f.zeroWriteEvery == 0)) {
      return size_t{0};
    }
    im.written = after;
  }
  // The functions are copied out so that they run without mu_ held and can call back into Disks.
  // One removed in the meantime may therefore still be called for this write.
  std::vector<WriteObserver> obs;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, fn] : observers_) obs.push_back(fn);
  }
  // Observers run before the bytes land, so they can still read the old contents.
  for (const auto& fn : obs) fn(disk, off, static_cast<int64_t>(buf.size()));
  auto put = [&](std::span<const std::byte> b, int64_t at) -> base::Status {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t r = ::pwrite(im.fd, b.data() + done, b.size() - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      // EBADF here means the descriptor was opened read-only by Load.
      if (r < 0) return base::Fail(win::Errno(errno == EBADF ? win::ERROR_WRITE_PROTECT : FromErrno(errno)));
      done += static_cast<size_t>(r);
    }
    return {};
  };
  int64_t end = off + static_cast<int64_t>(buf.size());
  // True when the write touches the stale MiB at all; a write that ends exactly where it starts
  // does not.
  if (f.staleBlock && off < *f.staleBlock + kMiB && end > *f.staleBlock) {
    // The block keeps its old bytes: the parts of the write before and after it land, it does not.
    int64_t lo = *f.staleBlock, hi = lo + kMiB;
    // With the block at 8 MiB, a write of 2 MiB at 7.5 MiB lands from 7.5 to 8 and from 9 to 9.5
    // MiB. The full 2 MiB are still reported as written.
    if (off < lo) {
      if (auto st = put(buf.first(static_cast<size_t>(lo - off)), off); !st) return base::Fail(st.error());
    }
    if (end > hi) {
      if (auto st = put(buf.subspan(static_cast<size_t>(hi - off)), hi); !st) return base::Fail(st.error());
    }
    return buf.size();
  }
  if (auto st = put(buf, off); !st) return base::Fail(st.error());
  return buf.size();
}

// The id returned is what RemoveWriteObserver needs; removing an unknown id does nothing.
int Disks::AddWriteObserver(WriteObserver fn) {
  std::lock_guard l(mu_);
  int id = next_observer_++;
  observers_.emplace(id, std::move(fn));
  return id;
}

void Disks::RemoveWriteObserver(int id) {
  std::lock_guard l(mu_);
  observers_.erase(id);
}

namespace {
// A disk's byte range as a ReaderAt (exact reads).
class DiskRange : public base::ReaderAt {
 public:
  // Holds only a reference, so the Disks must outlive the range.
  DiskRange(const Disks& d, int disk, int64_t off, int64_t len) : d_(d), disk_(disk), off_(off), len_(len) {}
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override {
    // off counts from the start of the range, and the check against len_ keeps reads from running
    // into the next partition.
    if (off < 0 || off + static_cast<int64_t>(buf.size()) > len_) return base::Fail(win::Errno(win::ERROR_HANDLE_EOF));
    auto n = d_.Read(disk_, buf, off_ + off);
    if (!n) return base::Fail(n.error());
    // Read may return less at the end of the image; a ReaderAt promises the full buffer, so that
    // becomes an error.
    if (*n != buf.size()) return base::Fail(win::Errno(win::ERROR_HANDLE_EOF));
    return {};
  }

 private:
  const Disks& d_;
  int disk_;
  int64_t off_, len_;
};
}  // namespace

// The view copies what it needs from v, so it does not depend on the Backing afterwards, but its
// reader and write function both use this Disks and must not outlive it.
VolumeView Disks::ViewOf(const Backing& v) {
  VolumeView view;
  view.reader = std::make_shared<DiskRange>(*this, v.disk, v.offset, v.length);
  view.length = v.length;
  view.file_system = v.file_system;
  view.disk_extent = std::make_pair(v.disk, v.offset);
  view.spans = v.spans;
  int disk = v.disk;
  int64_t base = v.offset;
  // Offsets are relative to the volume, so base is added. Going through Write means that faults,
  // delay and observers apply to volume writes as well.
  view.write = [this, disk, base](std::span<const std::byte> b, int64_t off) -> base::Status {
    auto n = Write(disk, b, base + off);
    if (!n) return base::Fail(n.error());
    return {};
  };
  return view;
}

}  // namespace standin

#include "internal/sysdisk/disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "platform/standin/disks.h"
#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace sysdisk {
namespace {

using Bytes = std::vector<std::byte>;
namespace dl = win::drive_layout;
namespace pe = win::partition_ex;

// A DRIVE_LAYOUT_INFORMATION_EX built entry by entry.
struct layoutBuilder {
  Bytes b = Bytes(dl::Entries);
  explicit layoutBuilder(uint32_t style) { win::Put<uint32_t>(b, dl::PartitionStyle, style); }
  std::span<std::byte> add(int64_t off, int64_t len, uint32_t number) {
    b.resize(b.size() + pe::kSize);
    auto e = std::span<std::byte>(b).last(pe::kSize);
    win::Put<uint32_t>(e, pe::PartitionStyle, win::Get<uint32_t>(b, dl::PartitionStyle));
    win::Put<int64_t>(e, pe::StartingOffset, off);
    win::Put<int64_t>(e, pe::PartitionLength, len);
    win::Put<uint32_t>(e, pe::PartitionNumber, number);
    win::Put<uint32_t>(b, dl::PartitionCount, win::Get<uint32_t>(b, dl::PartitionCount) + 1);
    return e;
  }
  void mbr(int64_t off, int64_t len, uint32_t number, uint8_t type, bool boot = false) {
    auto e = add(off, len, number);
    e[pe::MbrPartitionType] = std::byte{type};
    e[pe::MbrBootIndicator] = std::byte{boot};
  }
  // A GPT entry of the given type; the type's first byte 0 and the rest 0 make an empty entry.
  void gpt(int64_t off, int64_t len, uint32_t number, const std::array<uint8_t, 16>& type, std::u16string name = u"") {
    auto e = add(off, len, number);
    std::memcpy(e.data() + pe::GptPartitionType, type.data(), 16);
    e[pe::GptPartitionId] = std::byte{static_cast<uint8_t>(number)};
    for (size_t i = 0; i < name.size(); ++i) win::Put<char16_t>(e, pe::GptName + 2 * i, name[i]);
  }
};

constexpr int64_t MiB = 1 << 20;
// c12a7328-f81f-11d2-ba4b-00a0c93ec93b in Windows memory order.
constexpr std::array<uint8_t, 16> kESP = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                          0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
// af9b60a0-1431-4f62-bc68-3311714a69ad
constexpr std::array<uint8_t, 16> kLDMData = {0xa0, 0x60, 0x9b, 0xaf, 0x31, 0x14, 0x62, 0x4f,
                                              0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad};
constexpr std::array<uint8_t, 16> kEmpty = {};

TEST(ParseLayout, MBRListsPrimaryAndLogicalPartitionsOnly) {
  layoutBuilder l(win::PARTITION_STYLE_MBR);
  win::Put<uint32_t>(l.b, dl::Signature, 0xdeadbeef);
  l.mbr(1 * MiB, 100 * MiB, 1, 0x07, true);
  l.mbr(300 * MiB, 200 * MiB, 0, 0x0F);  // extended container
  l.mbr(0, 0, 0, 0);                     // empty slot
  l.mbr(101 * MiB, 50 * MiB, 2, 0x0C);
  l.mbr(302 * MiB, 40 * MiB, 3, 0x07);   // logical
  l.mbr(350 * MiB, 60 * MiB, 0, 0x05);   // link to the next boot record
  l.mbr(351 * MiB, 10 * MiB, 4, 0x85);   // a container type again
  l.mbr(400 * MiB, 20 * MiB, 5, 0x06);   // logical
  diskInfo d;
  d.Size = 1000 * MiB;
  ASSERT_TRUE(parseLayout(d, l.b));
  EXPECT_EQ(d.Style, 0u);
  EXPECT_EQ(d.MBRSignature, 0xdeadbeefu);
  EXPECT_EQ(d.LayoutRaw, l.b);
  std::vector<uint32_t> numbers;
  for (const auto& p : d.Partitions) numbers.push_back(p.Number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_TRUE(d.Partitions[0].MBRBoot);
  EXPECT_EQ(d.Partitions[1].MBRType, 0x0C);
  EXPECT_EQ(description(d.Partitions[1]), "MBR partition type 0x0C");
}

TEST(ParseLayout, GPTSkipsEmptyAndZeroLengthEntries) {
  layoutBuilder l(win::PARTITION_STYLE_GPT);
  for (int i = 0; i < 16; ++i) l.b[dl::DiskId + i] = std::byte{static_cast<uint8_t>(i)};
  win::Put<int64_t>(l.b, dl::StartingUsableOffset, 17408);
  win::Put<uint32_t>(l.b, dl::MaxPartitionCount, 128);
  l.gpt(1 * MiB, 100 * MiB, 1, kESP, u"EFI system partition");
  l.gpt(200 * MiB, 10 * MiB, 2, kEmpty);
  l.gpt(300 * MiB, 0, 3, kESP);
  l.gpt(101 * MiB, 10 * MiB, 4, kLDMData);
  diskInfo d;
  d.Size = 1000 * MiB;
  ASSERT_TRUE(parseLayout(d, l.b));
  EXPECT_EQ(d.GPTDiskID, "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(d.GPTUsableStart, 17408);
  EXPECT_EQ(d.GPTMaxPartitions, 128u);
  ASSERT_EQ(d.Partitions.size(), 2u);
  EXPECT_EQ(d.Partitions[0].TypeGUID, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  EXPECT_EQ(d.Partitions[0].Name, "EFI system partition");
  EXPECT_EQ(d.Partitions[0].IDGUID, "00000001-0000-0000-0000-000000000000");
  EXPECT_EQ(description(d.Partitions[0]), "EFI system partition");
  EXPECT_EQ(d.Partitions[1].Number, 4u);
  auto st = checkSupported(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dynamic disks are not supported");
}

TEST(ParseLayout, Errors) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::string want;
  } cases[] = {
      {"short", [] { return Bytes(47); }, "short partition layout reply"},
      {"truncated",
       [] {
         layoutBuilder l(win::PARTITION_STYLE_MBR);
         for (int i = 0; i < 3; ++i) l.mbr((1 + i * 10) * MiB, MiB, i + 1, 7);
         win::Put<uint32_t>(l.b, dl::PartitionCount, 4);
         return l.b;
       },
       "truncated partition layout reply"},
      {"overlap",
       [] {
         layoutBuilder l(win::PARTITION_STYLE_MBR);
         l.mbr(10 * MiB, 10 * MiB, 2, 7);
         l.mbr(1 * MiB, 9 * MiB + 1, 1, 7);
         return l.b;
       },
       "partitions 1 and 2 overlap"},
      {"beyond the end",
       [] {
         layoutBuilder l(win::PARTITION_STYLE_MBR);
         l.mbr(1 * MiB, 1000 * MiB, 1, 7);
         return l.b;
       },
       "a partition extends beyond the end of the disk"},
      {"past 2^63",
       [] {
         layoutBuilder l(win::PARTITION_STYLE_MBR);
         l.mbr(1 * MiB, std::numeric_limits<int64_t>::max(), 1, 7);
         return l.b;
       },
       "a partition extends beyond the end of the disk"},
      {"before the disk",
       [] {
         layoutBuilder l(win::PARTITION_STYLE_GPT);
         l.gpt(-1 * MiB, 10 * MiB, 1, kESP);
         return l.b;
       },
       "a partition starts before the disk"},
  };
  for (const auto& c : cases) {
    diskInfo d;
    d.Size = 1000 * MiB;
    auto st = parseLayout(d, c.make());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  // Back-to-back partitions pass.
  layoutBuilder l(win::PARTITION_STYLE_MBR);
  l.mbr(1 * MiB, 9 * MiB, 1, 7);
  l.mbr(10 * MiB, 10 * MiB, 2, 7);
  diskInfo d;
  d.Size = 1000 * MiB;
  EXPECT_TRUE(parseLayout(d, l.b));
}

TEST(CheckSupported, Refusals) {
  auto part = [](std::string type, uint8_t mbr) {
    partitionInfo p;
    p.TypeGUID = std::move(type);
    p.MBRType = mbr;
    p.Length = 1;
    return p;
  };
  struct Case {
    uint32_t style;
    std::vector<partitionInfo> parts;
    std::string want;  // "" passes
  } cases[] = {
      {2, {part("", 7)}, "the system disk has no partition table"},
      {1, {}, "no partitions found on the system disk"},
      {0, {part("", 0x07), part("", 0x42)}, "dynamic disks are not supported"},
      {1, {part("5808c8aa-7e8f-42e0-85d2-e1e90434cfb3", 0)}, "dynamic disks are not supported"},
      {1, {part("e75caf8f-f680-4cee-afa3-b001e56efc2d", 0)}, "Storage Spaces disks are not supported"},
      {1, {part("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", 0)}, ""},
  };
  for (const auto& c : cases) {
    diskInfo d;
    d.Style = c.style;
    d.Partitions = c.parts;
    auto st = checkSupported(d);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(Names, DisplayNameAndSummary) {
  partitionInfo c;
  c.TypeGUID = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
  c.Volume = volumeInfo{"\\\\?\\Volume{c}\\", "NTFS", "", {"C:\\", "D:\\Mount\\"}};
  EXPECT_EQ(displayName(c), "C:");
  c.Volume->Paths = {"D:\\Mount\\"};
  EXPECT_EQ(displayName(c), "Basic data partition");
  partitionInfo odd;
  odd.TypeGUID = "0fc63daf-8483-4772-8e79-3d69d8477de4";
  EXPECT_EQ(displayName(odd), "GPT partition 0fc63daf-8483-4772-8e79-3d69d8477de4");

  diskInfo d;
  d.Size = 1000204886016;
  d.Style = 1;
  d.Partitions = {c};
  EXPECT_EQ(summary(d), "Disk 0 \u00b7 unknown model \u00b7 931.5 GB \u00b7 GPT \u00b7 Basic data partition");
}

// Canned storage calls for loadDisk: the replies by control code and property.
storageCalls cannedDisk(Bytes geometry, Bytes alignment, Bytes layout) {
  storageCalls c;
  c.OpenDevice = [](std::string_view, uint32_t) -> base::Result<win::FileHandle> { return win::FileHandle(nullptr, 1); };
  c.IOCTL = [=](const win::FileHandle&, uint32_t code, std::span<const std::byte> in,
                size_t) -> base::Result<std::vector<std::byte>> {
    switch (code) {
      case win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: return geometry;
      case win::IOCTL_DISK_GET_LENGTH_INFO: return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
      case win::IOCTL_STORAGE_QUERY_PROPERTY:
        if (win::Get<uint32_t>(in, 0) == win::StorageAccessAlignmentProperty) return alignment;
        return base::Fail(win::Errno(win::ERROR_NOT_SUPPORTED));
      case win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX: return layout;
    }
    return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
  };
  c.CString = windisk::CString;
  c.ListVolumes = [] { return std::vector<std::string>{}; };
  return c;
}

TEST(LoadDisk, SectorSizesAndFailedQueries) {
  Bytes geo(32);
  win::Put<uint32_t>(geo, win::geometry_ex::BytesPerSector, 0);
  win::Put<int64_t>(geo, win::geometry_ex::DiskSize, 64 * MiB);
  Bytes al(28);
  win::Put<uint32_t>(al, win::alignment_descriptor::BytesPerPhysicalSector, 256);
  layoutBuilder l(win::PARTITION_STYLE_GPT);
  {
    auto d = loadDisk(cannedDisk(geo, al, l.b), 3);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->Path, "\\\\.\\PhysicalDrive3");
    EXPECT_EQ(d->LogicalSectorSize, 512u);
    EXPECT_EQ(d->PhysicalSectorSize, 512u);  // smaller than logical: ignored
    EXPECT_EQ(d->Model, "");
    EXPECT_EQ(d->Size, 64 * MiB);
  }
  {
    auto d = loadDisk(cannedDisk(Bytes(31), al, l.b), 0);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Text().starts_with("reading disk geometry: ")) << d.error();
  }
}

TEST(SystemDisk, Errors) {
  struct Case {
    base::Result<std::vector<windisk::Extent>> extents;
    std::string want;
  } cases[] = {
      {base::Fail(win::Errno(win::ERROR_ACCESS_DENIED)), "locating the Windows volume on disk: Access is denied."},
      {std::vector<windisk::Extent>{{0, 0, 1}, {1, 0, 1}}, "the Windows volume spans 2 disks; this is not supported"},
      {std::vector<windisk::Extent>{}, "the Windows volume spans 0 disks; this is not supported"},
  };
  for (const auto& c : cases) {
    storageCalls calls;
    calls.WindowsDirectory = [] { return base::Result<std::string>("C:\\Windows"); };
    calls.VolumeGUIDPath = [](std::string_view) { return base::Result<std::string>("\\\\?\\Volume{c}\\"); };
    calls.VolumeDiskExtents = [&](std::string_view) { return c.extents; };
    auto d = systemDisk(calls);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.want);
  }
  // The layout error of loadDisk.
  Bytes geo(32);
  auto calls = cannedDisk(geo, Bytes(), Bytes());
  auto inner = calls.IOCTL;
  calls.IOCTL = [inner](const win::FileHandle& h, uint32_t code, std::span<const std::byte> in,
                        size_t first) -> base::Result<std::vector<std::byte>> {
    if (code == win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX) return base::Fail(win::Errno(win::ERROR_NOT_READY));
    return inner(h, code, in, first);
  };
  auto d = loadDisk(calls, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "reading partition layout: The device is not ready.");
  EXPECT_EQ(base::WindowsCode(d.error()), win::ERROR_NOT_READY);
}

// A stand-in host with one fixture disk as disk 0.
base::Json hostWith(const std::string& image, base::Json mounts) {
  base::Json disk = {{"image", image},       {"bus", "NVMe"},     {"model", "QM Virtual NVMe"},
                     {"serial", "QM-0001"}, {"physicalSectorSize", 4096}, {"mounts", std::move(mounts)}};
  return {{"disks", base::Json::array({disk})}};
}

TEST(Fixture, SystemDiskOfTheGPTDisk) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  testhost::TempHost h(hostWith(img, {{"1", base::Json::array()}, {"3", {"C:\\"}}, {"4", base::Json::array()}}));
  auto sys = systemDisk(storageOf(h.host()));
  ASSERT_TRUE(sys) << sys.error();
  auto& [vol, d] = *sys;
  EXPECT_EQ(vol, "\\\\?\\Volume{1b2c3d4e-0003-4000-8000-00000000000c}\\");
  EXPECT_EQ(summary(d), "Disk 0 \u00b7 QM Virtual NVMe \u00b7 384.0 MB \u00b7 GPT \u00b7 EFI system partition, Microsoft "
                        "reserved partition, C:, Windows recovery partition");
  EXPECT_EQ(d.Serial, "QM-0001");
  EXPECT_EQ(d.Bus, "NVMe");
  EXPECT_EQ(d.LogicalSectorSize, 512u);
  EXPECT_EQ(d.PhysicalSectorSize, 4096u);
  EXPECT_EQ(d.GPTDiskID, "6d1c0e4a-8b3f-4c1e-9a57-2f0d5e7c9b11");
  ASSERT_EQ(d.Partitions.size(), 4u);
  EXPECT_EQ(d.Partitions[0].Offset, MiB);
  EXPECT_EQ(d.Partitions[0].Name, "EFI system partition");
  ASSERT_TRUE(d.Partitions[0].Volume);
  EXPECT_EQ(d.Partitions[0].Volume->FileSystem, "FAT32");
  EXPECT_EQ(d.Partitions[0].Volume->Label, "SYSTEM");
  EXPECT_FALSE(d.Partitions[1].Volume);  // the reserved partition has no file system
  ASSERT_TRUE(d.Partitions[2].Volume);
  EXPECT_EQ(d.Partitions[2].Volume->FileSystem, "NTFS");
  EXPECT_EQ(d.Partitions[2].Volume->Label, "Windows");
  EXPECT_EQ(d.Partitions[2].Volume->Paths, std::vector<std::string>{"C:\\"});
  EXPECT_EQ(d.Partitions[3].Attributes, 1u);
  EXPECT_TRUE(checkSupported(d));
}

TEST(Fixture, MBRDiskListsPrimaryAndLogicalPartitions) {
  std::string img = fixtures::Disk("mbr");
  ASSERT_FALSE(img.empty());
  testhost::TempHost h(hostWith(img, {{"1", {"C:\\"}}, {"4", {"E:\\"}}}));
  auto d = loadDisk(storageOf(h.host()), 0);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->Style, 0u);
  EXPECT_EQ(d->MBRSignature, 0x51a7c0deu);
  std::vector<std::string> names;
  for (const auto& p : d->Partitions) names.push_back(displayName(p) + "@" + std::to_string(p.Offset / MiB));
  EXPECT_EQ(names, (std::vector<std::string>{"C:@1", "MBR partition type 0x06@97", "MBR partition type 0x07@130",
                                             "E:@227"}));
  ASSERT_TRUE(d->Partitions[1].Volume);
  EXPECT_EQ(d->Partitions[1].Volume->FileSystem, "FAT");
  EXPECT_EQ(d->Partitions[1].Volume->Label, "DATA16");
  ASSERT_TRUE(d->Partitions[2].Volume);
  EXPECT_EQ(d->Partitions[2].Volume->Label, "Logical");
  EXPECT_EQ(d->Partitions[3].Volume->FileSystem, "FAT32");
  EXPECT_TRUE(d->Partitions[0].MBRBoot);
  // The raw layout keeps the container entries and empty slots: 4 primary slots and 4 per
  // extended boot record.
  EXPECT_EQ(win::Get<uint32_t>(d->LayoutRaw, dl::PartitionCount), 12u);
}

TEST(Fixture, LDMDiskIsRefused) {
  std::string img = fixtures::Disk("ldm");
  ASSERT_FALSE(img.empty());
  testhost::TempHost h(hostWith(img, {{"1", {"C:\\"}}}));
  auto sys = systemDisk(storageOf(h.host()));
  ASSERT_TRUE(sys) << sys.error();
  auto st = checkSupported(sys->second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "dynamic disks are not supported");
}

TEST(Fixture, ReplyBuffersGrowLikeWindows) {
  std::string img = fixtures::Disk("mbr");
  ASSERT_FALSE(img.empty());
  testhost::TempHost h(hostWith(img, {}));
  auto dev = windisk::OpenDevice("\\\\.\\PhysicalDrive0", win::GENERIC_READ, h.host().files());
  ASSERT_TRUE(dev) << dev.error();
  // 12 entries need 48 + 12 × 144 = 1776 bytes.
  std::vector<std::byte> small(1000);
  auto n = h.host().files().DeviceIoControl(dev->get(), win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, small);
  ASSERT_FALSE(n);
  EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_INSUFFICIENT_BUFFER);
  auto r = windisk::IOCTL(*dev, win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 256);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 1776u);
  EXPECT_FALSE(windisk::OpenDevice("\\\\.\\PhysicalDrive1", win::GENERIC_READ, h.host().files()));
}

}  // namespace
}  // namespace sysdisk

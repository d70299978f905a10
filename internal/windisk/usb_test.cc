#include "internal/windisk/usb.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace windisk {
namespace {

using Bytes = std::vector<std::byte>;
// 1,048,576 bytes, so a 16 MiB stick has a Size of 16,777,216.
constexpr int64_t MiB = 1 << 20;

struct DiskDef {
  int number;
  std::string bus;  // "" leaves it out: unknown bus
  int64_t mib;
  base::Json extra = base::Json::object();
  uint32_t sector = 512;
  bool raw = false;
};

// A stand-in host and the folder of its disk images, removed with it.
struct USBHost {
  std::string dir;
  std::unique_ptr<testhost::TempHost> h;
  // The host goes first, because its disk images lie in the folder deleted next. The unique_ptr
  // rules out copying and this destructor suppresses the implicit move, so HostWith has to return
  // a freshly built value that is constructed in place.
  ~USBHost() {
    h.reset();
    testhost::RemoveAll(dir);
  }
  testhost::TempHost* operator->() { return h.get(); }
};

// A host with the disks given.
USBHost HostWith(const std::vector<DiskDef>& defs, base::Json extra = base::Json::object()) {
  std::string dir = testhost::MakeTempDir("qm-usb-");
  base::Json disks = base::Json::array();
  for (const DiskDef& d : defs) {
    std::string img = fixtures::Stick(dir + "/disk" + std::to_string(d.number) + ".img", d.mib, d.sector, d.raw);
    base::Json j = {{"image", img}, {"number", d.number}, {"vendor", "Acme"}, {"model", "Stick " + std::to_string(d.number)},
                    {"serial", "SN" + std::to_string(d.number)}, {"sectorSize", d.sector}, {"removable", true}};
    // An empty bus leaves the key out altogether instead of writing an empty text.
    if (!d.bus.empty()) j["bus"] = d.bus;
    // Copied last, so a key in `extra` replaces a default of the same name.
    for (auto it = d.extra.begin(); it != d.extra.end(); ++it) j[it.key()] = *it;
    disks.push_back(j);
  }
  // `extra` is the function's own copy; a "disks" key given by the caller would be overwritten.
  extra["disks"] = disks;
  return USBHost{dir, std::make_unique<testhost::TempHost>(extra)};
}

std::vector<int> Numbers(const std::vector<usbstick::Disk>& l) {
  std::vector<int> out;
  for (const auto& d : l) out.push_back(d.Number);
  return out;
}

TEST(USBDisks, ListsEveryUSBDiskFrom0To63WithItsVerdict) {
  auto h = HostWith({
      {0, "SATA", 16},
      {2, "USB", 16, {{"mounts", {{"1", {"E:\\"}}}}}},
      {3, "", 16},                            // bus unknown (0): never listed
      {5, "USB", 16, base::Json::object(), 4096},
      {7, "USB", 0},                          // a card reader without a medium
      {63, "USB", 16},
      {64, "USB", 16},                        // beyond the numbers tried
      {70, "USB", 16},
  });
  // Handles open before the listing; the same count afterwards shows that the drives, volumes and
  // searches opened on the way were closed again.
  size_t before = h->host().handles().Count();
  auto list = USBDisks(0, {}, h->host());
  // Disk 0 falls out by its bus, disk 3 by its blank one, and 64 and 70 because the loop ends at
  // 63.
  EXPECT_EQ(Numbers(list), (std::vector<int>{2, 5, 7, 63}));
  EXPECT_EQ(h->host().handles().Count(), before);
  ASSERT_EQ(list.size(), 4u);
  const usbstick::Disk& e = list[0];
  EXPECT_EQ(e.Model, "Acme Stick 2");
  EXPECT_EQ(e.Serial, "SN2");
  EXPECT_EQ(e.Bus, "USB");
  EXPECT_TRUE(e.Removable);
  EXPECT_EQ(e.Size, 16 * MiB);
  EXPECT_EQ(e.Sector, 512);
  EXPECT_EQ(e.Refused, "");
  EXPECT_FALSE(e.System);
  ASSERT_EQ(e.Volumes.size(), 1u);
  EXPECT_EQ(e.Volumes[0], (usbstick::Volume{"", "exFAT", {"E:\\"}}));
  EXPECT_EQ(list[1].Sector, 4096);
  EXPECT_EQ(list[1].Refused, "");
  // The stick of 0 MiB is still listed, with a refusal, so an empty reader shows up instead of
  // vanishing.
  EXPECT_EQ(list[2].Size, 0);
  EXPECT_EQ(list[2].Refused, "no medium in the drive");
  // The identity is taken last, from the finished record.
  for (const auto& d : list) {
    usbstick::Disk copy = d;
    // USBDisks took the fingerprint while ID was still empty, so the copy is brought back to that
    // state before comparing.
    copy.ID.clear();
    EXPECT_EQ(d.ID, usbstick::Fingerprint(copy));
    EXPECT_EQ(d.ID.size(), 16u);
  }
  // Too small for the image: the stick check's message.
  auto small = USBDisks(17 * MiB, {}, h->host());
  ASSERT_EQ(small.size(), 4u);
  EXPECT_EQ(small[0].Refused, "too small: 17 MB is needed");
}

// Each case gives disk 1 one reason to be protected, while disk 4, mounted at G:, has none and
// must stay free. Protected is checked by itself first, then its effect on the System flag and the
// refusal text.
TEST(USBDisks, ProtectsTheDisksOfWindowsTheProgramTheDataFolderAndPagingFiles) {
  struct Case {
    const char* name;
    base::Json mounts;
    base::Json hostExtra;
    std::vector<std::string> extra;
    std::string plant;  // a file planted in the host folder
  };
  std::vector<Case> cases = {
      {"windows folder", {{"1", {"C:\\"}}}, base::Json::object(), {}, ""},
      {"running program", {{"1", {"E:\\"}}}, {{"executablePath", "E:\\Quillmoor\\quillmoor.exe"}}, {}, ""},
      {"data folder", {{"1", {"F:\\"}}}, base::Json::object(), {"F:\\ProgramData\\ferrowick"}, ""},
      {"paging file root", {{"1", {"D:\\"}}}, base::Json::object(), {}, "drives/d/pagefile.sys"},
      {"hibernation file root", {{"1", {"D:\\"}}}, base::Json::object(), {}, "drives/d/hiberfil.sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = HostWith({{1, "USB", 16, {{"mounts", c.mounts}}}, {4, "USB", 16, {{"mounts", {{"1", {"G:\\"}}}}}}},
                      c.hostExtra);
    // Written once the host exists and before Protected looks; "drives/d/pagefile.sys" in the host
    // folder appears as a file in the root of D:.
    if (!c.plant.empty()) h->Write(c.plant, "x");
    EXPECT_EQ(Protected(c.extra, h->host()), (std::set<int>{1}));
    auto list = USBDisks(0, c.extra, h->host());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].System);
    EXPECT_EQ(list[0].Refused, "Windows runs from this disk");
    EXPECT_FALSE(list[1].System);
    EXPECT_EQ(list[1].Refused, "");
  }
}

TEST(USBDisks, AVolumeSpanningTwoDisksRefusesTheStickUnlessTheCheckRefusedFirst) {
  // A second extent for the volume on disk 2, placed on disk 1 from 16 MiB to 20 MiB, which fits
  // in that disk's 32 MiB. The volume therefore touches both disks.
  base::Json span = {{"disk", 1}, {"offset", 16 * MiB}, {"length", 4 * MiB}};
  base::Json spans = {{"1", span}};
  auto h = HostWith({{1, "SATA", 32}, {2, "USB", 16, {{"spans", spans}}}});
  auto on1 = VolumesTouching(1, h->host());
  auto on2 = VolumesTouching(2, h->host());
  ASSERT_EQ(on2.Volumes.size(), 1u);
  EXPECT_TRUE(on2.SpansOtherDisks);
  EXPECT_TRUE(on1.SpansOtherDisks);
  ASSERT_EQ(on1.Volumes.size(), 2u);  // its own volume and the spanned one, in enumeration order
  EXPECT_EQ(on1.Volumes[1].GUIDPath, on2.Volumes[0].GUIDPath);
  EXPECT_TRUE(on2.Volumes[0].GUIDPath.starts_with("\\\\?\\Volume{") && on2.Volumes[0].GUIDPath.ends_with("}\\"));

  auto list = USBDisks(0, {}, h->host());
  // Disk 1 carries the spanned volume as well but is SATA, so only disk 2 is listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Refused, "a volume on it spans other disks");
  // 64 MiB is more than the 16 MiB stick holds, so two reasons apply at once and the stick check's
  // one must be reported.
  list = USBDisks(64 * MiB, {}, h->host());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Refused, "too small: 64 MB is needed");
}

TEST(Probe, ListsAVolumeWithoutMountPathsAndAnUnformattedPartition) {
  auto h = HostWith({{3, "USB", 32, base::Json::object(), 512, true}});
  auto p = Probe(3, h->host());
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->SpansOtherDisks);
  EXPECT_EQ(p->Disk.Number, 3);
  // The raw stick yields two volumes, neither with a mount path. The second has no readable file
  // system, yet it is kept with blank texts, because only unreadable extents remove a volume.
  ASSERT_EQ(p->Disk.Volumes.size(), 2u);
  EXPECT_EQ(p->Disk.Volumes[0], (usbstick::Volume{"", "exFAT", {}}));
  EXPECT_EQ(p->Disk.Volumes[1], (usbstick::Volume{"", "", {}}));
  auto missing = Probe(4, h->host());
  ASSERT_FALSE(missing);
  // The first 31 characters cover OpenDevice's prefix with the path and the first three letters of
  // the cause, leaving the rest of the system's wording open.
  EXPECT_EQ(missing.error().Text().substr(0, 31), "opening \\\\.\\PhysicalDrive4: ope");
}

// The drive's replies, made by the test for the codes it names; others go to the stand-in.
class CannedFiles : public win::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  // Keyed by control code; an entry holds either the reply bytes or the error to return.
  std::map<uint32_t, base::Result<Bytes>> replies;
  base::Result<size_t> DeviceIoControl(win::Handle h, uint32_t code, std::span<const std::byte> in,
                                       std::span<std::byte> out, size_t* partial) override {
    auto it = replies.find(code);
    if (it == replies.end()) return ForwardingFiles::DeviceIoControl(h, code, in, out, partial);
    if (!it->second) return base::Fail(it->second.error());
    // Answers as a driver would when the buffer is too small, which makes IOCTL retry with a
    // larger one instead of copying past the end.
    if (out.size() < it->second->size()) return base::Fail(win::Errno(win::ERROR_INSUFFICIENT_BUFFER));
    std::memcpy(out.data(), it->second->data(), it->second->size());
    return it->second->size();
  }
};

// Builds a 40-byte header followed by the texts, so the first text starts at offset 40. With
// "Acme\0Blade\0" the vendor is at 40 and the product at 45 (four letters and a zero byte later).
// Byte 10, the removable flag, is set every time.
Bytes Descriptor(uint32_t vendor_off, uint32_t product_off, uint32_t serial_off, uint32_t bus, std::string texts) {
  Bytes b(40);
  win::Put<uint32_t>(b, 12, vendor_off);
  win::Put<uint32_t>(b, 16, product_off);
  win::Put<uint32_t>(b, 24, serial_off);
  win::Put<uint32_t>(b, 28, bus);
  b[10] = std::byte{1};
  for (char c : texts) b.push_back(static_cast<std::byte>(c));
  return b;
}

TEST(Probe, ReadsTheDescriptorAndNeverPastAShortReply) {
  auto h = HostWith({{0, "USB", 16}});
  struct Case {
    const char* name;
    base::Result<Bytes> desc, geo, len;
    std::string model, serial, bus;
    int64_t size;
    int sector;
  };
  // 32 bytes with the sector size at 20 and the disk size at 24. The 99 MiB here differs from the
  // 98 MiB length reply, so the expected size tells which query supplied it.
  Bytes geo(32);
  win::Put<uint32_t>(geo, 20, 4096);
  win::Put<int64_t>(geo, 24, 99 * MiB);
  Bytes len(8);
  win::Put<int64_t>(len, 0, 98 * MiB);
  auto fail = base::Fail(win::Errno(win::ERROR_NOT_READY));
  // Texts are built with an explicit length because they contain zero bytes that would otherwise
  // end them. In the first, "Cruzer" and four blanks fill offsets 40 to 49, the zero is at 50 and
  // the serial starts at 51. Bus 20 is the first number past the 20-entry table. The short replies
  // are each one byte under the accepted size and filled with ones, so any field read from them
  // would show as nonzero.
  std::vector<Case> cases = {
      {"vendor offset 0, product with blanks", Descriptor(0, 40, 51, 7, std::string("Cruzer    \0SN-9\0", 16)), geo, len,
       "Cruzer", "SN-9", "USB", 98 * MiB, 4096},
      {"serial offset 0", Descriptor(40, 45, 0, 7, std::string("Acme\0Blade\0", 11)), geo, len, "Acme Blade", "", "USB",
       98 * MiB, 4096},
      {"bus 0", Descriptor(40, 45, 0, 0, std::string("Acme\0Blade\0", 11)), geo, len, "Acme Blade", "", "", 98 * MiB, 4096},
      {"bus 20", Descriptor(40, 45, 0, 20, std::string("Acme\0Blade\0", 11)), geo, len, "Acme Blade", "", "", 98 * MiB,
       4096},
      {"short replies", Bytes(31, std::byte{1}), Bytes(31, std::byte{1}), Bytes(7, std::byte{1}), "", "", "", 0, 0},
      {"length fails: the geometry's size", Descriptor(40, 45, 0, 7, std::string("Acme\0Blade\0", 11)), geo, fail,
       "Acme Blade", "", "USB", 99 * MiB, 4096},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedFiles files(h->host().files());
    files.replies.emplace(win::IOCTL_STORAGE_QUERY_PROPERTY, c.desc);
    files.replies.emplace(win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, c.geo);
    files.replies.emplace(win::IOCTL_DISK_GET_LENGTH_INFO, c.len);
    auto p = Probe(0, files, h->host().volumes());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Disk.Model, c.model);
    EXPECT_EQ(p->Disk.Serial, c.serial);
    EXPECT_EQ(p->Disk.Bus, c.bus);
    EXPECT_EQ(p->Disk.Size, c.size);
    EXPECT_EQ(p->Disk.Sector, c.sector);
    // The descriptors built here all set the flag, and those cases have bus "USB" or model "Acme
    // Blade"; only the short reply has neither and leaves it false.
    EXPECT_EQ(p->Disk.Removable, c.bus == "USB" || c.model == "Acme Blade");
  }
}

}  // namespace
}  // namespace windisk

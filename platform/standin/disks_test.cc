/*
 * Checks the disk, volume and file devices from the caller's side: a temporary host is built over
 * a disk image, device names are opened through win::Files, and the reply bytes are compared at
 * fixed offsets with what the image holds. Tests on the fixture class use one GPT image and share
 * its host and handle list; TearDown closes the handles while the host is still there. The other
 * tests bring their own images and hosts. The one that writes works on a copy, so the fixture
 * image stays as it was.
 */
#include "platform/standin/disks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace standin {
namespace {

using Bytes = std::vector<std::byte>;
constexpr int64_t MiB = 1 << 20;

// Partition 4 is mounted in a folder below partition 3's drive, so a path can match two mounts and
// the lookup has to choose. Vendor, model and serial are distinct texts, so the drive test notices
// when two fields are swapped.
base::Json hostWith(const std::string& image) {
  base::Json disk = {{"image", image}, {"bus", "USB"}, {"vendor", "Acme"}, {"model", "Stick"}, {"serial", "S-1"},
                     {"removable", true}, {"mounts", {{"3", {"C:\\"}}, {"4", {"C:\\Recovery\\"}}}}};
  return {{"disks", base::Json::array({disk})}};
}

class StandinDisks : public ::testing::Test {
 protected:
  // An empty image path stops the set-up here, and gtest then skips the test body. TearDown still
  // runs, but with no handles in the list it never touches the null host_.
  void SetUp() override {
    img_ = fixtures::Disk("gpt");
    ASSERT_FALSE(img_.empty());
    host_ = std::make_unique<testhost::TempHost>(hostWith(img_));
  }
  win::Files& files() { return host_->host().files(); }
  // Share mode 3 lets other handles read and write meanwhile. A failed open is recorded but does
  // not stop the test: the caller goes on with kInvalidHandle, which also lands in the list.
  win::Handle open(std::string_view path, uint32_t access = win::GENERIC_READ) {
    auto h = files().CreateFile(path, access, 3, win::OPEN_EXISTING, 0);
    EXPECT_TRUE(h) << h.error();
    handles_.push_back(h.value_or(win::kInvalidHandle));
    return h.value_or(win::kInvalidHandle);
  }
  // `partial` receives the byte count of a reply that was cut short. The result cannot carry it,
  // since it then holds only the error.
  base::Result<size_t> ioctl(win::Handle h, uint32_t code, Bytes in, Bytes& out, size_t* partial = nullptr) {
    return files().DeviceIoControl(h, code, in, out, partial);
  }
  void TearDown() override {
    for (auto h : handles_) base::Ignore(files().CloseHandle(h));
  }
  // The mount in hostWith is what makes the unchecked dereference valid. The reference points into
  // the host's own volume list, which lets the tests compare addresses.
  const Backing& c() { return *host_->host().disks().FindVolume("C:"); }

  std::string img_;
  std::unique_ptr<testhost::TempHost> host_;
  std::vector<win::Handle> handles_;
};

// The 8-byte start position that both the bitmap and the retrieval pointer controls take as input.
// The second reads it as a cluster number within the file, not on the volume.
Bytes lcn(int64_t v) {
  Bytes b(8);
  win::Put<int64_t>(b, 0, v);
  return b;
}

TEST_F(StandinDisks, DriveRepliesAsWindowsLaysThemOut) {
  win::Handle d = open("\\\\.\\PHYSICALDRIVE0");
  // The geometry takes 24 bytes and the disk size 8 more, so 31 bytes is one short of the smallest
  // reply.
  Bytes geo(31);
  auto n = ioctl(d, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, geo);
  ASSERT_FALSE(n);
  EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_INSUFFICIENT_BUFFER);
  geo.resize(256);
  n = ioctl(d, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, geo);
  ASSERT_TRUE(n);
  EXPECT_EQ(win::Get<uint32_t>(geo, 20), 512u);
  EXPECT_EQ(win::Get<int64_t>(geo, 24), 384 * MiB);
  EXPECT_EQ(win::Get<uint32_t>(geo, 8), win::RemovableMedia);

  Bytes q(12);  // StorageDeviceProperty, standard query
  Bytes desc(16);
  n = ioctl(d, win::IOCTL_STORAGE_QUERY_PROPERTY, q, desc);
  ASSERT_TRUE(n);  // truncated to the caller's buffer; Size tells the whole
  EXPECT_EQ(*n, 16u);
  uint32_t full = win::Get<uint32_t>(desc, 4);
  desc.assign(full, std::byte{0});
  ASSERT_TRUE(ioctl(d, win::IOCTL_STORAGE_QUERY_PROPERTY, q, desc));
  // The descriptor's fields at 12, 16 and 24 hold no text but offsets from its start to
  // zero-terminated strings, hence the second query with the full size.
  auto text = [&](size_t field) { return std::string(reinterpret_cast<const char*>(desc.data() + win::Get<uint32_t>(desc, field))); };
  EXPECT_EQ(text(12), "Acme");
  EXPECT_EQ(text(16), "Stick");
  EXPECT_EQ(text(24), "S-1");
  EXPECT_EQ(win::Get<uint32_t>(desc, 28), win::BusTypeUsb);
  EXPECT_EQ(desc[10], std::byte{1});

  // A 48-byte header and 144 bytes for each partition: 48 + 16 * 144 = 2352 has room for 16. An
  // entry's starting offset is 8 bytes into it, so the third partition's is at 48 + 288 + 8 = 344.
  Bytes layout(2352);
  ASSERT_TRUE(ioctl(d, win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, layout));
  EXPECT_EQ(win::Get<uint32_t>(layout, 0), 1u);
  EXPECT_EQ(win::Get<uint32_t>(layout, 4), 4u);
  EXPECT_EQ(win::Get<uint32_t>(layout, 40), 128u);
  EXPECT_EQ(win::Get<int64_t>(layout, 48 + 8), MiB);
  EXPECT_EQ(win::Get<int64_t>(layout, 48 + 144 * 2 + 8), c().offset);
  // Room for three of the four partitions. Unlike the storage descriptor above, the layout is
  // refused rather than cut.
  Bytes small(48 + 144 * 3);
  n = ioctl(d, win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, small);
  ASSERT_FALSE(n);
  EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_INSUFFICIENT_BUFFER);

  Bytes sector(512);
  // The GPT header is in the disk's second sector, at byte 512, and begins with this signature.
  auto r = files().ReadAt(d, sector, 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::memcmp(sector.data(), "EFI PART", 8), 0);
  EXPECT_FALSE(files().ReadAt(d, std::span<std::byte>(sector).first(100), 0));  // not whole sectors
  EXPECT_FALSE(files().WriteAt(d, sector, 0));                                    // opened for reading
}

TEST_F(StandinDisks, VolumesBitmapPagesAndRetrievalPointers) {
  // The addresses are compared, not the contents: each spelling must lead to the same entry of the
  // volume list.
  EXPECT_EQ(&c(), host_->host().disks().FindVolume(c().guid_path.substr(0, c().guid_path.size() - 1)));
  EXPECT_EQ(&c(), host_->host().disks().FindVolume("\\\\.\\c:"));
  EXPECT_EQ(host_->host().disks().FindVolume("C:\\Recovery")->file_system, "NTFS");
  // Without the closing backslash the name means the volume device itself; with more text after
  // it, as for pagefile.sys below, it means a file inside.
  std::string dev = c().guid_path.substr(0, c().guid_path.size() - 1);
  // Access 0 is enough for the extents, the NTFS data and the bitmap.
  win::Handle v = open(dev, 0);
  Bytes ext(256);
  auto n = ioctl(v, win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, ext);
  ASSERT_TRUE(n);
  EXPECT_EQ(win::Get<int64_t>(ext, 16), c().offset);
  Bytes data(512);
  ASSERT_TRUE(ioctl(v, win::FSCTL_GET_NTFS_VOLUME_DATA, {}, data));
  int64_t total = win::Get<int64_t>(data, 16);
  EXPECT_EQ(win::Get<uint32_t>(data, 44), 4096u);
  EXPECT_EQ(total, c().length / 4096 - 1);  // mkntfs keeps the last sector for the backup boot sector

  // The bitmap reply is a 16-byte header, start cluster and clusters from there on, followed by
  // one bit for each cluster. Adding 7 rounds up: 10 clusters need (10 + 7) / 8 = 2 bytes.
  Bytes whole(16 + static_cast<size_t>((total + 7) / 8));
  ASSERT_TRUE(ioctl(v, win::FSCTL_GET_VOLUME_BITMAP, lcn(0), whole));
  EXPECT_EQ(win::Get<int64_t>(whole, 8), total);
  // 1024 bytes of bits cover 8192 clusters. The page starts at cluster 8192, so its bits must
  // equal the whole bitmap's from byte 8192 / 8 = 1024 on.
  Bytes page(16 + 1024);
  size_t partial = 0;
  n = ioctl(v, win::FSCTL_GET_VOLUME_BITMAP, lcn(8195), page, &partial);  // rounded down to 8192
  ASSERT_FALSE(n);
  EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_MORE_DATA);
  EXPECT_EQ(partial, page.size());
  EXPECT_EQ(win::Get<int64_t>(page, 0), 8192);
  EXPECT_EQ(win::Get<int64_t>(page, 8), total - 8192);
  EXPECT_EQ(std::memcmp(page.data() + 16, whole.data() + 16 + 1024, 1024), 0);

  win::Handle pf = open(c().guid_path + "pagefile.sys", win::FILE_READ_ATTRIBUTES);
  Bytes rp(32);  // room for one extent
  std::vector<std::pair<int64_t, int64_t>> runs;
  // Each reply gives the cluster after its extent, which is where the next request starts.
  // ERROR_MORE_DATA means further extents follow, success that this was the last one, and
  // ERROR_HANDLE_EOF that the start is already past the file.
  for (int64_t vcn = 0;;) {
    n = ioctl(pf, win::FSCTL_GET_RETRIEVAL_POINTERS, lcn(vcn), rp, &partial);
    if (!n && base::WindowsCode(n.error()) == win::ERROR_HANDLE_EOF) break;
    ASSERT_TRUE(n || base::WindowsCode(n.error()) == win::ERROR_MORE_DATA) << n.error();
    ASSERT_EQ(win::Get<uint32_t>(rp, 0), 1u);
    vcn = win::Get<int64_t>(rp, 16);
    runs.emplace_back(vcn, win::Get<int64_t>(rp, 24));
    if (n) break;
  }
  ASSERT_FALSE(runs.empty());
  // The last extent's end in clusters gives the file's size. The division drops the fraction
  // before doubling: a volume of 250 MiB would have 250 / 24 = 10, so a file of 20 MiB.
  EXPECT_EQ(runs.back().first * 4096, 2 * (c().length / MiB / 24) * MiB);  // the whole file

  auto svi = files().ListDirectory(c().guid_path + "System Volume Information");
  ASSERT_TRUE(svi) << svi.error();
  std::vector<std::string> names;
  for (const auto& f : *svi) names.push_back(f.name);
  // The listing promises no order. After sorting, "t" comes before "{" in ASCII.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tracking.log", "{3808876b-c176-4e48-b7ae-04046e6cc752}"}));
  auto missing = files().CreateFile(c().guid_path + "nothere.sys", win::FILE_READ_ATTRIBUTES, 7, win::OPEN_EXISTING, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::WindowsCode(missing.error()), win::ERROR_FILE_NOT_FOUND);
}

// Reads of a volume go only as far as its file system reaches unless the handle was given
// FSCTL_ALLOW_EXTENDED_DASD_IO: from the end on there are no bytes, across it the read is cut.
TEST(StandinVolumeReads, StopAtTheFileSystemsEndUnlessExtended) {
  // Holds the image that the second host opens. Being declared first, it is destroyed last, so the
  // image outlives its user.
  testhost::TempHost scratch;
  std::string img = scratch.Path("refs.img");
  int64_t refs_off = fixtures::RefsDisk(img);
  ASSERT_GT(refs_off, 0);
  base::Json disk = {{"image", img}, {"mounts", {{"3", {"C:\\"}}, {"5", {"R:\\"}}}}};
  testhost::TempHost h(base::Json{{"disks", base::Json::array({disk})}});
  win::Files& f = h.host().files();
  const Backing* r = h.host().disks().FindVolume("R:");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->file_system, "ReFS");
  EXPECT_EQ(r->offset, refs_off);
  struct Case {
    const char* name;
    const Backing* v;
    // Both file systems end before their partition does: NTFS 4096 bytes before, and ReFS after 8
    // MiB less 64 KiB, 8388608 - 65536 = 8323072 bytes.
    int64_t fs_end;  // what the file system covers
  } cases[] = {
      {"NTFS", h.host().disks().FindVolume("C:"), h.host().disks().FindVolume("C:")->length - 4096},
      {"ReFS", r, (8 << 20) - (64 << 10)},
  };
  for (const auto& c : cases) {
    std::string dev = c.v->guid_path.substr(0, c.v->guid_path.size() - 1);
    auto open = [&] {
      auto hd = f.CreateFile(dev, win::GENERIC_READ, 3, win::OPEN_EXISTING, 0);
      EXPECT_TRUE(hd) << hd.error();
      return win::FileHandle(&f, hd.value_or(win::kInvalidHandle));
    };
    // Two handles to one volume: only `a` is given the extended access, and `b` shows at the end
    // that it did not spread.
    win::FileHandle a = open(), b = open();
    Bytes buf(8192);
    // Asks for 8192 bytes with 4096 left before the end, so half of them come back.
    auto n = f.ReadAt(a.get(), buf, static_cast<uint64_t>(c.fs_end - 4096));
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(*n, 4096u) << c.name;
    // A read that starts at the end succeeds with no bytes; it is not an error.
    n = f.ReadAt(a.get(), buf, static_cast<uint64_t>(c.fs_end));
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, 0u) << c.name;
    Bytes none;
    ASSERT_TRUE(f.DeviceIoControl(a.get(), win::FSCTL_ALLOW_EXTENDED_DASD_IO, {}, none, nullptr));
    // The partition's last 8192 bytes. On NTFS the first half lies inside the file system and the
    // second half beyond it, so the read must no longer be cut.
    n = f.ReadAt(a.get(), buf, static_cast<uint64_t>(c.v->length - 8192));
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, 8192u) << c.name;
    n = f.ReadAt(b.get(), buf, static_cast<uint64_t>(c.fs_end));  // per handle
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << c.name;
  }

  // The ReFS volume's size as it reports it; it has no NTFS answers.
  std::string dev = r->guid_path.substr(0, r->guid_path.size() - 1);
  auto hd = f.CreateFile(dev, win::GENERIC_READ, 3, win::OPEN_EXISTING, 0);
  ASSERT_TRUE(hd);
  win::FileHandle v(&f, *hd);
  Bytes data(512);
  auto n = f.DeviceIoControl(v.get(), win::FSCTL_GET_REFS_VOLUME_DATA, {}, data, nullptr);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 152u);
  EXPECT_EQ(win::Get<uint32_t>(data, 0), 152u);
  // 8323072 bytes are 16256 sectors of 512 and 2032 clusters of 4096.
  EXPECT_EQ(win::Get<int64_t>(data, 24), ((8 << 20) - (64 << 10)) / 512);
  EXPECT_EQ(win::Get<int64_t>(data, 32), ((8 << 20) - (64 << 10)) / 4096);
  EXPECT_EQ(win::Get<uint32_t>(data, 56), 512u);
  EXPECT_EQ(win::Get<uint32_t>(data, 60), 4096u);
  n = f.DeviceIoControl(v.get(), win::FSCTL_GET_NTFS_VOLUME_DATA, {}, data, nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_INVALID_FUNCTION);
}

TEST_F(StandinDisks, VolumeNamesAndMountPaths) {
  win::Volumes& vols = host_->host().volumes();
  EXPECT_EQ(*vols.GetVolumePathName("C:\\Windows\\System32", 1024), "C:\\");
  // Both "C:\\" and "C:\\Recovery\\" match; the longer mount has to win.
  EXPECT_EQ(*vols.GetVolumePathName("C:\\Recovery\\WindowsRE", 1024), "C:\\Recovery\\");
  EXPECT_EQ(*vols.GetVolumeNameForVolumeMountPoint("C:\\", 128), c().guid_path);
  // A list of strings, each closed by a zero, with one more zero at the end. The length 5 is
  // spelled out because a plain literal would stop at the first zero.
  EXPECT_EQ(*vols.GetVolumePathNamesForVolumeName(c().guid_path, 1024), std::string("C:\\\0\0", 5));
  auto vi = vols.GetVolumeInformation(c().guid_path, 261, 64);
  ASSERT_TRUE(vi);
  EXPECT_EQ(vi->file_system, "NTFS");
  EXPECT_EQ(vi->label, "Windows");
  // D: is a drive folder of the host: a volume of its own on no disk.
  auto d = vols.GetVolumeNameForVolumeMountPoint("D:\\", 128);
  ASSERT_TRUE(d) << d.error();
  EXPECT_NE(*d, c().guid_path);
  auto first = vols.FindFirstVolume(128);
  ASSERT_TRUE(first);
  std::vector<std::string> all = {first->second};
  while (auto next = vols.FindNextVolume(first->first, 128)) all.push_back(*next);
  EXPECT_TRUE(vols.FindVolumeClose(first->first));
  // The layout has four partitions, but one is no volume. D: has a volume name of its own, yet the
  // enumeration leaves it out.
  EXPECT_EQ(all.size(), 3u);  // EFI system, C:, recovery
  EXPECT_FALSE(vols.FindFirstVolume(10));
}

TEST(StandinDiskWrites, ObserversSeeEveryWriteFirst) {
  std::string img = fixtures::Disk("mbr");
  ASSERT_FALSE(img.empty());
  std::string dir = testhost::MakeTempDir();
  std::string copy = dir + "/disk.img";
  // This test changes the image, so it takes a copy; --sparse=always keeps runs of zeros from
  // using space.
  ASSERT_EQ(std::system(("cp --sparse=always '" + img + "' '" + copy + "'").c_str()), 0);
  {
    testhost::TempHost h(base::Json{{"disks", base::Json::array({{{"image", copy}}})}});
    Disks& disks = h.host().disks();
    std::vector<std::string> seen;
    // Reading the disk inside the observer works because no lock is held around it. The last
    // number noted is the old first byte: 0 shows that the call came before the write, where 171
    // (0xAB) would mean after.
    int id = disks.AddWriteObserver([&](int disk, int64_t off, int64_t len) {
      Bytes old(static_cast<size_t>(len));
      base::Ignore(disks.Read(disk, old, off));
      seen.push_back(fmt::format("{} {} {} {}", disk, off, len, static_cast<int>(old[0])));
    });
    auto d = h.host().files().CreateFile("\\\\.\\PhysicalDrive0", win::GENERIC_READ | win::GENERIC_WRITE, 3,
                                         win::OPEN_EXISTING, 0);
    ASSERT_TRUE(d);
    Bytes sector(512, std::byte{0xAB});
    ASSERT_TRUE(h.host().files().WriteAt(*d, sector, 1024 * 1024 * 300));
    // Through a volume device too (the FAT16 partition at 97 MiB).
    auto v = h.host().files().CreateFile("\\\\?\\Volume{51a7c0de-0000-0610-8000-000000000000}", win::GENERIC_WRITE, 3,
                                         win::OPEN_EXISTING, 0);
    ASSERT_TRUE(v) << v.error();
    // Offset 512 of the volume must reach the observer as a disk offset: 97 * 1048576 + 512 =
    // 101712384.
    ASSERT_TRUE(h.host().files().WriteAt(*v, sector, 512));
    disks.RemoveWriteObserver(id);
    // Written after the observer was removed, so it must not appear in `seen`.
    ASSERT_TRUE(h.host().files().WriteAt(*d, sector, 0));
    EXPECT_EQ(seen, (std::vector<std::string>{"0 314572800 512 0", fmt::format("0 {} 512 0", 97 * MiB + 512)}));
    Bytes back(512);
    ASSERT_TRUE(disks.Read(0, back, 314572800));
    EXPECT_EQ(back, sector);
    base::Ignore(h.host().files().CloseHandle(*d));
    base::Ignore(h.host().files().CloseHandle(*v));
  }
  testhost::RemoveAll(dir);
}

}  // namespace
}  // namespace standin

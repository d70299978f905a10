// The stand-in's USB sticks as Windows shows them: sector alignment of raw I/O, share modes,
// diskpart's clean, worn-out and pulled sticks, and sticks plugged in and pulled out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "platform/standin/disks.h"
#include "platform/standin/tools.h"
#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace standin {
namespace {

using Bytes = std::vector<std::byte>;
// 1048576 as a 64-bit value, so offsets such as 16 * MiB - 512 are worked out in 64 bits.
constexpr int64_t MiB = 1 << 20;
// The 3 is the "number" Start gives the stick, and the disk the diskpart scripts select; they have
// to change together.
constexpr const char* kDrive = "\\\\.\\PhysicalDrive3";

// A host with one USB stick, disk 3, of 16 MiB (its exFAT volume at E:\), and `disk` members
// merged into its record.
class Sticks : public ::testing::Test {
 protected:
  void Start(base::Json disk = base::Json::object(), uint32_t sector = 512) {
    dir_ = testhost::MakeTempDir("qm-sticks-");
    img_ = fixtures::Stick(dir_ + "/stick.img", 16, sector);
    ASSERT_FALSE(img_.empty());
    base::Json d = {{"image", img_}, {"number", 3}, {"bus", "USB"}, {"model", "Stick"}, {"removable", true},
                    {"sectorSize", sector}, {"mounts", {{"1", {"E:\\"}}}}};
    for (auto it = disk.begin(); it != disk.end(); ++it) d[it.key()] = *it;
    host_ = std::make_unique<testhost::TempHost>(base::Json{{"disks", base::Json::array({d})}});
  }
  // Also between the cases of one test, each of which starts a host of its own.
  void TearDown() override {
    // Handles are closed while the host still exists, since files() goes through host_. Results
    // are ignored because a test may have pulled the stick under an open handle.
    if (host_) {
      for (auto h : handles_) base::Ignore(files().CloseHandle(h));
    }
    // Emptying everything makes a second call harmless: googletest calls TearDown again after a
    // test that has already called it at the end of its last case.
    handles_.clear();
    host_.reset();
    if (!dir_.empty()) testhost::RemoveAll(dir_);
    dir_.clear();
  }
  Host& host() { return host_->host(); }
  win::Files& files() { return host().files(); }
  // Opens the stick and remembers the handle for TearDown. The default share of 3 is
  // FILE_SHARE_READ | FILE_SHARE_WRITE, so opens exclude one another just where a test passes 0.
  base::Result<win::Handle> open(uint32_t access, uint32_t share = 3, uint32_t flags = 0) {
    auto h = files().CreateFile(kDrive, access, share, win::OPEN_EXISTING, flags);
    if (h) handles_.push_back(*h);
    return h;
  }
  void close(win::Handle h) {
    ASSERT_TRUE(files().CloseHandle(h));
    // Forgotten here, or TearDown would close the same handle value a second time.
    std::erase(handles_, h);
  }
  // The image's bytes, read past the stand-in.
  Bytes image(int64_t off, size_t n) {
    Bytes b(n);
    FILE* f = std::fopen(img_.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(off), SEEK_SET);
    EXPECT_EQ(std::fread(b.data(), 1, n, f), n);
    std::fclose(f);
    return b;
  }
  // Whether the host lists any volume at all. The stick is the one disk in the host's record, so
  // the first volume found is enough to tell that it is there.
  bool listed() {
    auto first = host().volumes().FindFirstVolume(128);
    if (!first) return false;
    base::Ignore(host().volumes().FindVolumeClose(first->first));
    return true;
  }
  win::ProcessOutput diskpart(const std::string& script) {
    host_->Write("drives/c/Temp/dp.txt", script);
    win::ProcessSpec spec;
    spec.program = "C:\\Windows\\System32\\diskpart.exe";
    spec.args = {"/s", "C:\\Temp\\dp.txt"};
    win::ProcessOutput out;
    // Run succeeds even when diskpart refuses; the refusal shows in the exit code and the text,
    // which callers check.
    EXPECT_TRUE(host().processes().Run(base::Background(), spec, out));
    return out;
  }

  std::string dir_, img_;
  std::unique_ptr<testhost::TempHost> host_;
  // What open() has opened and close() has not yet closed; a test that calls CreateFile itself
  // adds its handle here.
  std::vector<win::Handle> handles_;
};

TEST_F(Sticks, RawIOGoesInWholeSectorsAndUnbufferedFromAlignedBuffers) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    Start(base::Json::object(), sector);
    auto buffered = open(win::GENERIC_READ);
    auto unbuffered = open(win::GENERIC_READ, 3, win::FILE_FLAG_NO_BUFFERING);
    ASSERT_TRUE(buffered && unbuffered);
    // The array starts on a 4096-byte boundary, so a case's `at` alone decides how its buffer is
    // aligned. At 512 the buffer suits 512-byte sectors but not 4096-byte ones, hence the last
    // case's condition.
    alignas(4096) static std::byte buf[3 * 4096];
    struct Case {
      win::Handle h;
      // `at` is the buffer's place within buf, while `off` is the offset on the disk.
      size_t at, len;
      uint64_t off;
      bool ok;
    };
    std::vector<Case> cases = {
        {*buffered, 0, sector, 0, true},
        {*buffered, 0, sector, sector, true},
        {*buffered, 0, sector, 100, false},     // offset inside a sector
        {*buffered, 0, 100, 0, false},          // length not whole sectors
        {*buffered, 0, sector / 2, 0, false},
        {*buffered, 8, sector, 0, true},        // buffered: any buffer address
        {*unbuffered, 0, 2 * sector, 0, true},
        {*unbuffered, 8, sector, 0, false},     // unbuffered: the buffer must be aligned too
        {*unbuffered, 512, sector, 0, sector == 512},
    };
    for (const Case& c : cases) {
      auto n = files().ReadAt(c.h, std::span(buf + c.at, c.len), c.off);
      EXPECT_EQ(static_cast<bool>(n), c.ok) << c.at << " " << c.len << " " << c.off;
      if (!n) {
        EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_INVALID_PARAMETER);
      }
    }
    auto w = open(win::GENERIC_WRITE, 3, win::FILE_FLAG_NO_BUFFERING);
    ASSERT_TRUE(w);
    // Length and offset are whole sectors here, so the buffer address, 8 bytes off, is the sole
    // reason for the refusal.
    auto n = files().WriteAt(*w, std::span<const std::byte>(buf + 8, sector), 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(base::WindowsCode(n.error()), win::ERROR_INVALID_PARAMETER);
    TearDown();
  }
}

TEST_F(Sticks, AnOpenWithoutSharingExcludesEveryOtherAndIsExcluded) {
  Start();
  auto shared = open(win::GENERIC_READ);
  ASSERT_TRUE(shared);
  // Fails although the first handle shares everything: asking for share 0 conflicts with the read
  // access that handle already holds. Further down the roles are swapped, and the holder's share
  // of 0 turns the reader away.
  auto exclusive = open(win::GENERIC_READ | win::GENERIC_WRITE, 0);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(base::WindowsCode(exclusive.error()), win::ERROR_SHARING_VIOLATION);
  close(*shared);
  exclusive = open(win::GENERIC_READ | win::GENERIC_WRITE, 0);
  ASSERT_TRUE(exclusive) << exclusive.error();
  auto reader = open(win::GENERIC_READ);
  ASSERT_FALSE(reader);
  EXPECT_EQ(base::WindowsCode(reader.error()), win::ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(open(0)) << "a query-only open asks no sharing";
  close(*exclusive);
  EXPECT_TRUE(open(win::GENERIC_READ));
}

TEST_F(Sticks, DiskpartCleanClearsThePartitionTableAndItsVolumes) {
  Start();
  // Something in the last MiB too, where the backup GPT would be.
  {
    auto w = open(win::GENERIC_WRITE);
    ASSERT_TRUE(w);
    Bytes ones(512, std::byte{0xEE});
    // Fills the last sector with non-zero bytes; otherwise the check of the last MiB after the
    // clean could pass without anything having been cleared there.
    ASSERT_TRUE(files().WriteAt(*w, ones, 16 * MiB - 512));
    close(*w);
  }
  ASSERT_TRUE(host().disks().FindVolume("E:\\"));
  auto out = diskpart("select disk 3\r\nclean\r\nrescan\r\n");
  EXPECT_EQ(out.exit_code, 0u) << out.out;
  EXPECT_NE(out.out.find("Disk 3 is now the selected disk."), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("DiskPart succeeded in cleaning the disk."), std::string::npos);
  EXPECT_EQ(image(0, MiB), Bytes(MiB));
  EXPECT_EQ(image(15 * MiB, MiB), Bytes(MiB));
  // The volume starts at 1 MiB, and an exFAT boot sector carries its file system name from byte 3,
  // after the jump instruction. Finding it intact shows that the clean stopped at the end of the
  // first MiB.
  EXPECT_EQ(image(MiB + 3, 5), (Bytes{std::byte{'E'}, std::byte{'X'}, std::byte{'F'}, std::byte{'A'}, std::byte{'T'}}))
      << "only the first and last MiB are cleared";
  EXPECT_FALSE(host().disks().FindVolume("E:\\"));
  EXPECT_FALSE(listed());
  auto h = open(win::GENERIC_READ);
  ASSERT_TRUE(h);
  Bytes layout(4096);
  // Has the disk's partition table read afresh before the layout is asked for, as a program must
  // on Windows after the table has changed.
  ASSERT_TRUE(files().DeviceIoControl(*h, win::IOCTL_DISK_UPDATE_PROPERTIES, {}, {}));
  ASSERT_TRUE(files().DeviceIoControl(*h, win::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, layout));
  // DRIVE_LAYOUT_INFORMATION_EX begins with the partition style at byte 0, followed by the
  // partition count at byte 4.
  EXPECT_EQ(win::Get<uint32_t>(layout, 0), win::PARTITION_STYLE_RAW);
  EXPECT_EQ(win::Get<uint32_t>(layout, 4), 0u);
}

TEST_F(Sticks, DiskpartRefusesAsWindowsDoes) {
  struct Case {
    const char* name;
    base::Json disk;
    std::string script, says;
  };
  std::vector<Case> cases = {
      {"access denied", {{"faults", {{"diskpartDenied", true}}}}, "select disk 3\nclean\n", "Access is denied."},
      {"unknown disk", base::Json::object(), "select disk 9\nclean\n", "The disk you specified is not valid."},
      {"the Windows disk", {{"mounts", {{"1", {"C:\\"}}}}}, "select disk 3\nclean\n", "Clean is not allowed on the disk"},
      {"no disk selected", base::Json::object(), "clean\n", "There is no disk selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.disk);
    // The start of the disk, partition table included, is compared afterwards to show that a
    // refused clean has written nothing.
    Bytes before = image(0, 4096);
    auto out = diskpart(c.script);
    EXPECT_NE(out.exit_code, 0u);
    EXPECT_NE(out.out.find(c.says), std::string::npos) << out.out;
    EXPECT_EQ(image(0, 4096), before);
    EXPECT_TRUE(listed());
    TearDown();
  }
}

// Writes `blocks` MiB blocks of 0xAB from `from` MiB on; the result of each.
std::vector<base::Result<size_t>> WriteBlocks(win::Files& f, win::Handle h, int from, int blocks) {
  Bytes b(MiB, std::byte{0xAB});
  std::vector<base::Result<size_t>> out;
  // Goes on after a failed or short write, so the result has one entry per block and r[i] belongs
  // to the block at from + i MiB.
  for (int i = 0; i < blocks; ++i) out.push_back(f.WriteAt(h, b, static_cast<uint64_t>(from + i) * MiB));
  return out;
}

TEST_F(Sticks, AStaleBlockReadsBackItsOldBytes) {
  Start({{"faults", {{"staleBlock", 4 * MiB}}}});
  auto h = open(win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_TRUE(h);
  // The blocks go to 3, 4 and 5 MiB, and the stale one at 4 MiB reports a full write like the
  // others. Reading back is what reveals it.
  for (auto& r : WriteBlocks(files(), *h, 3, 3)) EXPECT_EQ(r.value_or(0), size_t(MiB));
  Bytes back(3 * MiB);
  ASSERT_EQ(*files().ReadAt(*h, back, 3 * MiB), size_t(3 * MiB));
  EXPECT_EQ(back[0], std::byte{0xAB});
  // `back` starts at 3 MiB of the disk, so index MiB is disk offset 4 MiB and 2 * MiB - 1 is the
  // stale block's last byte. The old content there is zeros.
  EXPECT_EQ(back[MiB], std::byte{0}) << "the stale block";
  EXPECT_EQ(back[2 * MiB - 1], std::byte{0});
  EXPECT_EQ(back[2 * MiB], std::byte{0xAB});
}

TEST_F(Sticks, WritesFailAfterSomeMiB) {
  Start({{"faults", {{"failWritesAfterMiB", 2}}}});
  auto h = open(win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_TRUE(h);
  // The limit counts MiB written, not the position on the disk: the writes at 4 and 5 MiB use up
  // the 2 MiB, and the one at 6 MiB fails.
  auto r = WriteBlocks(files(), *h, 4, 3);
  EXPECT_TRUE(r[0] && r[1]);
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(base::WindowsCode(r[2].error()), win::ERROR_IO_DEVICE);
  Bytes b(512);
  EXPECT_TRUE(files().ReadAt(*h, b, 0)) << "the stick is still there";
}

TEST_F(Sticks, ASlowStickTakesItsTimeForEveryReadAndWrite) {
  Start({{"faults", {{"ioDelayMs", 60}}}});
  auto h = open(win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_TRUE(h);
  Bytes b(512, std::byte{0x5A});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(files().WriteAt(*h, b, MiB));
  Bytes back(512);
  ASSERT_TRUE(files().ReadAt(*h, back, MiB));
  // Two operations of 60 ms each. Just the lower bound is checked, so a busy machine cannot fail
  // the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));
  EXPECT_EQ(back, b);
}

TEST_F(Sticks, AStickThatVanishesMidWriteIsGone) {
  Start({{"faults", {{"vanishAfterMiB", 2}}}});
  auto h = open(win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_TRUE(h);
  auto r = WriteBlocks(files(), *h, 4, 3);
  EXPECT_TRUE(r[0] && r[1]);
  ASSERT_FALSE(r[2]);
  EXPECT_EQ(base::WindowsCode(r[2].error()), win::ERROR_NO_SUCH_DEVICE);
  Bytes b(512);
  auto rd = files().ReadAt(*h, b, 0);
  ASSERT_FALSE(rd);
  // The old handle and a new open fail differently: I/O on the handle reports a missing device,
  // while opening the path again below finds no such file.
  EXPECT_EQ(base::WindowsCode(rd.error()), win::ERROR_NO_SUCH_DEVICE);
  Bytes geo(256);
  EXPECT_FALSE(files().DeviceIoControl(*h, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, geo));
  auto again = open(win::GENERIC_READ);
  ASSERT_FALSE(again);
  EXPECT_EQ(base::WindowsCode(again.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(listed());
}

TEST_F(Sticks, ZeroByteWrites) {
  struct Case {
    base::Json faults;
    std::vector<size_t> written;
  };
  // Writes are counted from 1: zeroWriteAt 2 empties the second write alone, zeroWriteEvery 3 the
  // third and the sixth.
  std::vector<Case> cases = {
      {{{"zeroWriteAt", 2}}, {MiB, 0, MiB, MiB, MiB, MiB}},
      {{{"zeroWriteEvery", 3}}, {MiB, MiB, 0, MiB, MiB, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    Start({{"faults", c.faults}});
    auto h = open(win::GENERIC_WRITE);
    ASSERT_TRUE(h);
    std::vector<size_t> got;
    // A zero-byte write is a success with the value 0, so a failed write is turned into 999, which
    // no case expects.
    for (auto& r : WriteBlocks(files(), *h, 2, 6)) got.push_back(r.value_or(999));
    EXPECT_EQ(got, c.written);
    TearDown();
  }
}

TEST_F(Sticks, PlugAndPull) {
  // The stick is present as long as the named file exists in the host folder. Creating or deleting
  // that file takes effect on the running host, without another Start.
  Start({{"plugFile", "stick3.plugged"}});
  auto h = open(win::GENERIC_READ);
  ASSERT_FALSE(h);
  EXPECT_EQ(base::WindowsCode(h.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(listed());
  EXPECT_FALSE(host().disks().FindVolume("E:\\"));

  host_->Write("stick3.plugged", "");  // plugged in
  h = open(win::GENERIC_READ);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(listed());
  Bytes b(512);
  EXPECT_TRUE(files().ReadAt(*h, b, 0));

  testhost::RemoveAll(host_->Path("stick3.plugged"));  // pulled out with the handle open
  auto r = files().ReadAt(*h, b, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_NO_SUCH_DEVICE);
  EXPECT_FALSE(listed());
  EXPECT_FALSE(open(win::GENERIC_READ));
}

TEST_F(Sticks, NoMediumAnswersNotReady) {
  // Sets the fixture's members itself instead of calling Start, so that TearDown still cleans up.
  // The image has size 0, and the record gives no number, which makes the stick disk 0.
  dir_ = testhost::MakeTempDir("qm-sticks-");
  img_ = fixtures::Stick(dir_ + "/reader.img", 0);
  host_ = std::make_unique<testhost::TempHost>(
      base::Json{{"disks", base::Json::array({{{"image", img_}, {"bus", "USB"}, {"removable", true}}})}});
  auto h = files().CreateFile("\\\\.\\PhysicalDrive0", win::GENERIC_READ, 3, win::OPEN_EXISTING, 0);
  // Opening succeeds without a medium; the requests that need one fail.
  ASSERT_TRUE(h);
  handles_.push_back(*h);
  Bytes out(256);
  for (uint32_t code : {win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, win::IOCTL_DISK_GET_LENGTH_INFO}) {
    auto r = files().DeviceIoControl(*h, code, {}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_NOT_READY);
  }
  // Twelve zero bytes form a STORAGE_PROPERTY_QUERY for the device descriptor
  // (StorageDeviceProperty, PropertyStandardQuery). That describes the device itself and so needs
  // no medium.
  Bytes q(12);
  EXPECT_TRUE(files().DeviceIoControl(*h, win::IOCTL_STORAGE_QUERY_PROPERTY, q, out));
}

TEST(StandinSeam, WritesAtTheFilePointerAndTheSystemFolder) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  auto fh = f.CreateFile("C:\\seek.bin", win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, 0);
  ASSERT_TRUE(fh) << fh.error();
  win::FileHandle owned(&f, *fh);
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  // Seeking past the end of the empty file leaves a gap, bytes 0 to 3, that reads as zeros.
  EXPECT_EQ(*f.SetFilePointer(*fh, 4, win::FILE_BEGIN), 4u);
  EXPECT_EQ(*f.Write(*fh, bytes("abcd")), 4u);
  EXPECT_EQ(*f.SetFilePointer(*fh, 0, win::FILE_CURRENT), 8u);
  // From 8 back by 6 is 2, so "XY" lands on bytes 2 and 3 of the gap, in front of "abcd".
  EXPECT_EQ(*f.SetFilePointer(*fh, -6, win::FILE_CURRENT), 2u);
  EXPECT_EQ(*f.Write(*fh, bytes("XY")), 2u);
  EXPECT_EQ(*f.SetFilePointer(*fh, 0, win::FILE_END), 8u);
  EXPECT_EQ(*f.Write(*fh, bytes("!")), 1u);
  // The pointer stands at 9 after the "!", so the target would be -91.
  auto neg = f.SetFilePointer(*fh, -100, win::FILE_CURRENT);
  ASSERT_FALSE(neg);
  EXPECT_EQ(base::WindowsCode(neg.error()), win::ERROR_NEGATIVE_SEEK);
  // The length is given because the expected text starts with two NULs, at which a plain C string
  // would end.
  EXPECT_EQ(h.Read("drives/c/seek.bin"), std::string("\0\0XYabcd!", 9));
  EXPECT_EQ(*h.host().system().GetSystemDirectory(), "C:\\Windows\\System32");
}

}  // namespace
}  // namespace standin

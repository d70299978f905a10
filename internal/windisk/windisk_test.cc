#include "internal/windisk/windisk.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/win/ioctl.h"

namespace windisk {
namespace {

using Bytes = std::vector<std::byte>;

// A Files whose DeviceIoControl answers from a function and records the reply sizes asked for.
class FakeFiles : public win::Files {
 public:
  std::function<base::Result<size_t>(uint32_t, std::span<std::byte>)> reply;
  std::vector<size_t> sizes;
  std::vector<std::string> opened;
  int open_handles = 0;
  std::optional<uint32_t> open_error;

  base::Result<win::Handle> CreateFile(std::string_view path, uint32_t, uint32_t, uint32_t, uint32_t) override {
    opened.emplace_back(path);
    if (open_error) return base::Fail(win::PathError("open", path, *open_error));
    ++open_handles;
    return win::Handle{7};
  }
  base::Status CloseHandle(win::Handle) override {
    --open_handles;
    return {};
  }
  base::Result<size_t> DeviceIoControl(win::Handle, uint32_t code, std::span<const std::byte>, std::span<std::byte> out,
                                       size_t*) override {
    sizes.push_back(out.size());
    return reply(code, out);
  }
  base::Result<size_t> ReadAt(win::Handle, std::span<std::byte>, uint64_t) override { return Unsupported(); }
  base::Result<size_t> WriteAt(win::Handle, std::span<const std::byte>, uint64_t) override { return Unsupported(); }
  base::Status FlushFileBuffers(win::Handle) override { return {}; }
  base::Result<uint64_t> GetFileSize(win::Handle) override { return Unsupported(); }
  base::Status SetEndOfFile(win::Handle, uint64_t) override { return {}; }
  base::Result<win::HandleFileInfo> GetFileInformationByHandle(win::Handle) override { return Unsupported(); }
  base::Result<win::FileInfo> GetFileInfo(std::string_view) override { return Unsupported(); }
  base::Result<std::vector<win::FileInfo>> ListDirectory(std::string_view) override { return Unsupported(); }
  base::Status CreateDirectory(std::string_view) override { return {}; }
  base::Status RemoveDirectory(std::string_view) override { return {}; }
  base::Status DeleteFile(std::string_view) override { return {}; }
  base::Status MoveFile(std::string_view, std::string_view, uint32_t) override { return {}; }
  base::Status CreateSymbolicLink(std::string_view, std::string_view, uint32_t) override { return {}; }
  base::Result<std::string> ReadLink(std::string_view) override { return Unsupported(); }
  base::Result<win::FreeSpace> GetDiskFreeSpace(std::string_view) override { return Unsupported(); }
  base::Result<std::string> GetFullPathName(std::string_view p) override { return std::string(p); }

 private:
  static std::unexpected<base::Error> Unsupported() { return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION)); }
};

class FakeVolumes : public win::Volumes {
 public:
  std::vector<std::string> names;
  std::map<std::string, std::string> roots;       // path -> root
  std::map<std::string, std::string> guid;        // root -> volume name
  base::Result<std::string> mounts = std::string();
  size_t next = 0;
  int open = 0;

  base::Result<std::pair<win::Handle, std::string>> FindFirstVolume(size_t) override {
    if (names.empty()) return base::Fail(win::Errno(win::ERROR_NO_MORE_FILES));
    ++open;
    next = 1;
    return std::make_pair(win::Handle{9}, names[0]);
  }
  base::Result<std::string> FindNextVolume(win::Handle, size_t) override {
    if (next >= names.size()) return base::Fail(win::Errno(win::ERROR_NO_MORE_FILES));
    return names[next++];
  }
  base::Status FindVolumeClose(win::Handle) override {
    --open;
    return {};
  }
  base::Result<std::string> GetVolumePathName(std::string_view path, size_t) override {
    auto it = roots.find(std::string(path));
    if (it == roots.end()) return base::Fail(win::Errno(win::ERROR_PATH_NOT_FOUND));
    return it->second;
  }
  base::Result<std::string> GetVolumeNameForVolumeMountPoint(std::string_view root, size_t) override {
    auto it = guid.find(std::string(root));
    if (it == guid.end()) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    return it->second;
  }
  base::Result<std::string> GetVolumePathNamesForVolumeName(std::string_view, size_t) override { return mounts; }
  base::Result<win::VolumeInformation> GetVolumeInformation(std::string_view, size_t, size_t) override {
    return base::Fail(win::Errno(win::ERROR_UNRECOGNIZED_VOLUME));
  }
  base::Result<std::string> GetWindowsDirectory() override { return std::string("C:\\Windows"); }
  uint32_t GetLogicalDrives() override { return 0; }
};

Bytes Extents(uint32_t count, int entries) {
  Bytes b(8 + 24 * static_cast<size_t>(entries));
  win::Put<uint32_t>(b, 0, count);
  for (int i = 0; i < entries; ++i) {
    win::Put<uint32_t>(b, 8 + 24 * i, static_cast<uint32_t>(i));
    win::Put<int64_t>(b, 8 + 24 * i + 8, 1048576LL * (i + 1));
    win::Put<int64_t>(b, 8 + 24 * i + 16, 4096LL * (i + 1));
  }
  return b;
}

TEST(IOCTL, GrowsFourFoldUpToTheLimit) {
  struct Case {
    size_t first;
    uint32_t err;
    std::vector<size_t> want;
  } cases[] = {
      {256, win::ERROR_MORE_DATA, {256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864}},
      {8, win::ERROR_INSUFFICIENT_BUFFER, {8, 32, 128, 512, 2048, 8192, 32768, 131072, 524288, 2097152, 8388608, 33554432,
                                           134217728}},
      {0, win::ERROR_MORE_DATA, {0}},
      {256, win::ERROR_ACCESS_DENIED, {256}},
  };
  for (const Case& c : cases) {
    FakeFiles f;
    f.reply = [&](uint32_t, std::span<std::byte>) -> base::Result<size_t> { return base::Fail(win::Errno(c.err)); };
    win::FileHandle h(&f, 7);
    auto r = IOCTL(h, 1, {}, c.first);
    ASSERT_FALSE(r);
    EXPECT_EQ(base::WindowsCode(r.error()), c.err);
    EXPECT_EQ(f.sizes, c.want) << c.first;
    h.Release();
  }
}

TEST(VolumeDiskExtents, GrowsAndStopsAtTheFirstPartialEntry) {
  FakeFiles f;
  Bytes full = Extents(12, 12);  // 296 bytes: more than the first 256
  f.reply = [&](uint32_t code, std::span<std::byte> out) -> base::Result<size_t> {
    EXPECT_EQ(code, win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
    if (out.size() < full.size()) return base::Fail(win::Errno(win::ERROR_MORE_DATA));
    std::copy(full.begin(), full.end(), out.begin());
    return full.size();
  };
  auto e = VolumeDiskExtents("\\\\?\\Volume{x}\\", f);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(f.opened, std::vector<std::string>{"\\\\?\\Volume{x}"});
  EXPECT_EQ(f.sizes, (std::vector<size_t>{256, 1024}));
  ASSERT_EQ(e->size(), 12u);
  EXPECT_EQ((*e)[11], (Extent{11, 12 * 1048576LL, 12 * 4096LL}));
  EXPECT_EQ(f.open_handles, 0);

  // The count claims three, the reply holds two and a half.
  Bytes shortr = Extents(3, 3);
  shortr.resize(8 + 24 * 2 + 12);
  f.reply = [&](uint32_t, std::span<std::byte> out) -> base::Result<size_t> {
    std::copy(shortr.begin(), shortr.end(), out.begin());
    return shortr.size();
  };
  e = VolumeDiskExtents("\\\\?\\Volume{x}", f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 2u);

  f.reply = [&](uint32_t, std::span<std::byte>) -> base::Result<size_t> { return size_t{4}; };
  e = VolumeDiskExtents("\\\\?\\Volume{x}", f);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "short disk extents reply");
  EXPECT_EQ(f.open_handles, 0);

  f.open_error = win::ERROR_ACCESS_DENIED;
  e = VolumeDiskExtents("\\\\?\\Volume{x}\\", f);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("opening \\\\?\\Volume{x}: ")) << e.error();
  EXPECT_EQ(base::WindowsCode(e.error()), win::ERROR_ACCESS_DENIED);
}

TEST(CString, Offsets) {
  std::string raw = std::string("\0\0\0\0  Model X  \0SER", 19);
  Bytes b(raw.size());
  std::memcpy(b.data(), raw.data(), raw.size());
  EXPECT_EQ(CString(b, 0), "");
  EXPECT_EQ(CString(b, 4), "Model X");
  EXPECT_EQ(CString(b, 16), "SER");  // no closing zero: runs to the end
  EXPECT_EQ(CString(b, 19), "");
  EXPECT_EQ(CString(b, 500), "");
}

TEST(BusTypeName, Table) {
  EXPECT_EQ(BusTypeName(7), "USB");
  EXPECT_EQ(BusTypeName(17), "NVMe");
  EXPECT_EQ(BusTypeName(15), "File-backed virtual");
  EXPECT_EQ(BusTypeName(19), "UFS");
  EXPECT_EQ(BusTypeName(0), "");
  EXPECT_EQ(BusTypeName(20), "");
  EXPECT_EQ(BusTypeName(0x7F), "");
}

TEST(ParseDeviceDescriptor, VendorAbsentAndShortReplies) {
  Bytes b(64);
  win::Put<uint32_t>(b, 12, 0);   // no vendor
  win::Put<uint32_t>(b, 16, 40);  // product
  win::Put<uint32_t>(b, 24, 0);   // no serial
  win::Put<uint32_t>(b, 28, 7);
  b[10] = std::byte{1};
  std::memcpy(b.data() + 40, "Stick 3.0   \0", 13);
  DeviceDescriptor d;
  ASSERT_TRUE(ParseDeviceDescriptor(b, d));
  EXPECT_EQ(d.Model, "Stick 3.0");
  EXPECT_EQ(d.Serial, "");
  EXPECT_EQ(d.Bus, "USB");
  EXPECT_TRUE(d.Removable);
  DeviceDescriptor e;
  EXPECT_FALSE(ParseDeviceDescriptor(std::span<const std::byte>(b).first(31), e));
  EXPECT_EQ(e.Model, "");
}

TEST(Volumes, GUIDPathMountPathsAndEnumeration) {
  FakeVolumes v;
  v.roots["C:\\Windows"] = "C:\\";
  v.guid["C:\\"] = "\\\\?\\Volume{c}\\";
  EXPECT_EQ(*VolumeGUIDPath("C:\\Windows", v), "\\\\?\\Volume{c}\\");

  auto e = VolumeGUIDPath("Q:\\x", v);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("finding volume of Q:\\x: ")) << e.error();
  v.roots["E:\\x"] = "E:\\";
  e = VolumeGUIDPath("E:\\x", v);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("finding volume name of E:\\: ")) << e.error();

  v.mounts = std::string("D:\\Mount\\\0C:\\\0\0", 15);
  EXPECT_EQ(VolumeMountPaths("\\\\?\\Volume{c}\\", v), (std::vector<std::string>{"C:\\", "D:\\Mount\\"}));
  v.mounts = base::Fail(win::Errno(win::ERROR_MORE_DATA));
  EXPECT_TRUE(VolumeMountPaths("\\\\?\\Volume{c}\\", v).empty());

  EXPECT_TRUE(ListVolumes(v).empty());
  v.names = {"\\\\?\\Volume{a}\\", "\\\\?\\Volume{b}\\"};
  EXPECT_EQ(ListVolumes(v), v.names);
  EXPECT_EQ(v.open, 0);
}

}  // namespace
}  // namespace windisk

// win::Files on the real Win32 calls: names outside ASCII, Windows error numbers, positioned I/O
// from several threads, and I/O controls whose reply does not fit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/files.h"
#include "platform/win/host.h"
#include "platform/win/ioctl.h"
#include "platform/win32/testdir.h"

namespace win32 {
namespace {

using win::FileHandle;

// Only whether a call failed, and with what.
template <class T>
base::Status StatusOf(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

TEST(Files, NonASCIINamesRoundTrip) {
  TestDir dir("files-names");
  win::Files& f = win::Default().files();
  const std::string sub = win::PathJoin(dir.path(), "Daten ü 日本");
  ASSERT_TRUE(f.CreateDirectory(sub));
  const std::string file = win::PathJoin(sub, "état-Ω.json");
  ASSERT_TRUE(win::WriteFileAtomic(f, file, "{\"ok\":true}"));
  EXPECT_EQ(*win::ReadWholeFile(f, file), "{\"ok\":true}");
  EXPECT_FALSE(win::Exists(f, file + ".tmp"));

  auto list = f.ListDirectory(sub);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "état-Ω.json");
  EXPECT_EQ((*list)[0].size, 11u);
  EXPECT_FALSE((*list)[0].IsDirectory());

  auto info = f.GetFileInfo(sub);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->IsDirectory());
  EXPECT_EQ(info->name, "Daten ü 日本");
  EXPECT_GT(info->last_write_time, 116444736000000000ULL);  // after 1970

  // The same name through the Windows API directly: the seam's UTF-8 is the system's UTF-16.
  EXPECT_NE(RawAttributes(SystemWide(dir.path()) + u"\\Daten \u00fc \u65e5\u672c\\\u00e9tat-\u03a9.json"),
            win::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(RawAttributes(SystemWide(dir.path()) + u"\\Daten u"), win::INVALID_FILE_ATTRIBUTES);

  const std::string moved = win::PathJoin(sub, "renamed ✓.json");
  ASSERT_TRUE(f.MoveFile(file, moved, win::MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(win::Exists(f, moved));
  EXPECT_FALSE(win::Exists(f, file));

  // No new name: deleted at the next restart (NULL reaches MoveFileExW), still there until then.
  const std::string later = win::PathJoin(dir.path(), "at-restart.txt");
  ASSERT_TRUE(win::WriteWholeFile(f, later, "x"));
  auto st = f.MoveFile(later, "", win::MOVEFILE_DELAY_UNTIL_REBOOT);
  if (st) {
    EXPECT_TRUE(win::Exists(f, later));
  } else {
    // Only an elevated process may leave work for the restart.
    EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_ACCESS_DENIED) << st.error();
  }
}

// Identity, not names: another case, a detour through a folder and a second handle all give one
// file; another file, even with the same content, is another.
TEST(Files, FileIdentityOfNamesAndHandles) {
  TestDir dir("files-identity");
  win::Files& f = win::Default().files();
  const std::string a = win::PathJoin(dir.path(), "Image.plyx");
  const std::string b = win::PathJoin(dir.path(), "other.plyx");
  ASSERT_TRUE(f.CreateDirectory(win::PathJoin(dir.path(), "sub")));
  ASSERT_TRUE(win::WriteWholeFile(f, a, "same bytes"));
  ASSERT_TRUE(win::WriteWholeFile(f, b, "same bytes"));

  auto ia = win::IdentifyFile(f, a);
  ASSERT_TRUE(ia) << ia.error();
  auto spelled = win::IdentifyFile(f, win::PathJoin(dir.path(), "sub\\..\\IMAGE.PLYX"));
  ASSERT_TRUE(spelled) << spelled.error();
  EXPECT_EQ(*ia, *spelled);
  auto ib = win::IdentifyFile(f, b);
  ASSERT_TRUE(ib) << ib.error();
  EXPECT_NE(*ia, *ib);
  EXPECT_EQ(ia->volume, ib->volume);
  auto folder = win::IdentifyFile(f, dir.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_NE(*folder, *ia);
  auto missing = win::IdentifyFile(f, win::PathJoin(dir.path(), "missing.plyx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::WindowsCode(missing.error()), win::ERROR_FILE_NOT_FOUND);

  // A handle opened for writing answers as well, with the file's size and link count.
  auto h = f.CreateFile(a, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                        win::FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(h) << h.error();
  FileHandle fh(&f, *h);
  auto info = f.GetFileInformationByHandle(*h);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->volume_serial, ia->volume);
  EXPECT_EQ(info->file_index, ia->index);
  EXPECT_EQ(info->size, 10u);
  EXPECT_EQ(info->links, 1u);
  EXPECT_FALSE(info->attributes & win::FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Files, WindowsErrorNumbers) {
  TestDir dir("files-errors");
  win::Files& f = win::Default().files();
  const std::string file = win::PathJoin(dir.path(), "a.txt");
  ASSERT_TRUE(win::WriteWholeFile(f, file, "x"));
  const std::string sub = win::PathJoin(dir.path(), "sub");
  ASSERT_TRUE(f.CreateDirectory(sub));
  ASSERT_TRUE(win::WriteWholeFile(f, win::PathJoin(sub, "b"), "y"));

  struct Case {
    const char* what;
    base::Status st;
    uint32_t code;
  } cases[] = {
      {"open missing file",
       StatusOf(f.CreateFile(win::PathJoin(dir.path(), "missing.txt"), win::GENERIC_READ, 0, win::OPEN_EXISTING, 0)),
       win::ERROR_FILE_NOT_FOUND},
      {"open in missing folder",
       StatusOf(f.CreateFile(win::PathJoin(dir.path(), "nope\\x.txt"), win::GENERIC_READ, 0, win::OPEN_EXISTING, 0)),
       win::ERROR_PATH_NOT_FOUND},
      {"create existing", StatusOf(f.CreateFile(file, win::GENERIC_WRITE, 0, win::CREATE_NEW, 0)),
       win::ERROR_FILE_EXISTS},
      {"mkdir existing", f.CreateDirectory(sub), win::ERROR_ALREADY_EXISTS},
      {"rmdir not empty", f.RemoveDirectory(sub), win::ERROR_DIR_NOT_EMPTY},
      {"delete missing", f.DeleteFile(win::PathJoin(dir.path(), "missing.txt")), win::ERROR_FILE_NOT_FOUND},
      {"list missing", StatusOf(f.ListDirectory(win::PathJoin(dir.path(), "missing"))),
       win::ERROR_PATH_NOT_FOUND},
      {"stat missing", StatusOf(f.GetFileInfo(win::PathJoin(dir.path(), "missing"))),
       win::ERROR_FILE_NOT_FOUND},
      {"readlink of a file", StatusOf(f.ReadLink(file)), win::ERROR_NOT_A_REPARSE_POINT},
      {"move onto existing", f.MoveFile(win::PathJoin(sub, "b"), file, 0), win::ERROR_ALREADY_EXISTS},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.what;
    EXPECT_EQ(base::WindowsCode(c.st.error()), c.code) << c.what << ": " << c.st.error();
  }
  // Path errors name the operation and the path, then the system's message.
  auto e = f.CreateFile(win::PathJoin(dir.path(), "missing.txt"), win::GENERIC_READ, 0, win::OPEN_EXISTING, 0);
  EXPECT_EQ(e.error().Text(),
            "open " + win::PathJoin(dir.path(), "missing.txt") + ": " + SystemMessage(win::ERROR_FILE_NOT_FOUND));
}

TEST(Files, PositionedIOFromManyThreads) {
  TestDir dir("files-io");
  win::Files& f = win::Default().files();
  const std::string path = win::PathJoin(dir.path(), "data.bin");
  for (uint32_t flags : {win::FILE_ATTRIBUTE_NORMAL, win::FILE_FLAG_OVERLAPPED}) {
    auto h = f.CreateFile(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ, win::CREATE_ALWAYS, flags);
    ASSERT_TRUE(h) << h.error();
    FileHandle fh(&f, *h);
    constexpr size_t kBlock = 4096, kBlocks = 64;
    // Each thread writes, then reads back, its own blocks in a shared file.
    std::atomic<int> bad{0};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
          for (size_t b = t; b < kBlocks; b += 4) {
            std::vector<std::byte> buf(kBlock, std::byte(b));
            auto n = f.WriteAt(*h, buf, b * kBlock);
            if (!n || *n != kBlock) ++bad;
          }
          for (size_t b = t; b < kBlocks; b += 4) {
            std::vector<std::byte> buf(kBlock);
            auto n = f.ReadAt(*h, buf, b * kBlock);
            if (!n || *n != kBlock || buf[0] != std::byte(b) || buf[kBlock - 1] != std::byte(b)) ++bad;
          }
        });
      }
    }
    EXPECT_EQ(bad.load(), 0) << "flags " << flags;
    EXPECT_EQ(*f.GetFileSize(*h), kBlock * kBlocks);
    // A read across the end is short; one past it reads nothing.
    std::vector<std::byte> buf(2 * kBlock);
    EXPECT_EQ(*f.ReadAt(*h, buf, (kBlocks - 1) * kBlock), kBlock);
    EXPECT_EQ(*f.ReadAt(*h, buf, kBlocks * kBlock + 10), 0u);
    ASSERT_TRUE(f.SetEndOfFile(*h, 100));
    EXPECT_EQ(*f.GetFileSize(*h), 100u);
    ASSERT_TRUE(f.FlushFileBuffers(*h));
  }
}

// Writes at the file pointer (no OVERLAPPED), as the restore stick's seek mode makes them.
TEST(Files, WritesAtTheFilePointer) {
  TestDir dir("files-pointer");
  win::Files& f = win::Default().files();
  const std::string path = win::PathJoin(dir.path(), "seek.bin");
  auto h = f.CreateFile(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(h) << h.error();
  FileHandle fh(&f, *h);
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  EXPECT_EQ(*f.SetFilePointer(*h, 4, win::FILE_BEGIN), 4u);
  EXPECT_EQ(*f.Write(*h, bytes("abcd")), 4u);
  EXPECT_EQ(*f.SetFilePointer(*h, 0, win::FILE_CURRENT), 8u);
  EXPECT_EQ(*f.SetFilePointer(*h, -6, win::FILE_CURRENT), 2u);
  EXPECT_EQ(*f.Write(*h, bytes("XY")), 2u);
  EXPECT_EQ(*f.SetFilePointer(*h, 0, win::FILE_END), 8u);
  EXPECT_EQ(*f.Write(*h, bytes("!")), 1u);
  auto neg = f.SetFilePointer(*h, -100, win::FILE_CURRENT);
  ASSERT_FALSE(neg);
  EXPECT_EQ(base::WindowsCode(neg.error()), win::ERROR_NEGATIVE_SEEK);
  std::vector<std::byte> buf(16);
  ASSERT_EQ(*f.ReadAt(*h, buf, 0), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 9), std::string("\0\0XYabcd!", 9));
}

TEST(Files, DirectoryListingAndFreeSpace) {
  TestDir dir("files-list");
  win::Files& f = win::Default().files();
  ASSERT_TRUE(f.CreateDirectory(win::PathJoin(dir.path(), "d")));
  ASSERT_TRUE(win::WriteWholeFile(f, win::PathJoin(dir.path(), "f"), "12345"));
  auto list = f.ListDirectory(dir.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);  // no "." or ".."
  for (const auto& e : *list) EXPECT_EQ(e.IsDirectory(), e.name == "d") << e.name;

  auto fs = f.GetDiskFreeSpace(dir.path());
  ASSERT_TRUE(fs) << fs.error();
  EXPECT_GT(fs->total, 0u);
  EXPECT_LE(fs->total_free, fs->total);

  auto full = f.GetFullPathName(win::PathJoin(dir.path(), "d\\..\\f"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, win::PathJoin(dir.path(), "f"));
}

// A file with a second name counts two links, and both names are the same file.
TEST(Files, HardLinksCountInTheFileInformation) {
  TestDir dir("files-hard");
  win::Files& f = win::Default().files();
  const std::string one = win::PathJoin(dir.path(), "one ü");
  const std::string two = win::PathJoin(dir.path(), "two");
  ASSERT_TRUE(win::WriteWholeFile(f, one, "12345"));
  auto info = [&](const std::string& p) -> base::Result<win::HandleFileInfo> {
    auto h = f.CreateFile(p, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                          win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_BACKUP_SEMANTICS);
    if (!h) return base::Fail(h.error());
    FileHandle file(&f, *h);
    return f.GetFileInformationByHandle(*h);
  };
  auto alone = info(one);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->links, 1u);
  EXPECT_EQ(alone->attributes & win::FILE_ATTRIBUTE_DIRECTORY, 0u);
  ASSERT_EQ(MakeHardLink(two, one), 0u);
  auto a = info(one), b = info(two);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->links, 2u);
  EXPECT_EQ(b->links, 2u);
  EXPECT_EQ(a->file_index, b->file_index);
  EXPECT_EQ(a->volume_serial, b->volume_serial);
  auto folder = info(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_NE(folder->attributes & win::FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST(Files, SymbolicLinkTarget) {
  if (UnderWine()) GTEST_SKIP() << "Wine's symbolic links are Unix links, not reparse points";
  TestDir dir("files-link");
  win::Files& f = win::Default().files();
  const std::string target = win::PathJoin(dir.path(), "target ü");
  ASSERT_TRUE(f.CreateDirectory(target));
  const std::string link = win::PathJoin(dir.path(), "link");
  auto st = f.CreateSymbolicLink(link, target, win::SYMBOLIC_LINK_FLAG_DIRECTORY);
  if (!st && (base::WindowsCode(st.error()) == win::ERROR_PRIVILEGE_NOT_HELD ||
              base::WindowsCode(st.error()) == win::ERROR_NOT_SUPPORTED ||
              base::WindowsCode(st.error()) == win::ERROR_INVALID_FUNCTION)) {
    GTEST_SKIP() << "symbolic links are not available here: " << st.error();
  }
  ASSERT_TRUE(st) << st.error();
  auto info = f.GetFileInfo(link);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->IsReparsePoint());
  EXPECT_EQ(info->reparse_tag, win::IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(*f.ReadLink(link), target);
  ASSERT_TRUE(f.RemoveDirectory(link));  // the link goes, the target stays
  EXPECT_TRUE(win::Exists(f, target));
}

// The final path of an open file or folder names it as stored: the case it was created with,
// no "." or "..", behind the "\\?\" prefix; through a link it is the target's path.
TEST(Files, FinalPathOfAHandle) {
  TestDir dir("files-final");
  win::Files& f = win::Default().files();
  const std::string sub = win::PathJoin(dir.path(), "Sub Ü");
  ASSERT_TRUE(f.CreateDirectory(sub));
  const std::string file = win::PathJoin(sub, "File.txt");
  ASSERT_TRUE(win::WriteWholeFile(f, file, "x"));
  auto final = [&](const std::string& path) -> base::Result<std::string> {
    auto h = f.CreateFile(path, win::FILE_READ_ATTRIBUTES,
                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, win::OPEN_EXISTING,
                          win::FILE_FLAG_BACKUP_SEMANTICS);
    if (!h) return base::Fail(h.error());
    FileHandle owned(&f, *h);
    return f.GetFinalPathNameByHandle(*h);
  };
  auto exact = final(file);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_TRUE(exact->starts_with("\\\\?\\")) << *exact;
  EXPECT_TRUE(exact->ends_with("\\Sub Ü\\File.txt")) << *exact;
  auto detour = final(win::PathJoin(dir.path(), "sub Ü\\.\\..\\Sub Ü\\file.TXT"));
  ASSERT_TRUE(detour) << detour.error();
  EXPECT_EQ(*detour, *exact);
  auto folder = final(sub);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder + "\\File.txt", *exact);

  // Through a junction made as "mklink /J" makes one.
  const std::string junction = win::PathJoin(dir.path(), "junction");
  auto made = win::CreateJunction(f, junction, sub);
  if (made) {
    auto info = f.GetFileInfo(junction);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->IsDirectory());
    auto via = final(win::PathJoin(junction, "File.txt"));
    ASSERT_TRUE(via) << via.error();
    EXPECT_EQ(*via, *exact);
    if (!UnderWine()) {
      EXPECT_EQ(info->reparse_tag, win::IO_REPARSE_TAG_MOUNT_POINT);
      EXPECT_EQ(*f.ReadLink(junction), sub);
    }
    ASSERT_TRUE(f.RemoveDirectory(junction));  // the junction goes, the folder stays
    EXPECT_TRUE(win::Exists(f, file));
  } else {
    EXPECT_TRUE(UnderWine()) << made.error();  // Windows makes junctions on NTFS without a privilege
    EXPECT_FALSE(win::Exists(f, junction));    // the folder made for it is gone again
  }

  if (UnderWine()) return;  // Wine's symbolic links are Unix links
  const std::string link = win::PathJoin(dir.path(), "link");
  auto st = f.CreateSymbolicLink(link, sub, win::SYMBOLIC_LINK_FLAG_DIRECTORY);
  if (!st) GTEST_SKIP() << "symbolic links are not available here: " << st.error();
  auto through = final(win::PathJoin(link, "File.txt"));
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(*through, *exact);
}

// The mount manager's IOCTL_MOUNTMGR_QUERY_POINTS answers with a MOUNTMGR_MOUNT_POINTS whose
// first field is the size of the whole reply: a buffer with room for the header and one entry
// fails with ERROR_MORE_DATA once there is more than that; a buffer grown 4 times at a time takes
// the whole reply, as the storage layer's growing reply buffer does.
TEST(Files, DeviceIoControlReplyThatDoesNotFit) {
  constexpr uint32_t IOCTL_MOUNTMGR_QUERY_POINTS = 0x006D0008;
  win::Files& f = win::Default().files();
  auto h = f.CreateFile("\\\\.\\MountPointManager", 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                        win::OPEN_EXISTING, 0);
  if (!h) GTEST_SKIP() << "no mount manager to ask here: " << h.error();
  FileHandle fh(&f, *h);
  std::vector<std::byte> in(24);  // MOUNTMGR_MOUNT_POINT, all zero: every mount point

  std::vector<std::byte> out(32);  // MOUNTMGR_MOUNT_POINTS with one MOUNTMGR_MOUNT_POINT, no names
  size_t partial = 0;
  auto first = f.DeviceIoControl(*h, IOCTL_MOUNTMGR_QUERY_POINTS, in, out, &partial);
  ASSERT_FALSE(first) << "32 bytes cannot hold a mount point with its names";
  EXPECT_EQ(base::WindowsCode(first.error()), win::ERROR_MORE_DATA) << first.error();
  EXPECT_GE(partial, 4u);
  const uint32_t need = win::Get<uint32_t>(out, 0);
  EXPECT_GT(need, 32u);

  size_t size = 32, tries = 1;
  base::Result<size_t> n = first;
  while (!n && base::WindowsCode(n.error()) == win::ERROR_MORE_DATA && size < (64u << 20)) {
    size *= 4;
    out.assign(size, std::byte{0});
    n = f.DeviceIoControl(*h, IOCTL_MOUNTMGR_QUERY_POINTS, in, out);
    ++tries;
  }
  ASSERT_TRUE(n) << n.error();
  EXPECT_GE(size, need);
  EXPECT_GT(tries, 1u);
  EXPECT_EQ(win::Get<uint32_t>(out, 0), need);
  EXPECT_GT(win::Get<uint32_t>(out, 4), 0u);  // NumberOfMountPoints: at least C:
}

TEST(Files, PhysicalDriveGeometry) {
  if (UnderWine()) GTEST_SKIP() << "Wine has no physical drives to answer disk controls";
  win::Files& f = win::Default().files();
  auto h = f.CreateFile("\\\\.\\PhysicalDrive0", win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  if (!h) GTEST_SKIP() << "no physical drive to open here (Wine has none): " << h.error();
  FileHandle fh(&f, *h);
  std::vector<std::byte> out(8);
  auto n = f.DeviceIoControl(*h, 0x7405C /* IOCTL_DISK_GET_LENGTH_INFO */, {}, out);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 8u);
  EXPECT_GT(win::Get<uint64_t>(out, 0), 0u);
}

}  // namespace
}  // namespace win32

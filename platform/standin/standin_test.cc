#include "platform/standin/standin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win/ioctl.h"
#include "testing/testhost/testhost.h"

namespace standin {
namespace {

uint32_t Code(const base::Error& e) { return base::WindowsCode(e); }

// The file is created from the Linux side under one spelling, then reached from the Windows side
// under others, so a match can only come from the lookup that ignores case.
TEST(Standin, PathsIgnoreCaseAndKeepCreatedCase) {
  testhost::TempHost h;
  h.Write("drives/c/ProgramData/x", "hello");
  auto& f = h.host().files();
  auto text = win::ReadWholeFile(f, "C:\\PROGRAMDATA\\x");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  // Differs from the stored path in the drive letter's case, the separators, the folder's case and
  // the file's case all at once.
  EXPECT_TRUE(win::ReadWholeFile(f, "c:/programdata/X"));
  // A new file inside keeps the folder's case and its own.
  ASSERT_TRUE(win::WriteWholeFile(f, "c:\\PROGRAMDATA\\NewFile.TXT", "x"));
  // Looks at the Linux path, where case counts: had the write created a second folder named
  // PROGRAMDATA, the file would not be found here.
  EXPECT_TRUE(h.Exists("drives/c/ProgramData/NewFile.TXT"));
  auto list = f.ListDirectory("C:\\programdata");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& i : *list) names.push_back(i.name);
  // The order of a listing is not part of what is tested, so the names are sorted first. The
  // comparison is by byte, which puts the capital N before the small x.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NewFile.TXT", "x"}));
}

// The stand-in words errors as an English Windows does, from its table.
TEST(Standin, ErrorTexts) {
  // The texts are compared whole, final full stop included. The last row is the largest 32-bit
  // number and has no entry in the table: it must come out as unsigned decimal, 4294967295 and not
  // -1.
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {1, "Incorrect function."},
      {3, "The system cannot find the path specified."},
      {6, "The handle is invalid."},
      {21, "The device is not ready."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33, "The process cannot access the file because another process has locked a portion of the file."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {183, "Cannot create a file when that file already exists."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {535, "There is a process on other end of the pipe."},
      {536, "Waiting for a process to open the other end of the pipe."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {997, "Overlapped I/O operation is in progress."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1073, "The specified service already exists."},
      {1168, "Element not found."},
      {1313, "A specified privilege does not exist."},
      {1460, "This operation returned because the timeout period expired."},
      {4312, "The object identifier does not represent a valid object."},
      {4294967295u, "Unknown error 4294967295."},
  };
  for (const Case& c : cases) {
    // Both ways to a text must agree: the lookup by bare number, and an error object built from
    // that number. With no operation or path attached, the object adds nothing in front of the
    // text.
    EXPECT_EQ(win::ErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(win::Errno(c.code).Text(), c.text) << c.code;
  }
}

TEST(Standin, WindowsErrorNumbers) {
  testhost::TempHost h;
  auto& f = h.host().files();
  // The first two rows differ only in whether the parent folder exists: a missing file in an
  // existing folder is "file not found", a missing folder on the way is "path not found". A drive
  // letter the host lacks also counts as a missing path, while a UNC name has its own number.
  struct Case {
    const char* path;
    uint32_t code;
  } cases[] = {
      {"C:\\ProgramData\\missing.txt", win::ERROR_FILE_NOT_FOUND},
      {"C:\\NoSuchFolder\\missing.txt", win::ERROR_PATH_NOT_FOUND},
      {"Q:\\x", win::ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\x", win::ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    auto r = f.CreateFile(c.path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(Code(r.error()), c.code) << c.path << ": " << r.error();
  }
  auto r = f.CreateFile("C:\\ProgramData\\missing.txt", win::GENERIC_READ, 0, win::OPEN_EXISTING, 0);
  // A failed open puts the operation and the path, spelled as the caller gave it, in front of the
  // system's text.
  EXPECT_EQ(r.error().Text(), "open C:\\ProgramData\\missing.txt: The system cannot find the file specified.");

  EXPECT_EQ(Code(f.CreateDirectory("C:\\ProgramData").error()), win::ERROR_ALREADY_EXISTS);
  // Creating a folder does not create its parents: C:\a does not exist, so C:\a\b fails on the
  // path.
  EXPECT_EQ(Code(f.CreateDirectory("C:\\a\\b").error()), win::ERROR_PATH_NOT_FOUND);
  // A folder opens only with backup semantics, and never for writing.
  EXPECT_EQ(Code(f.CreateFile("C:\\Windows", win::GENERIC_READ, 0, win::OPEN_EXISTING, 0).error()),
            win::ERROR_ACCESS_DENIED);
  auto dir = f.CreateFile("C:\\Windows", win::GENERIC_READ, 0, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(f.CloseHandle(*dir));
  // The first close took the handle out of the table, so the same number no longer names anything
  // the second time.
  EXPECT_EQ(Code(f.CloseHandle(*dir).error()), win::ERROR_INVALID_HANDLE);

  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\a.txt", "1"));
  // An existing target has two different numbers: CREATE_NEW reports ERROR_FILE_EXISTS, while a
  // move or a folder creation reports ERROR_ALREADY_EXISTS. Code that tests for just one of them
  // would miss the other.
  EXPECT_EQ(Code(f.CreateFile("C:\\a.txt", win::GENERIC_WRITE, 0, win::CREATE_NEW, 0).error()), win::ERROR_FILE_EXISTS);
  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\b.txt", "2"));
  EXPECT_EQ(Code(f.MoveFile("C:\\a.txt", "C:\\b.txt", 0).error()), win::ERROR_ALREADY_EXISTS);
  // The target is spelled B.TXT but must replace the existing b.txt. The read below then finds the
  // moved content "1" in place of "2", and the last check of this test finds a.txt gone.
  ASSERT_TRUE(f.MoveFile("C:\\a.txt", "C:\\B.TXT", win::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(*win::ReadWholeFile(f, "C:\\b.txt"), "1");
  EXPECT_EQ(Code(f.DeleteFile("C:\\Windows").error()), win::ERROR_ACCESS_DENIED);
  // Works as a refusal because the test host's Windows folder has System32 inside; an empty folder
  // would be removed.
  EXPECT_EQ(Code(f.RemoveDirectory("C:\\Windows").error()), win::ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(Code(f.DeleteFile("C:\\a.txt").error()), win::ERROR_FILE_NOT_FOUND);
}

TEST(Standin, PositionedIOAndSize) {
  testhost::TempHost h;
  auto& f = h.host().files();
  auto hd = f.CreateFile("D:\\img.bin", win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, 0);
  ASSERT_TRUE(hd);
  // Takes over closing the handle, while the calls below go on using the raw number until Reset.
  win::FileHandle fh(&f, *hd);
  std::string a = "abcdef";
  // Six bytes written at offset 10 of an empty file end at 16, so the size becomes 16 although
  // nothing was written to the first ten bytes.
  ASSERT_EQ(*f.WriteAt(*hd, std::as_bytes(std::span(a)), 10), 6u);
  EXPECT_EQ(*f.GetFileSize(*hd), 16u);
  std::string buf(8, '?');
  // Eight bytes are asked for at offset 12 of 16, so only four are there. A short count is a
  // success, and the caller must use the count and not the buffer's length.
  EXPECT_EQ(*f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), 12), 4u);  // short at the end
  EXPECT_EQ(buf.substr(0, 4), "cdef");
  // Reading wholly past the end is also a success, with a count of 0, and not an end-of-file
  // error.
  EXPECT_EQ(*f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), 100), 0u);
  ASSERT_TRUE(f.SetEndOfFile(*hd, 4));
  EXPECT_EQ(*f.GetFileSize(*hd), 4u);
  // Compares the count before and after instead of expecting zero, so handles held elsewhere in
  // the host do not matter.
  size_t before = h.host().handles().Count();
  fh.Reset();
  EXPECT_EQ(h.host().handles().Count(), before - 1);
}

TEST(Standin, LinksAreSeenNotFollowed) {
  testhost::TempHost h;
  auto& f = h.host().files();
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\link", "C:\\Windows", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
  auto info = f.GetFileInfo("C:\\ProgramData\\link");
  ASSERT_TRUE(info);
  // The information describes the link itself, yet it also counts as a folder because it was
  // created with the directory flag.
  EXPECT_TRUE(info->IsReparsePoint());
  EXPECT_TRUE(info->IsDirectory());
  EXPECT_EQ(info->reparse_tag, win::IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(*f.ReadLink("C:\\ProgramData\\link"), "C:\\Windows");
  EXPECT_EQ(Code(f.ReadLink("C:\\Windows").error()), win::ERROR_NOT_A_REPARSE_POINT);
  // Succeeds although C:\Windows is not empty, since it is the link that is removed. Following it
  // would fail with ERROR_DIR_NOT_EMPTY, or worse, touch the target.
  ASSERT_TRUE(f.RemoveDirectory("C:\\ProgramData\\link"));  // the link goes, the target stays
  EXPECT_TRUE(h.Exists("drives/c/Windows/System32"));
}

// A junction is a Linux link whose target ends in "/": seen as a mount point, followed by opens
// and listings; the final path of what is open names the real place behind any link.
TEST(Standin, JunctionsAndFinalPaths) {
  testhost::TempHost h;
  auto& f = h.host().files();
  h.Write("drives/c/Users/User/Notes.txt", "n");
  h.Write("drives/d/far.txt", "far");
  // Made with the Linux call so that the test controls the target's exact text: the added "/" is
  // all that makes this a junction and not a symbolic link.
  ASSERT_EQ(::symlink((h.Path("drives/c/Users") + "/").c_str(), h.Path("drives/c/ProgramData/junction").c_str()), 0);
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\far.txt", "D:\\far.txt", 0));

  auto info = f.GetFileInfo("C:\\ProgramData\\Junction");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->IsReparsePoint());
  EXPECT_TRUE(info->IsDirectory());
  EXPECT_EQ(info->reparse_tag, win::IO_REPARSE_TAG_MOUNT_POINT);
  // The stored target is a Linux path with a slash at its end; it is read back as a Windows path
  // without one.
  EXPECT_EQ(*f.ReadLink("C:\\ProgramData\\junction"), "C:\\Users");
  auto list = f.ListDirectory("C:\\ProgramData");
  ASSERT_TRUE(list);
  // Without this flag the loop would pass silently if the listing left the junction out.
  bool seen = false;
  for (const auto& e : *list) {
    if (e.name != "junction") continue;
    seen = true;
    EXPECT_EQ(e.reparse_tag, win::IO_REPARSE_TAG_MOUNT_POINT);
  }
  EXPECT_TRUE(seen);
  auto inside = f.ListDirectory("C:\\ProgramData\\junction\\user");
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].name, "Notes.txt");
  EXPECT_EQ(*win::ReadWholeFile(f, "C:\\ProgramData\\junction\\User\\notes.txt"), "n");

  // Opens a path and asks the handle for its real place. Backup semantics lets folders be opened
  // as well as files, and leaving out the open-reparse-point flag makes the open follow links. The
  // owner closes the handle on return, after the name has been fetched.
  auto final = [&](const std::string& path) -> base::Result<std::string> {
    auto hd = f.CreateFile(path, win::FILE_READ_ATTRIBUTES, 7, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
    if (!hd) return base::Fail(hd.error());
    win::FileHandle owned(&f, *hd);
    return f.GetFinalPathNameByHandle(*hd);
  };
  struct Case {
    std::string path, want;
  };
  // The answers use the stored case whatever the caller typed, name the place behind a link even
  // on another drive, and have "." and ".." resolved. A drive root keeps its final backslash;
  // other folders have none.
  const Case cases[] = {
      {"c:\\programdata\\JUNCTION\\user\\NOTES.TXT", "\\\\?\\C:\\Users\\User\\Notes.txt"},
      {"C:\\ProgramData\\junction", "\\\\?\\C:\\Users"},
      {"C:\\ProgramData\\far.txt", "\\\\?\\D:\\far.txt"},
      {"C:\\Windows\\System32\\..\\.\\system32", "\\\\?\\C:\\Windows\\System32"},
      {"d:\\", "\\\\?\\D:\\"},
  };
  for (const Case& c : cases) {
    auto got = final(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // A junction made as Windows makes one: an empty folder given a mount point.
  ASSERT_TRUE(win::CreateJunction(f, "C:\\ProgramData\\made", "C:\\Users\\User"));
  info = f.GetFileInfo("C:\\ProgramData\\made");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->reparse_tag, win::IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(*f.ReadLink("C:\\ProgramData\\made"), "C:\\Users\\User");
  EXPECT_EQ(*final("C:\\ProgramData\\made\\Notes.txt"), "\\\\?\\C:\\Users\\User\\Notes.txt");
  EXPECT_EQ(Code(win::CreateJunction(f, "C:\\ProgramData\\made", "C:\\Users").error()), win::ERROR_ALREADY_EXISTS);
  // Only an empty folder opened for writing becomes one.
  auto full = f.CreateFile("C:\\Users", win::GENERIC_WRITE, 0, win::OPEN_EXISTING,
                           win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT);
  // Opened for writing, so that the refusal below comes from the folder's content and not from
  // missing access.
  ASSERT_TRUE(full) << full.error();
  win::FileHandle owned_full(&f, *full);
  auto ro = f.CreateFile("C:\\Windows\\Temp", win::GENERIC_READ, 0, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(ro) << ro.error();
  win::FileHandle owned_ro(&f, *ro);
  // The same buffer goes to both calls below, so the different errors can only come from the
  // handles: one folder is not empty, the other was opened for reading only.
  std::vector<std::byte> mount(24);
  mount[0] = std::byte(0x03), mount[3] = std::byte(0xA0), mount[4] = std::byte(16), mount[10] = std::byte(4);
  EXPECT_EQ(Code(f.DeviceIoControl(*full, win::FSCTL_SET_REPARSE_POINT, mount, {}).error()), win::ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(Code(f.DeviceIoControl(*ro, win::FSCTL_SET_REPARSE_POINT, mount, {}).error()), win::ERROR_ACCESS_DENIED);
  // Backup semantics does not help here: CREATE_ALWAYS asks to replace what exists, which a folder
  // refuses. The next check keeps OPEN_EXISTING but drops the flag, and is refused too.
  EXPECT_EQ(Code(f.CreateFile("C:\\Users", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_FLAG_BACKUP_SEMANTICS).error()),
            win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Code(f.CreateFile("C:\\Users", win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0).error()), win::ERROR_ACCESS_DENIED);

  // A handle that is not open has no path.
  auto nul = f.GetFinalPathNameByHandle(0x12345);
  ASSERT_FALSE(nul);
  EXPECT_EQ(Code(nul.error()), win::ERROR_INVALID_HANDLE);
  // The junction goes by itself; its target stays.
  ASSERT_TRUE(f.RemoveDirectory("C:\\ProgramData\\junction"));
  // Looks for a file inside the target, which shows that the removal did not reach through the
  // junction.
  EXPECT_TRUE(h.Exists("drives/c/Users/User/Notes.txt"));
}

TEST(Standin, EnvironmentExecutableAndPaths) {
  // These members go into host.json: one overrides a default variable, the other names the
  // computer.
  testhost::TempHost h({{"environment", {{"ProgramData", "E:\\Data"}}}, {"computerName", "PC-7"}});
  auto& s = h.host().system();
  // The described value replaces the default C:\ProgramData, and the variable is found in any
  // case. SystemRoot, which is not described, keeps its default.
  EXPECT_EQ(s.Getenv("programdata"), "E:\\Data");
  EXPECT_EQ(s.Getenv("SystemRoot"), "C:\\Windows");
  EXPECT_EQ(s.Getenv("COMPUTERNAME"), "PC-7");
  // An unset variable is distinct from one set to an empty text.
  EXPECT_EQ(s.Getenv("NO_SUCH_VARIABLE"), std::nullopt);
  auto exe = s.ExecutablePath();
  ASSERT_TRUE(exe);
  // The test program lies outside the host's drive folders, so its Linux path can only be
  // expressed through Z:, the Linux root.
  EXPECT_EQ(exe->substr(0, 3), "Z:\\");
  EXPECT_TRUE(h.host().files().GetFileInfo(*exe));  // the running program, through Z:
  EXPECT_EQ(*h.host().files().GetFullPathName("C:\\a\\..\\b\\.\\c"), "C:\\b\\c");
  EXPECT_EQ(*h.host().files().GetFullPathName("x\\y"), "C:\\x\\y");
  EXPECT_EQ(h.host().Unmap(h.folder() + "/drives/d/img"), "D:\\img");
}

// Each description has one thing wrong, and the message must give the file, the member's path
// inside the JSON, the rule and the offending value, so that a user can mend the file from the
// message alone.
TEST(Standin, BadHostDescriptionsAreClearErrors) {
  std::string dir = testhost::MakeTempDir();
  std::string file = dir + "/host.json";
  auto missing = Host::Load(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), file + ": No such file or directory");
  // A folder in place of the file.
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  auto folder = Host::Load(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), file + ": is a folder, not a file");
  // The folder has to go first, because the cases below write a file under the same name.
  ASSERT_EQ(rmdir(file.c_str()), 0);
  // A disk image that is there, so that only the member in question is wrong.
  FILE* img = fopen((dir + "/d.img").c_str(), "w");
  ASSERT_NE(img, nullptr);
  // Gives the image a size of 1 MiB without writing any data.
  ASSERT_EQ(ftruncate(fileno(img), 1 << 20), 0);
  fclose(img);
  // Wraps members into a description with one disk whose image exists. For example, "bus":20
  // becomes {"disks":[{"image":"d.img","bus":20}]}.
  auto disk = [](std::string members) { return R"({"disks":[{"image":"d.img",)" + members + "}]}"; };
  // Several numbers are picked to catch narrowing. 4294967808 is 2^32 + 512 and 4294967313 is 2^32
  // + 17, which would pass as 512 and 17 if cut to 32 bits; 9223372036854775808 is 2^63, one more
  // than a signed 64-bit number holds. The 100000 nested brackets must end in an error and not
  // exhaust the stack.
  struct Case {
    std::string text;
    std::string want;  // after "<folder>/host.json: "
  } cases[] = {
      {"{not json", "invalid JSON: "},
      {R"({"disks":[)" + std::string(100000, '[') + std::string(100000, ']') + R"(],"computerName":"PC"})",
       "invalid JSON: nested deeper than 512 levels"},
      {"[1]", "must be a JSON object, not a list"},
      {R"({"elevated":"yes"})", R"(elevated: must be true or false, not "yes")"},
      {R"({"declineElevation":1})", "declineElevation: must be true or false, not 1"},
      {R"({"domainJoined":"true"})", R"(domainJoined: must be true or false, not "true")"},
      {R"({"environment":{"A":1}})", "environment.A: must be a text, not 1"},
      {R"({"environment":[]})", "environment: must be an object, not a list"},
      {R"({"drives":{"CC":"x"}})", R"(drives: "CC" is not a drive letter)"},
      {R"({"drives":{"E":5}})", "drives.E: must be a text naming a folder, not 5"},
      {R"({"computerName":7})", "computerName: must be a text, not 7"},
      {R"({"hostName":false})", "hostName: must be a text, not false"},
      {R"({"systemRoot":{}})", "systemRoot: must be a text, not an object"},
      {R"({"disks":{}})", "disks: must be a list, not an object"},
      {R"({"disks":[1]})", "disks[0]: must be an object, not 1"},
      {R"({"disks":[{"bus":"NVMe"}]})", "disks[0].image: must name the disk's image file"},
      {disk(R"("sectorSize":"4096")"), R"(disks[0].sectorSize: must be 512 or 4096, not "4096")"},
      {disk(R"("sectorSize":-512)"), "disks[0].sectorSize: must be 512 or 4096, not -512"},
      {disk(R"("sectorSize":4294967808)"), "disks[0].sectorSize: must be 512 or 4096, not 4294967808"},
      {disk(R"("sectorSize":4096.0)"), "disks[0].sectorSize: must be 512 or 4096, not 4096.0"},
      {disk(R"("physicalSectorSize":0)"),
       "disks[0].physicalSectorSize: must be a power of two no smaller than the sector size 512, not 0"},
      {disk(R"("physicalSectorSize":3)"),
       "disks[0].physicalSectorSize: must be a power of two no smaller than the sector size 512, not 3"},
      {disk(R"("sectorSize":4096,"physicalSectorSize":512)"),
       "disks[0].physicalSectorSize: must be a power of two no smaller than the sector size 4096, not 512"},
      {disk(R"("bus":20)"), "disks[0].bus: must be a bus name or a number from 0 to 19, not 20"},
      {disk(R"("bus":4294967313)"), "disks[0].bus: must be a bus name or a number from 0 to 19, not 4294967313"},
      {disk(R"("bus":"Floppy")"), R"(disks[0].bus: unknown bus "Floppy")"},
      {disk(R"("model":7)"), "disks[0].model: must be a text, not 7"},
      {disk(R"("serial":["S"])"), "disks[0].serial: must be a text, not a list"},
      {disk(R"("removable":"no")"), R"(disks[0].removable: must be true or false, not "no")"},
      {disk(R"("mounts":{"3x":["C:\\"]})"), R"(disks[0].mounts: "3x" is not a partition number)"},
      {disk(R"("mounts":{"3":"C:\\"})"), R"(disks[0].mounts.3: must be a list of mount paths, not "C:\\")"},
      {disk(R"("mounts":{"3":["C:\\",4]})"), "disks[0].mounts.3[1]: must be a text, not 4"},
      {disk(R"("number":1001)"), "disks[0].number: must be a whole number from 0 to 1000, not 1001"},
      {disk(R"("plugFile":true)"), "disks[0].plugFile: must be a text, not true"},
      {disk(R"("spans":{"x":{}})"), R"(disks[0].spans: "x" is not a partition number)"},
      {disk(R"("spans":{"1":{"disk":2,"offset":-1}})"), "disks[0].spans.1.offset: must be a whole number of bytes, not -1"},
      {disk(R"("faults":{"vanishAfterMiB":"2"})"),
       R"(disks[0].faults.vanishAfterMiB: must be a whole number from 0 to 4294967295, not "2")"},
      {disk(R"("faults":{"staleBlock":1.5})"), "disks[0].faults.staleBlock: must be a whole number of bytes, not 1.5"},
      {disk(R"("faults":{"diskpartDenied":1})"), "disks[0].faults.diskpartDenied: must be true or false, not 1"},
      {R"({"disks":[{"image":"none.img"}]})", "disks[0].image: opening " + dir + "/none.img: No such file or directory"},
      {R"({"shadowCopy":{"createReturnValue":9223372036854775808}})",
       "shadowCopy.createReturnValue: must be a whole number from 0 to 4294967295, not 9223372036854775808"},
      {R"({"shadowCopy":{"createReturnValue":-1}})",
       "shadowCopy.createReturnValue: must be a whole number from 0 to 4294967295, not -1"},
      {R"({"shadowCopy":{"createAfterKill":1}})", "shadowCopy.createAfterKill: must be true or false, not 1"},
      {R"({"shadowCopy":true})", "shadowCopy: must be an object, not true"},
      {R"({"windows":{"build":"19045"}})", R"(windows.build: must be a whole number from 0 to 4294967295, not "19045")"},
      {R"({"windows":{"productName":10}})", "windows.productName: must be a text, not 10"},
      {R"({"firmware":{"useMachineTable":"no"}})", R"(firmware.useMachineTable: must be true or false, not "no")"},
      {R"({"firmware":{"uuid":"1234"}})", R"(firmware.uuid: must be a UUID of 32 hexadecimal digits, not "1234")"},
      {R"({"firmware":{"product":1}})", "firmware.product: must be a text, not 1"},
      {R"({"registry":[]})", "registry: must be an object, not a list"},
      {R"({"firmwareBootEntries":[{"description":"x"}]})", "firmwareBootEntries[0].identifier: must name the entry"},
      {R"({"firmwareBootEntries":[{"identifier":"{a}","description":2}]})",
       "firmwareBootEntries[0].description: must be a text, not 2"},
      {R"({"windowsRE":true})", "windowsRE: must be a text, not true"},
  };
  for (const auto& c : cases) {
    FILE* fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(c.text.c_str(), fp);
    // Closing writes out the buffered text, so it must come before the load reads the file.
    fclose(fp);
    auto r = Host::Load(dir);
    if (r) {
      // Records the failure and goes on, so one wrongly accepted description does not hide the
      // results of the rest.
      ADD_FAILURE() << "accepted: " << c.text;
      continue;
    }
    // A wanted text that ends in ": " is only the start of the message, because the JSON parser's
    // own detail follows it. Searching backwards from position 0 can match only at the very start,
    // so a result of 0 means "begins with".
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(r.error().Text().rfind(file + ": " + c.want, 0), 0u) << c.text << "\n" << r.error();
    } else {
      EXPECT_EQ(r.error().Text(), file + ": " + c.want) << c.text;
    }
  }
  testhost::RemoveAll(dir);
}

TEST(Standin, EmptyHostReachesLinuxPaths) {
  auto h = Host::Empty();
  // A path that starts with "/" is taken as a Linux path and needs no drive folder.
  auto info = h->files().GetFileInfo("/proc/self");
  EXPECT_TRUE(info);
  EXPECT_FALSE(h->elevated());
  // Without a C: drive, even the Windows folder fails like any path on an unknown drive letter.
  EXPECT_EQ(base::WindowsCode(h->files().GetFileInfo("C:\\Windows").error()), win::ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace standin

// The diagnostics on a stand-in PC: links out of the readable folders, the tails of files, folder
// listings, registry dumps and pnputil listings, and the limits of each.
#include "internal/diag/diagnose.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "base/text.h"
#include "internal/diag/diag.h"
#include "platform/standin/tools.h"
#include "testing/testhost/testhost.h"

namespace diag {
namespace {

// A tail of 0 asks for the default size, and an empty pattern keeps every line. The ID is filled
// in but plays no part in the answer.
uploadapi::Diagnostic Ask(std::string kind, std::string path, std::string pattern = "", int64_t tail = 0) {
  uploadapi::Diagnostic d;
  d.ID = "d1";
  d.Kind = std::move(kind);
  d.Path = std::move(path);
  d.Pattern = std::move(pattern);
  d.Tail = tail;
  return d;
}

// Runs with a context that has no deadline of its own and with the default pnputil limit.
// TimeLimit calls diagnose directly because it needs a shorter one.
Answer Diagnose(testhost::TempHost& h, const uploadapi::Diagnostic& d) { return diagnose(base::Background(), d, h.host()); }

// A Status is true on success, so an empty string here stands for "no error" and the tables can
// compare it directly.
std::string ErrText(const Answer& a) { return a.Err ? std::string() : a.Err.error().Text(); }

// Counts occurrences that do not overlap. `what` must not be empty, or the search would never move
// forward.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The same wording as the failure in checkReal. The tests compare it in full, so the two have to
// change together.
std::string Leads(const std::string& path) { return path + " leads outside the folders diagnostics may read"; }

// A PC whose C:\Windows\Logs holds links that point out of the readable folders: a junction
// and a symbolic link to C:\Users, a symbolic link to drive D: and one to a single file; and a
// junction to C:\Windows\Panther, which is readable itself.
class LinkedPC : public ::testing::Test {
 protected:
  // "drives/c" and "drives/d" in the test host's folder are the drives C: and D:. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    // The names and contents outside the readable folders carry the words "secret", "deep",
    // "private" and "sub", which the leak check below searches for.
    h.Write("drives/c/Users/User/secret.txt", "secret of the user\n");
    h.Write("drives/c/Users/User/sub/deep.txt", "deep secret\n");
    h.Write("drives/d/private.txt", "secret of D\n");
    h.Write("drives/c/Windows/Logs/own.log", "own line\n");
    h.Write("drives/c/Windows/Panther/setupact.log", "panther line\n");
    auto& f = h.host().files();
    ASSERT_TRUE(win::CreateJunction(f, "C:\\Windows\\Logs\\junction", "C:\\Users"));
    ASSERT_TRUE(win::CreateJunction(f, "C:\\Windows\\Logs\\inner", "C:\\Windows\\Panther"));
    ASSERT_TRUE(f.CreateSymbolicLink("C:\\Windows\\Logs\\symlink", "C:\\Users", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(f.CreateSymbolicLink("C:\\Windows\\Logs\\other", "D:\\", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
    // Flag 0 makes a link to a file, unlike the folder links above it.
    ASSERT_TRUE(f.CreateSymbolicLink("C:\\Windows\\Logs\\file.log", "C:\\Users\\User\\secret.txt", 0));
  }
  testhost::TempHost h;
};

// A refusal takes two forms. When the folder holding the match leads out, expand fails the whole
// request. When the match itself is the link, its folder is fine and the refusal becomes a line of
// the answer, next to the results of the other matches.
TEST_F(LinkedPC, EveryFileBelowALinkOutIsRefused) {
  struct Case {
    const char* name;
    uploadapi::Diagnostic d;
    std::string err;  // the request's error, or "" when the refusal is written into the answer
    std::vector<std::string> has;
  };
  const std::string logs = "C:\\Windows\\Logs\\";
  const Case cases[] = {
      {"a file below the junction", Ask("file", "Windows\\Logs\\junction\\User\\secret.txt"),
       Leads(logs + "junction\\User"), {}},
      {"a missing file below the junction says no more", Ask("file", "Windows\\Logs\\junction\\User\\none.txt"),
       Leads(logs + "junction\\User"), {}},
      {"a file below the symbolic link", Ask("file", "Windows\\Logs\\symlink\\User\\sub\\deep.txt"),
       Leads(logs + "symlink\\User\\sub"), {}},
      {"a file of another drive", Ask("file", "Windows\\Logs\\other\\private.txt"), Leads(logs + "other"), {}},
      {"a wildcard below the junction lists no names", Ask("list", "Windows\\Logs\\junction\\*"),
       Leads(logs + "junction"), {}},
      {"a wildcard below the link to D:", Ask("file", "Windows\\Logs\\other\\*.txt"), Leads(logs + "other"), {}},
      {"the junction itself", Ask("list", "Windows\\Logs\\junction"), "",
       {logs + "junction: " + Leads(logs + "junction") + "\n"}},
      {"a link to one file", Ask("file", "Windows\\Logs\\file.log"), "",
       {logs + "file.log: " + Leads(logs + "file.log") + "\n"}},
      {"every file of the folder", Ask("file", "Windows\\Logs\\*"), "",
       {"===== " + logs + "junction\n" + logs + "junction: " + Leads(logs + "junction") + "\n",
        "===== " + logs + "file.log\n" + logs + "file.log: " + Leads(logs + "file.log") + "\n",
        "===== " + logs + "other\n" + logs + "other: " + Leads(logs + "other") + "\n",
        "===== " + logs + "own.log\nown line\n",
        logs + "inner: is a folder (use a listing)\n"}},
      {"the folder's listing", Ask("list", "Windows\\Logs"), "",
       {"  junction\\\n", logs + "junction: " + Leads(logs + "junction") + "\n",
        logs + "symlink: " + Leads(logs + "symlink") + "\n", logs + "other: " + Leads(logs + "other") + "\n",
        "  inner\\setupact.log\n", "  own.log\n"}},
  };
  for (const Case& c : cases) {
    Answer a = Diagnose(h, c.d);
    EXPECT_EQ(ErrText(a), c.err) << c.name;
    for (const std::string& s : c.has) EXPECT_NE(a.Text.find(s), std::string::npos) << c.name << ": no " << s << " in\n" << a.Text;
    // Nothing of what lies behind the links shows.
    for (const char* leak : {"secret", "deep", "private", "sub"}) {
      // Only the text is searched. The error repeats the path the request gave, so it may hold
      // "sub" without revealing anything new.
      EXPECT_EQ(a.Text.find(leak), std::string::npos) << c.name << ": " << leak << " in\n" << a.Text;
    }
  }
}

// Being a link is not what gets a path refused: the junction's target, C:\Windows\Panther, is
// readable, so its file is shown like any other.
TEST_F(LinkedPC, AJunctionToAReadableFolderIsFollowed) {
  Answer a = Diagnose(h, Ask("file", "Windows\\Logs\\inner\\setupact.log"));
  ASSERT_TRUE(a.Err) << a.Err.error();
  EXPECT_EQ(a.Text, "panther line\n");
}

// Whatever name the rules let through (a short name, a name the system reads differently), the
// place that counts is where the opened file really is.
TEST(AllowedReal, TheRealPlaceDecides) {
  testhost::TempHost h;
  h.Write("drives/c/Windows/Logs/x.log", "x");
  struct RealPlace : win::ForwardingFiles {
    using win::ForwardingFiles::ForwardingFiles;
    base::Result<std::string> GetFinalPathNameByHandle(win::Handle) override {
      // Lets the test fail the lookup after a successful open.
      if (fail) return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
      return real;
    }
    std::string real;
    bool fail = false;
  } f(h.host().files());
  struct Case {
    const char* real;
    bool ok;
  };
  // The prefix is optional and case is ignored. LogsX shares only its first letters with Logs, the
  // parents of a readable folder are not readable themselves, and a share, a volume name or "C:"
  // without a backslash does not count as the system drive.
  const Case cases[] = {
      {"\\\\?\\C:\\Windows\\Logs\\x.log", true},
      {"\\\\?\\c:\\WINDOWS\\logs\\X.LOG", true},
      {"C:\\Drivers\\a.inf", true},
      {"\\\\?\\C:\\Users\\User\\NTUSER.DAT", false},
      {"\\\\?\\C:\\Windows\\LogsX\\x.log", false},
      {"\\\\?\\C:\\Windows", false},
      {"\\\\?\\C:\\", false},
      {"\\\\?\\C:", false},
      {"\\\\?\\D:\\Windows\\Logs\\x.log", false},
      {"\\\\?\\UNC\\server\\share\\Windows\\Logs\\x.log", false},
      {"\\\\?\\Volume{9f0c7a2e-0000-0000-0000-100000000000}\\Windows\\Logs\\x.log", false},
      {"\\\\?\\C:Windows\\Logs\\x.log", false},
      {"", false},
  };
  // No file of this name is written, so it serves the last check, where the open itself has to
  // fail.
  const std::string path = "C:\\Windows\\Logs\\WINDOW~1.LOG";
  for (const Case& c : cases) {
    f.real = c.real;
    base::Status st = allowedReal(f, "C:\\Windows\\Logs\\x.log", "C:");
    EXPECT_EQ(st.has_value(), c.ok) << c.real;
    // error() may only be called on a failed Status, so a case that wrongly passes is reported by
    // the line above and skipped here.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Text(), Leads("C:\\Windows\\Logs\\x.log")) << c.real;
    }
    // readTail opens the file by itself but goes through the same checkReal, so its result must
    // agree with allowedReal in every case.
    auto tail = readTail(f, "C:\\Windows\\Logs\\x.log", 10, "C:");
    EXPECT_EQ(tail.has_value(), c.ok) << c.real;
  }
  // A place that cannot be resolved counts as a failure, and the system's error is handed on in
  // place of the "leads outside" text.
  f.fail = true;
  auto st = allowedReal(f, "C:\\Windows\\Logs\\x.log", "C:");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_INVALID_FUNCTION);
  // A path that cannot be opened fails with the open's error.
  EXPECT_EQ(base::WindowsCode(allowedReal(h.host().files(), path, "C:").error()), win::ERROR_FILE_NOT_FOUND);
}

TEST(DiagFiles, TailsOfFiles) {
  testhost::TempHost h;
  h.Write("drives/c/Windows/Logs/CBS/CBS.log", "Info one\r\nError two\r\nWarning three\r\nfine\r\n");
  // 307200 bytes with a line feed as every 1024th: longer than the default tail of 262144 and
  // shorter than the limit of 1 MiB.
  std::string big(300 * 1024, 'x');
  for (size_t i = 1023; i < big.size(); i += 1024) big[i] = '\n';
  h.Write("drives/c/Windows/Logs/big.log", big);
  // 1572864 bytes, which is over the 1 MiB limit, so a request for 5 MiB gets cut.
  std::string huge(1536 * 1024, 'y');
  h.Write("drives/c/Windows/Logs/huge.log", huge);
  // 1 MiB of UTF-16 with its mark: character k (from 0) is 'a' + k % 26.
  std::string utf16 = "\xFF\xFE";
  // Starts from the 2 bytes of the mark and adds 2 at a time, so it ends at exactly 1048576.
  for (size_t k = 0; utf16.size() < 1048576; ++k) {
    utf16 += static_cast<char>('a' + k % 26);
    utf16 += '\0';
  }
  h.Write("drives/c/Windows/Logs/setup16.log", utf16);
  std::string want16 = "(last 1000 of 1048576 bytes)\n";
  // Character k lies at byte 2 + 2k. Asking for 1001 bytes gives a start of 1047575, moved up to
  // 1047576, which is character 523787. The last one is 524286, so 500 characters are expected.
  for (size_t k = (1047576 - 2) / 2; k < (1048576 - 2) / 2; ++k) want16 += static_cast<char>('a' + k % 26);
  // Three bytes are enough to see the rounding: asking for 2 starts at 1, moves to 2 and leaves
  // only "c".
  h.Write("drives/c/Windows/Logs/odd.log", "abc");

  struct Case {
    const char* name;
    uploadapi::Diagnostic d;
    std::string want;
    std::string err;
  };
  // Filter ends lines with a plain line feed and gives the last line one even where the file has
  // none, hence the "\n" added to want16 and after the "c".
  const Case cases[] = {
      {"CBS.log by the variable", Ask("file", "%SystemRoot%\\Logs\\CBS\\CBS.log"),
       "Info one\nError two\nWarning three\nfine\n", ""},
      {"the pattern picks lines", Ask("file", "%SystemRoot%\\Logs\\CBS\\CBS.log", "error|warn"),
       "Error two\nWarning three\n", ""},
      {"UTF-16 tail from an even offset", Ask("file", "C:\\Windows\\Logs\\setup16.log", "", 1001), want16 + "\n", ""},
      {"an odd start moves one further", Ask("file", "Windows\\Logs\\odd.log", "", 2), "(last 1 of 3 bytes)\nc\n", ""},
      {"a bad pattern in place of the text", Ask("file", "Windows\\Logs\\odd.log", "("),
       "C:\\Windows\\Logs\\odd.log: pattern: missing ): (?i)(\n", ""},
      {"a folder", Ask("file", "Windows\\Logs\\CBS"), "C:\\Windows\\Logs\\CBS: is a folder (use a listing)\n", ""},
      {"nothing there", Ask("file", "Windows\\Logs\\none.log"), "", "C:\\Windows\\Logs\\none.log: not found"},
      {"no match", Ask("file", "Windows\\Logs\\*.zzz"), "", "C:\\Windows\\Logs\\*.zzz: not found"},
      {"a refused path", Ask("file", "D:\\Drivers"), "", "only the system drive (C:) can be read"},
  };
  for (const Case& c : cases) {
    Answer a = Diagnose(h, c.d);
    EXPECT_EQ(ErrText(a), c.err) << c.name;
    EXPECT_EQ(a.Text, c.want) << c.name;
  }

  // The tail sizes: the default below 1, the request's, and at most 1 MiB.
  struct Tail {
    int64_t asked;
    const char* file;
    std::string header;
    size_t bytes;
  };
  // A tail larger than the file gives the whole file with no header, as the last row shows. 5 <<
  // 20 is 5 MiB, which is cut to 1048576.
  const Tail tails[] = {
      {0, "big.log", "(last 262144 of 307200 bytes)\n", 262144},
      {-5, "big.log", "(last 262144 of 307200 bytes)\n", 262144},
      {4096, "big.log", "(last 4096 of 307200 bytes)\n", 4096},
      {int64_t{5} << 20, "huge.log", "(last 1048576 of 1572864 bytes)\n", 1048576},
      {int64_t{5} << 20, "big.log", "", 307200},
  };
  for (const Tail& t : tails) {
    // Repeats the choice of size that diagFiles makes, so that readTail's exact length can be
    // checked before the filter touches the text.
    auto text = readTail(h.host().files(), std::string("C:\\Windows\\Logs\\") + t.file,
                         t.asked < 1 ? kDefaultTail : std::min<size_t>(t.asked, kMaxTail), "C:");
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with(t.header)) << t.asked;
    // The files hold only ASCII, so each byte read gives one byte of text.
    EXPECT_EQ(text->size(), t.header.size() + t.bytes) << t.asked;
    Answer a = Diagnose(h, Ask("file", std::string("Windows\\Logs\\") + t.file, "", t.asked));
    ASSERT_TRUE(a.Err) << a.Err.error();
    EXPECT_TRUE(a.Text.starts_with(t.header)) << t.asked;
    EXPECT_LE(a.Text.size(), t.header.size() + t.bytes + 1) << t.asked;  // the filter's final line feed
  }
}

TEST(DiagFiles, TwentyFilesShown) {
  testhost::TempHost h;
  // Two-digit numbers make text order the same as number order, so the twenty files shown are 00
  // to 19.
  for (int i = 0; i < 25; ++i) h.Write(fmt::format("drives/c/Windows/Panther/f{:02d}.log", i), fmt::format("line {}\n", i));
  // Lies in the same folder but does not match *.log. Were it counted, the last line would say 6
  // more files.
  h.Write("drives/c/Windows/Panther/other.txt", "not a log\n");
  Answer a = Diagnose(h, Ask("file", "Windows\\Panther\\*.log"));
  ASSERT_TRUE(a.Err) << a.Err.error();
  std::string want;
  for (int i = 0; i < 20; ++i) want += fmt::format("===== C:\\Windows\\Panther\\f{:02d}.log\nline {}\n", i, i);
  want += "(5 more files not shown)\n";
  EXPECT_EQ(a.Text, want);
  // One match has no heading.
  a = Diagnose(h, Ask("file", "Windows\\Panther\\F07.*"));
  // The file is named f07.log, so the capital F also shows that wildcards ignore case.
  EXPECT_EQ(a.Text, "line 7\n");
}

// A listing line: local modification time, size in 12 places, name, "\" after a folder.
std::string Line(time_t when, uint64_t size, const std::string& name) {
  struct tm tm {};
  // Uses the C library directly and not the code under test. Both depend on the machine's time
  // zone, so the expected text holds in any zone.
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}  {:12d}  {}\n", buf, size, name);
}

// Sets the access and the modification time alike. The ASSERT leaves only this helper, so a caller
// carries on after a failure.
void SetTime(const std::string& path, time_t when) {
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DiagList, TwoLevelsInNameOrder) {
  testhost::TempHost h;
  // 1767225600 is midnight, and 3723 seconds are 1 hour, 2 minutes and 3 seconds. Six different
  // fields would expose any that were swapped.
  const time_t t = 1767225600 + 3723;  // 2026-01-01 01:02:03 UTC
  h.Write("drives/c/Windows/INF/setupapi.dev.log", "12345");
  h.Write("drives/c/Windows/INF/b/inner/deep.txt", "deep");
  h.Write("drives/c/Windows/INF/b/one.txt", "1");
  h.Write("drives/c/Windows/INF/a.inf", "[Version]\n");
  // The times are set once all files are written, because creating an entry changes the time of
  // the folder it goes into.
  for (const char* p : {"b/inner/deep.txt", "b/inner", "b/one.txt", "b", "a.inf", "setupapi.dev.log"}) {
    SetTime(h.Path(std::string("drives/c/Windows/INF/") + p), t);
  }
  Answer a = Diagnose(h, Ask("list", "Windows\\INF"));
  ASSERT_TRUE(a.Err) << a.Err.error();
  // "b" is followed at once by its contents, before the next name of the top level. inner is
  // listed as a folder, but deep.txt lies one level further down and must not appear.
  EXPECT_EQ(a.Text, Line(t, 10, "a.inf") + Line(t, 0, "b\\") + Line(t, 0, "b\\inner\\") + Line(t, 1, "b\\one.txt") +
                        Line(t, 5, "setupapi.dev.log"));
  // Matches of a wildcard are named in full; the pattern filters the listing.
  a = Diagnose(h, Ask("list", "Windows\\INF\\*", "\\.inf|\\\\b"));
  ASSERT_TRUE(a.Err) << a.Err.error();
  // The wildcard matches three entries, so folder b gets its own line and is not opened.
  EXPECT_EQ(a.Text, Line(t, 10, "C:\\Windows\\INF\\a.inf") + Line(t, 0, "C:\\Windows\\INF\\b\\"));
  a = Diagnose(h, Ask("list", "Windows\\INF\\setupapi.dev.log"));
  EXPECT_EQ(a.Text, Line(t, 5, "C:\\Windows\\INF\\setupapi.dev.log"));
  a = Diagnose(h, Ask("list", "Windows\\INF\\nothing"));
  EXPECT_EQ(ErrText(a), "C:\\Windows\\INF\\nothing: not found");
}

// The note depends on the number of lines written, not on whether anything was left out, so
// exactly 5000 files get it as well.
TEST(DiagList, StopsAt5000Entries) {
  struct Case {
    size_t files;
    bool stopped;
  };
  for (const Case& c : {Case{4999, false}, Case{5000, true}, Case{5003, true}}) {
    testhost::TempHost h;
    std::filesystem::create_directories(h.Path("drives/c/Drivers"));
    for (size_t i = 0; i < c.files; ++i) {
      std::FILE* f = std::fopen(h.Path(fmt::format("drives/c/Drivers/f{:05d}", i)).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
    Answer a = Diagnose(h, Ask("list", "Drivers"));
    ASSERT_TRUE(a.Err) << a.Err.error();
    size_t lines = Count(a.Text, "\n");
    // One line for each entry up to the limit, and one more for the note.
    EXPECT_EQ(lines, std::min<size_t>(c.files, 5000) + (c.stopped ? 1 : 0)) << c.files;
    EXPECT_EQ(a.Text.ends_with("(stopped at 5000 entries)\n"), c.stopped) << c.files;
  }
}

class RegistryPC : public ::testing::Test {
 protected:
  // Creates the key when it is missing and otherwise adds to it, so several calls can build up one
  // key. The handle closes at the end of each call.
  void Set(const std::string& key, const std::string& name, uint32_t type, std::vector<std::byte> data) {
    auto& r = h.host().registry();
    auto k = r.CreateKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_ALL_ACCESS);
    ASSERT_TRUE(k) << k.error();
    win::KeyHandle owned(&r, *k);
    ASSERT_TRUE(r.SetValue(*k, name, type, data));
  }
  // The bytes 0, 1, 2 and so on, starting again at 0 after 255. The first 64 of them are what
  // hex64 spells out.
  static std::vector<std::byte> Bytes(size_t n) {
    std::vector<std::byte> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = std::byte(i);
    return b;
  }
  // Writes low byte first and adds no zeros of its own, so each case states exactly which
  // terminators its data has.
  static std::vector<std::byte> Multi(const std::u16string& w) {
    std::vector<std::byte> b;
    for (char16_t c : w) {
      b.push_back(std::byte(c & 0xFF));
      b.push_back(std::byte(c >> 8));
    }
    return b;
  }
  testhost::TempHost h;
};

TEST_F(RegistryPC, ValueTexts) {
  const std::string key = "SYSTEM\\Setup\\Values";
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<std::byte> data;
    std::string want;
  };
  // 64 bytes is the longest binary value shown whole. The case of 100 bytes shows the same text
  // with its length in front and "..." behind.
  std::string hex64;
  for (int i = 0; i < 64; ++i) hex64 += fmt::format("{}{:02x}", i ? " " : "", i);
  auto dword = [](uint32_t v) { return std::vector<std::byte>{std::byte(v), std::byte(v >> 8), std::byte(v >> 16), std::byte(v >> 24)}; };
  // Byte 0 is 255 and byte 4 is 1, giving 4294967296 + 255 = 4294967551. A value cut to 32 bits
  // would show 255.
  std::vector<std::byte> qword(8);
  qword[0] = std::byte(0xff);
  qword[4] = std::byte(1);
  // The lists are built with an explicit length because a zero inside a literal would otherwise
  // end the string. The last two rows sit on either side of the 65536-byte buffer.
  const Case cases[] = {
      {"dword", win::REG_DWORD, dword(10), "10 (0xa)"},
      {"qword", win::REG_QWORD, qword, "4294967551 (0x1000000ff)"},
      {"string", win::REG_SZ, win::RegStringData("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {"expandable, not expanded", win::REG_EXPAND_SZ, win::RegStringData("%SystemRoot%\\x"), "\"%SystemRoot%\\\\x\""},
      {"list", win::REG_MULTI_SZ, Multi(std::u16string(u"a\0b c\0\0", 7)), "[\"a\" \"b c\"]"},
      {"empty list", win::REG_MULTI_SZ, Multi(std::u16string(u"\0", 1)), "[]"},
      {"binary of 64 bytes", win::REG_BINARY, Bytes(64), "binary: " + hex64},
      {"binary of 100 bytes", win::REG_BINARY, Bytes(100), "binary, 100 bytes: " + hex64 + " ..."},
      {"no data", win::REG_NONE, {}, "binary: "},
      {"larger than the buffer", win::REG_BINARY, Bytes(65537), "(More data is available.)"},
      {"just fits the buffer", win::REG_BINARY, Bytes(65536), "binary, 65536 bytes: " + hex64 + " ..."},
  };
  // Each case is stored as a value named after the case, and read back by that name below.
  for (const Case& c : cases) Set(key, c.name, c.type, c.data);
  auto& r = h.host().registry();
  auto k = r.OpenKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ);
  ASSERT_TRUE(k) << k.error();
  win::KeyHandle owned(&r, *k);
  for (const Case& c : cases) EXPECT_EQ(regValue(r, *k, c.name), c.want) << c.name;
  // A missing value is text in parentheses and not a failure, the same form as for a value that is
  // too large.
  EXPECT_EQ(regValue(r, *k, "missing"), "(The system cannot find the file specified.)");
}

TEST_F(RegistryPC, DumpTwoLevelsDeep) {
  // The empty name is the key's default value, which sorts first and is shown as (Default). b is
  // set before a, and Two before One, so the expected order can only come from sorting.
  Set("SYSTEM\\Setup\\Status", "", win::REG_SZ, win::RegStringData("default"));
  Set("SYSTEM\\Setup\\Status", "b", win::REG_DWORD, {std::byte(1), {}, {}, {}});
  Set("SYSTEM\\Setup\\Status", "a", win::REG_SZ, win::RegStringData("x"));
  Set("SYSTEM\\Setup\\Status\\Two", "v", win::REG_SZ, win::RegStringData("2"));
  // Two levels below the requested key: Deep and Deeper are named on the "subkeys:" line, and
  // their values stay out.
  Set("SYSTEM\\Setup\\Status\\Two\\Deep", "hidden", win::REG_SZ, win::RegStringData("not shown"));
  Set("SYSTEM\\Setup\\Status\\Two\\Deeper", "hidden", win::REG_SZ, win::RegStringData("not shown"));
  Set("SYSTEM\\Setup\\Status\\One", "v", win::REG_SZ, win::RegStringData("1"));
  const std::string want =
      "[HKLM\\SYSTEM\\Setup\\Status]\n"
      "  (Default) = \"default\"\n"
      "  a = \"x\"\n"
      "  b = 1 (0x1)\n"
      "[HKLM\\SYSTEM\\Setup\\Status\\One]\n"
      "  v = \"1\"\n"
      "[HKLM\\SYSTEM\\Setup\\Status\\Two]\n"
      "  v = \"2\"\n"
      "  subkeys: Deep, Deeper\n";
  // The "HKLM:" spelling and the doubled backslash are both cleaned away, so the headings show the
  // plain key.
  Answer a = Diagnose(h, Ask("registry", "HKLM:\\SYSTEM\\Setup\\\\Status"));
  ASSERT_TRUE(a.Err) << a.Err.error();
  EXPECT_EQ(a.Text, want);
  // The pattern works on whole lines and ignores case, so only the line naming the deeper subkeys
  // remains.
  a = Diagnose(h, Ask("registry", "HKLM\\SYSTEM\\Setup\\Status", "deep"));
  EXPECT_EQ(a.Text, "  subkeys: Deep, Deeper\n");

  // HKCU is not taken as another root. It is read as a key name below HKLM, which is not among the
  // readable ones.
  a = Diagnose(h, Ask("registry", "HKCU\\Software"));
  EXPECT_TRUE(ErrText(a).starts_with("HKLM\\HKCU\\Software is not a key diagnostics may read (")) << ErrText(a);
  a = Diagnose(h, Ask("registry", "SYSTEM\\Setup\\Nope"));
  EXPECT_EQ(ErrText(a), "HKLM\\SYSTEM\\Setup\\Nope: The system cannot find the file specified.");
  // The heading is written only after the key has opened, so nothing precedes this error.
  EXPECT_EQ(a.Text, "");
}

TEST_F(RegistryPC, LargeDumpNamesTheRest) {
  // Each subkey's dump is 30,037 bytes of text: past 1 MiB the other subkeys are only named.
  const std::string big(30000, 'z');
  // 40 dumps would come to about 1.2 million bytes, so the limit is reached with some subkeys
  // still to go.
  for (int i = 0; i < 40; ++i) {
    Set(fmt::format("SYSTEM\\Setup\\Big\\k{:02d}", i), "v", win::REG_SZ, win::RegStringData(big));
  }
  Answer a = Diagnose(h, Ask("registry", "SYSTEM\\Setup\\Big"));
  ASSERT_TRUE(a.Err) << a.Err.error();
  // The search text ends in "Big\k", so it counts the subkeys' headings and neither the requested
  // key's heading nor the closing list of names.
  size_t dumped = Count(a.Text, "[HKLM\\SYSTEM\\Setup\\Big\\k");
  EXPECT_EQ(dumped, 35u);  // after 34 the text is 1,021,282 bytes, after 35 it is past 1 MiB
  std::string rest;
  for (int i = 35; i < 40; ++i) rest += fmt::format("{}k{:02d}", i > 35 ? ", " : "", i);
  EXPECT_TRUE(a.Text.ends_with("  subkeys: " + rest + "\n")) << a.Text.substr(a.Text.size() - 200);
  // The size is tested only before each subkey, so one full dump may go past the limit. The 100
  // leaves room for the line of names.
  EXPECT_LT(a.Text.size(), kMaxRegistryText + 30037 + 100);
}

// pnputil's answers, canned on the stand-in: what is run, how its output is decoded and
// filtered, its exit code, its time limit.
class PnputilPC : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replacement reads the members when it runs, not when it is installed, so a test can set
    // reply, exit_code or hang after SetUp.
    standin::OverrideTool(h.host(), "pnputil.exe",
                          [this](standin::Host&, const base::Context& ctx, const win::ProcessSpec& spec,
                                 win::ProcessOutput& out) -> base::Status {
                            runs.push_back(spec);
                            if (hang) {
                              // Sleeps until the time is up or the context ends, and returns the
                              // context's error in the second case.
                              if (auto st = base::Sleep(ctx, std::chrono::seconds(30)); !st) return st;
                            }
                            out.exit_code = exit_code;
                            out.out = reply;
                            return {};
                          });
  }
  testhost::TempHost h;
  std::vector<win::ProcessSpec> runs;
  std::string reply;
  uint32_t exit_code = 0;
  bool hang = false;
};

TEST_F(PnputilPC, DevicesAndDrivers) {
  // pnputil writes UTF-16 when its output is a pipe.
  std::string text = "Instance ID: PCI\\VEN_8086\r\nDriver Name: oem3.inf\r\nStatus: Problem\r\n";
  reply = "\xFF\xFE";
  // Each ASCII character followed by a zero byte is UTF-16 with the low byte first, as the mark in
  // front of it announces.
  for (char c : text) reply += std::string{c, '\0'};
  struct Case {
    uploadapi::Diagnostic d;
    std::vector<std::string> args;
    std::string want;
  };
  // "PROBLEM" adds /problem because case is ignored, while "problems" is a different word and adds
  // nothing.
  const Case cases[] = {
      {Ask("devices", ""), {"/enum-devices", "/drivers"}, "Instance ID: PCI\\VEN_8086\nDriver Name: oem3.inf\nStatus: Problem\n"},
      {Ask("devices", "PROBLEM", "oem"), {"/enum-devices", "/drivers", "/problem"}, "Driver Name: oem3.inf\n"},
      {Ask("devices", "problems"), {"/enum-devices", "/drivers"}, "Instance ID: PCI\\VEN_8086\nDriver Name: oem3.inf\nStatus: Problem\n"},
      {Ask("drivers", "", "status"), {"/enum-drivers"}, "Status: Problem\n"},
  };
  for (const Case& c : cases) {
    // Leaves only this case's run in the list, so a size of 1 also shows that pnputil was started
    // once.
    runs.clear();
    Answer a = Diagnose(h, c.d);
    ASSERT_TRUE(a.Err) << a.Err.error();
    EXPECT_EQ(a.Text, c.want);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "C:\\Windows\\System32\\pnputil.exe");
    EXPECT_EQ(runs[0].args, c.args);
    EXPECT_TRUE(runs[0].hide_window);
    // Other creation flags may be set too, so only this bit is compared.
    EXPECT_EQ(runs[0].creation_flags & win::CREATE_NO_WINDOW, win::CREATE_NO_WINDOW);
    EXPECT_TRUE(runs[0].merge_stderr);
  }
}

// The pattern matches no line of the reply, so filtering would leave none of it. The text even
// keeps its carriage returns, which the filter would have removed.
TEST_F(PnputilPC, AFailedRunKeepsItsOutputUnfiltered) {
  reply = "Failed to enumerate.\r\n[%1 template]\r\n";
  exit_code = 5;
  Answer a = Diagnose(h, Ask("drivers", "", "nothing matches this"));
  EXPECT_EQ(ErrText(a), "exit status 5");
  EXPECT_EQ(a.Text, reply);
}

TEST_F(PnputilPC, TimeLimit) {
  hang = true;
  auto start = std::chrono::steady_clock::now();
  // The tool would sleep for 30 seconds against a limit of 50 ms. The bound of 10 seconds below
  // leaves room for a slow machine and still tells a stopped run from a finished one.
  Answer a = diagnose(base::Background(), Ask("devices", ""), h.host(), std::chrono::milliseconds(50));
  ASSERT_FALSE(a.Err);
  EXPECT_TRUE(base::Is(a.Err.error(), base::kDeadlineExceeded)) << a.Err.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A pattern that does not compile fails every kind but "file", which shows the error in place of
// each file's text; an unknown kind is refused.
TEST_F(PnputilPC, BadPatternAndUnknownKind) {
  h.Write("drives/c/Windows/Logs/a.log", "a\n");
  h.Write("drives/c/Windows/Logs/b.log", "b\n");
  reply = "listing\r\n";
  // The key must exist, or the registry request would fail on opening it before the pattern is
  // ever looked at.
  auto& r = h.host().registry();
  auto k = r.CreateKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k);
  ASSERT_TRUE(r.CloseKey(*k));
  for (const char* kind : {"list", "devices", "drivers", "registry"}) {
    // "Windows\Logs" matters only to the listing: the drivers kind ignores the path, and for
    // devices it is simply not "problem".
    Answer a = Diagnose(h, Ask(kind, std::string(kind) == "registry" ? "SYSTEM\\Setup" : "Windows\\Logs", "("));
    EXPECT_EQ(ErrText(a), "pattern: missing ): (?i)(") << kind;
    EXPECT_EQ(a.Text, "") << kind;
  }
  Answer a = Diagnose(h, Ask("file", "Windows\\Logs\\*.log", "("));
  ASSERT_TRUE(a.Err) << a.Err.error();
  EXPECT_EQ(a.Text,
            "===== C:\\Windows\\Logs\\a.log\nC:\\Windows\\Logs\\a.log: pattern: missing ): (?i)(\n"
            "===== C:\\Windows\\Logs\\b.log\nC:\\Windows\\Logs\\b.log: pattern: missing ): (?i)(\n");
  // Kinds are compared exactly, so "File" is as unknown as "exec" or an empty kind.
  for (const char* kind : {"File", "exec", ""}) {
    a = Diagnose(h, Ask(kind, "Windows\\Logs"));
    EXPECT_EQ(ErrText(a), "unknown diagnostic " + base::Quote(kind));
  }
}

TEST(Diagnose, SystemDriveFromTheEnvironment) {
  struct Case {
    const char* drive;
    std::string err;
  };
  // "C:\" is not a drive letter and a colon alone, so it falls back to C: just as an empty value
  // does, and the request for D: is refused. Only "D:" makes D: the system drive.
  for (const Case& c : {Case{"D:", ""}, Case{"C:\\", "only the system drive (C:) can be read"},
                        Case{"", "only the system drive (C:) can be read"}}) {
    testhost::TempHost h(base::Json{{"environment", {{"SystemDrive", c.drive}}}});
    h.Write("drives/d/Drivers/x.inf", "[Version]\n");
    Answer a = Diagnose(h, Ask("file", "D:\\Drivers\\x.inf"));
    EXPECT_EQ(ErrText(a), c.err) << c.drive;
    if (c.err.empty()) {
      EXPECT_EQ(a.Text, "[Version]\n");
    }
  }
}

}  // namespace
}  // namespace diag

/*
 * Checks the diagnostics rules on plain strings, so no file or registry key is opened. Most tests
 * walk a table whose rows hold an input and the exact result wanted, and the row's name or pattern
 * is printed when a check fails. The path and key tables also hold refusals, compared by their
 * whole text, which shows which rule refused the input and not merely that one did. Those texts
 * quote the folder and key lists spelled out below, so a change to either list in diag.h must be
 * repeated here.
 */
#include "internal/diag/diag.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace diag {
namespace {

// Spelled out instead of joined from kFolders: an entry added, dropped or moved there makes the
// tests fail until it is repeated here.
const std::string kFolderList =
    "Windows\\Panther, Windows\\INF, Windows\\Logs, Windows\\Setup, Windows\\System32\\Sysprep\\Panther, "
    "Windows\\System32\\LogFiles\\Setupcln, Windows\\debug, ProgramData\\ferrowick\\logs, Drivers";
const std::string kKeyList =
    "SYSTEM\\Setup, SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion, SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup, "
    "SYSTEM\\CurrentControlSet\\Control\\Class, SYSTEM\\CurrentControlSet\\Services, "
    "SYSTEM\\DriverDatabase\\DriverPackages, SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall, "
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DriverSearching";

// `full` is the path after cleaning, with the drive in front, because CleanPath checks the folder
// last, on the rebuilt path. A request for "\\.\\" is therefore quoted as "C:\\".
std::string outside(const std::string& full) {
  return full + " is not in a folder diagnostics may read (" + kFolderList + ")";
}

TEST(Lists, RefusalsQuoteThemInOrder) {
  EXPECT_EQ(FolderList(), kFolderList);
  EXPECT_EQ(KeyList(), kKeyList);
}

TEST(SystemDrive, ADriveLetterAndAColonElseC) {
  EXPECT_EQ(SystemDrive("D:"), "D:");
  EXPECT_EQ(SystemDrive("c:"), "c:");
  // Each value breaks one condition at least: "C:\\" has three characters, "1:" and "%:" have no
  // letter in front, and "ab" has no colon. The fallback is a capital "C:", while an accepted
  // value such as "c:" keeps its case.
  for (const char* bad : {"", "C", "C:\\", "CD:", "\\\\", "1:", "%:", "ab"}) EXPECT_EQ(SystemDrive(bad), "C:") << bad;
}

// Every way a requested path might reach beyond the readable folders, and what becomes of it:
// refused with its text, or accepted as a path that can only name something inside them (what
// the real-place check of the operations confines further).
TEST(CleanPath, SecurityTable) {
  // When `ok` is false, `want` holds the complete refusal.
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the clean path, or the refusal
    bool ok;
  };
  // Longer than the 255 characters Windows file systems commonly allow for one name. CleanPath
  // does not look at length, so the row using it expects acceptance.
  const std::string longName(300, 'a');
  const std::string longPath = "Windows\\Logs\\" + longName + "\\" + longName + ".log";
  // Many rows depend on the order of steps in CleanPath. The variable is replaced before the drive
  // is removed, and only at the start, so "C:%SystemRoot%\\Logs" still holds a percent sign and is
  // refused. "%SystemRoot%..\\Users" turns into "\\Windows..\\Users", whose first part ends in a
  // point. In "Windows\\Logs\\*\\." the star is the third of four parts, so it is refused although
  // the final "." would have been dropped. The strings with a NUL give their length, since a plain
  // literal would end at the NUL and leave an acceptable path.
  const Case cases[] = {
      // Accepted, and where.
      {"SystemRoot variable", "%SystemRoot%\\Logs\\CBS\\CBS.log", "C:\\Windows\\Logs\\CBS\\CBS.log", true},
      {"windir variable in other case", "%WINDIR%\\inf\\setupapi.dev.log", "C:\\Windows\\inf\\setupapi.dev.log", true},
      {"drive in lower case", "c:\\Windows\\Panther\\setupact.log", "C:\\Windows\\Panther\\setupact.log", true},
      {"mixed case kept", "WINDOWS\\panther", "C:\\WINDOWS\\panther", true},
      {"forward slashes", "C:/Windows/Logs/CBS/CBS.log", "C:\\Windows\\Logs\\CBS\\CBS.log", true},
      {"blanks around", "  \\Drivers\\x.inf \t", "C:\\Drivers\\x.inf", true},
      {"doubled and trailing backslashes", "Windows\\\\Logs\\.\\CBS\\", "C:\\Windows\\Logs\\CBS", true},
      {"drive-relative form", "C:Windows\\Logs", "C:\\Windows\\Logs", true},
      {"wildcard in the last part", "Windows\\Panther\\*.log", "C:\\Windows\\Panther\\*.log", true},
      {"question mark in the last part", "Drivers\\net?.inf", "C:\\Drivers\\net?.inf", true},
      {"8.3 name below a folder (real place checked when read)", "Windows\\Logs\\WINDOW~1.LOG", "C:\\Windows\\Logs\\WINDOW~1.LOG", true},
      {"over-long path (fails when opened)", longPath, "C:\\" + longPath, true},
      {"a name with inner dots", "Windows\\Logs\\a..b.log", "C:\\Windows\\Logs\\a..b.log", true},
      {"device-like prefix only", "Windows\\Logs\\console.log", "C:\\Windows\\Logs\\console.log", true},
      {"COM with two digits", "Windows\\Logs\\COM10", "C:\\Windows\\Logs\\COM10", true},

      // Refused before anything is opened.
      {"empty", " \t ", "no path", false},
      {"dot dot", "Windows\\Logs\\..\\System32", "\"..\" is not allowed", false},
      {"dot dot after a legal prefix", "Windows\\Logs\\..\\..\\Users", "\"..\" is not allowed", false},
      {"dot dot with slashes", "Windows/Logs/../../Users/x", "\"..\" is not allowed", false},
      {"dot dot after the variable", "%SystemRoot%\\..\\Users", "\"..\" is not allowed", false},
      {"dot dot glued to the variable", "%SystemRoot%..\\Users", "\"Windows..\" is not a valid name", false},
      {"other drive", "D:\\Drivers", "only the system drive (C:) can be read", false},
      {"other drive with slash", "d:/Windows/Logs", "only the system drive (C:) can be read", false},
      {"UNC", "\\\\server\\share\\Windows\\Logs", "network and device paths are not allowed", false},
      {"UNC with slashes", "//server/share", "network and device paths are not allowed", false},
      {"long path prefix", "\\\\?\\C:\\Windows\\Logs\\x.log", "network and device paths are not allowed", false},
      {"device namespace", "\\\\.\\PhysicalDrive0", "network and device paths are not allowed", false},
      {"device namespace with slashes", "/\\.\\C:\\Windows\\Logs", "network and device paths are not allowed", false},
      {"environment variable", "%TEMP%\\x.log", "environment variables other than %SystemRoot% are not allowed", false},
      {"variable inside", "Windows\\Logs\\%USERPROFILE%", "environment variables other than %SystemRoot% are not allowed", false},
      {"variable after the drive", "C:%SystemRoot%\\Logs", "environment variables other than %SystemRoot% are not allowed", false},
      {"lone percent", "Windows\\Logs\\100%.log", "environment variables other than %SystemRoot% are not allowed", false},
      {"wildcard in a folder", "Windows\\*\\setupact.log", "wildcards are only allowed in the last part of a path", false},
      {"question mark in a folder", "Windows\\Log?\\x", "wildcards are only allowed in the last part of a path", false},
      {"wildcard before a dropped dot", "Windows\\Logs\\*\\.", "wildcards are only allowed in the last part of a path", false},
      {"wildcard over the root folder", "Windows\\Panth*", outside("C:\\Windows\\Panth*"), false},
      {"alternate data stream", "Windows\\Logs\\x.log:secret", "\"x.log:secret\" is not a valid name", false},
      {"default data stream", "Windows\\Logs\\x.log::$DATA", "\"x.log::$DATA\" is not a valid name", false},
      {"colon after the drive", "C::\\Windows\\Logs", "\":\" is not a valid name", false},
      {"second drive inside", "Windows\\Logs\\D:\\x", "\"D:\" is not a valid name", false},
      {"less-than", "Windows\\Logs\\a<b", "\"a<b\" is not a valid name", false},
      {"greater-than", "Windows\\Logs\\a>b", "\"a>b\" is not a valid name", false},
      {"double quote", "Windows\\Logs\\a\"b", "\"a\\\"b\" is not a valid name", false},
      {"vertical bar", "Windows\\Logs\\a|b", "\"a|b\" is not a valid name", false},
      {"trailing point", "Windows\\Logs\\x.", "\"x.\" is not a valid name", false},
      {"three points", "Windows\\Logs\\...\\x", "\"...\" is not a valid name", false},
      {"trailing blank", "Windows\\Logs \\x", "\"Logs \" is not a valid name", false},
      {"root folder with a trailing point", "Windows.\\Logs", "\"Windows.\" is not a valid name", false},
      {"NUL character", std::string("Windows\\Logs\\x.log\0.txt", 23), "\"x.log\\x00.txt\" is not a valid name", false},
      {"NUL character ending a folder", std::string("Windows\\Logs\0\\..\\..\\x", 21), "\"Logs\\x00\" is not a valid name", false},
      {"control character", "Windows\\Logs\\a\tb", "\"a\\tb\" is not a valid name", false},
      {"device CON", "Windows\\Logs\\CON", "\"CON\" is a device name", false},
      {"device nul with an extension", "Windows\\Logs\\nul.txt", "\"nul.txt\" is a device name", false},
      {"device COM1", "Windows\\Logs\\com1", "\"com1\" is a device name", false},
      {"device LPT with a superscript", "Windows\\Logs\\LPT\u00b9.log", "\"LPT\u00b9.log\" is a device name", false},
      {"device before a blank and an extension", "Windows\\Logs\\aux .log", "\"aux .log\" is a device name", false},
      {"device as a folder", "Windows\\Logs\\PRN\\x", "\"PRN\" is a device name", false},
      {"console input", "Windows\\Logs\\CONIN$", "\"CONIN$\" is a device name", false},
      {"prefix of an allowed folder", "Windows\\PantherX", outside("C:\\Windows\\PantherX"), false},
      {"parent of an allowed folder", "Windows", outside("C:\\Windows"), false},
      {"drive root", "C:\\", outside("C:\\"), false},
      {"only dots and slashes", "\\.\\", outside("C:\\"), false},
      {"8.3 name of an allowed folder", "WINDOW~1\\Logs\\x", outside("C:\\WINDOW~1\\Logs\\x"), false},
      {"8.3 name of a folder outside", "PROGRA~1\\x", outside("C:\\PROGRA~1\\x"), false},
      {"folder outside", "Users\\Admin\\NTUSER.DAT", outside("C:\\Users\\Admin\\NTUSER.DAT"), false},
      {"the hive folder", "%SystemRoot%\\System32\\config\\SAM", outside("C:\\Windows\\System32\\config\\SAM"), false},
  };
  for (const Case& c : cases) {
    auto got = CleanPath(c.in, "C:");
    if (c.ok) {
      // ASSERT leaves the whole test at the first wrong outcome, so the line below never reads the
      // value of a refused path.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": accepted as " << *got;
      // The whole text is compared because a path can break several rules: "D:\\Drivers" has to be
      // stopped by its drive, before its folder is looked at.
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

TEST(CleanPath, OtherSystemDrive) {
  // The drive in the answer comes from the second argument, not from the request: "d:\\Drivers"
  // comes back as "D:\\Drivers". In the last check Drivers is a listed folder, so only the drive
  // can cause the refusal.
  EXPECT_EQ(*CleanPath("%SystemRoot%\\Logs", "D:"), "D:\\Windows\\Logs");
  EXPECT_EQ(*CleanPath("d:\\Drivers", "D:"), "D:\\Drivers");
  EXPECT_EQ(CleanPath("C:\\Drivers", "D:").error().Text(), "only the system drive (D:) can be read");
}

TEST(InRoots, FoldersAndBelowWithoutRegardToCase) {
  for (const char* yes : {"Windows\\Panther", "windows\\inf\\x", "DRIVERS", "ProgramData\\ferrowick\\logs\\a\\b",
                          "Windows\\System32\\LogFiles\\Setupcln"}) {
    EXPECT_TRUE(InRoots(yes)) << yes;
  }
  // An entry must be followed by a backslash or by the end. "Windows\\Panther" is 15 characters
  // long and the next one in "Windows\\Panther.old" is a point, so that is a different folder.
  // "\\Drivers" fails because InRoots expects a path already cleaned, without a leading backslash.
  for (const char* no : {"", "Windows", "Windows\\PantherX", "Windows\\Panther.old", "DriversX\\a", "\\Drivers",
                         "Windows\\System32", "ProgramData\\ferrowick"}) {
    EXPECT_FALSE(InRoots(no)) << no;
  }
}

TEST(CleanKey, ListedKeysAndBelowOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool ok;
  };
  // `k` is the key after the root name has been taken off. HKCU is not a root name CleanKey knows,
  // so it stays in the key and the refusal reads "HKLM\\HKCU\\Software".
  auto refused = [](const std::string& k) { return "HKLM\\" + k + " is not a key diagnostics may read (" + kKeyList + ")"; };
  // Accepted keys keep the case of the request, as the lower-case row shows. Root names are tried
  // in a fixed order, the long one before "HKLM\\", so in
  // "HKLM\\HKEY_LOCAL_MACHINE\\SYSTEM\\Setup" only the first name is removed and the rest matches
  // no listed key. The NUL row passes its length of 16, or the string would end at "a" and be
  // accepted.
  const Case cases[] = {
      {"PowerShell drive with a doubled backslash", "HKLM:\\SYSTEM\\Setup\\\\Status", "SYSTEM\\Setup\\Status", true},
      {"full root name", "HKEY_LOCAL_MACHINE\\SYSTEM\\Setup", "SYSTEM\\Setup", true},
      {"short root name in other case", "hklm\\software\\microsoft\\windows nt\\currentversion",
       "software\\microsoft\\windows nt\\currentversion", true},
      {"slashes and blanks", "  HKLM/SYSTEM/CurrentControlSet/Services/disk/  ", "SYSTEM\\CurrentControlSet\\Services\\disk", true},
      {"leading backslash", "\\SYSTEM\\Setup", "SYSTEM\\Setup", true},
      {"no root name", "SYSTEM\\DriverDatabase\\DriverPackages\\x", "SYSTEM\\DriverDatabase\\DriverPackages\\x", true},
      {"current user", "HKCU\\Software", refused("HKCU\\Software"), false},
      {"a listed key's parent", "HKLM\\SYSTEM", refused("SYSTEM"), false},
      {"a prefix of a listed key", "HKLM\\SYSTEM\\SetupX", refused("SYSTEM\\SetupX"), false},
      {"the accounts database", "HKLM\\SAM\\SAM", refused("SAM\\SAM"), false},
      {"empty", "", refused(""), false},
      {"only the root", "HKLM:\\", refused("HKLM:"), false},  // the end backslash goes first
      {"dot dot", "HKLM\\SYSTEM\\Setup\\..\\..\\SAM", "\"..\" is not allowed", false},
      {"dot dot with slashes", "SYSTEM/Setup/../../SECURITY", "\"..\" is not allowed", false},
      {"NUL character", std::string("SYSTEM\\Setup\\a\0b", 16), "\"a\\x00b\" is not a valid name", false},
      {"root names twice", "HKLM\\HKEY_LOCAL_MACHINE\\SYSTEM\\Setup", refused("HKEY_LOCAL_MACHINE\\SYSTEM\\Setup"), false},
  };
  for (const Case& c : cases) {
    auto got = CleanKey(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // The value is put into the message only when the assertion fails, which is just when there
      // is one.
      ASSERT_FALSE(got) << c.name << ": accepted as " << *got;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Filter, LinesThatMatchWithoutTheTemplates) {
  struct Case {
    const char* name;
    std::string text, pattern, want;
  };
  // Filter drops a carriage return that stands directly before a line feed, then trims those left
  // at the end of each line: "a\r\r\n" becomes "a\r\n" and then "a". One final line feed is
  // removed before splitting, so "a\n\n" yields the lines "a" and "" and comes back unchanged. The
  // template check ignores blanks around the line and needs both brackets and a percent sign,
  // which is why "[not a template]" stays. Every line is matched alone, so "^" means the start of
  // a line.
  const Case cases[] = {
      {"either word in any case", "one Error here\r\nfine\nWARNING: x\nwarned\n", "error|warn",
       "one Error here\nWARNING: x\nwarned\n"},
      {"empty pattern keeps all", "a\r\nb\r\n", "", "a\nb\n"},
      {"templates dropped", "  [%1 of %2]  \r\n[not a template]\n[50%]\nreal\n", "", "[not a template]\nreal\n"},
      {"template dropped even when it matches", "[error %1]\nerror\n", "error", "error\n"},
      {"trailing carriage returns removed", "a\r\r\nb\r", "", "a\nb\n"},
      {"no final line feed", "a\nb", "b", "b\n"},
      {"one final line feed dropped only", "a\n\n", "", "a\n\n"},
      {"no text", "", "", ""},
      {"nothing matches", "a\nb\n", "zzz", ""},
      {"case folding turned off by the pattern itself", "ERROR\nerror\n", "(?-i)error", "error\n"},
      {"perl classes", "id 123\nid x\n", "\\d+", "id 123\n"},
      {"anchors per line", "start x\nx start\n", "^start", "start x\n"},
  };
  for (const Case& c : cases) {
    auto got = Filter(c.text, c.pattern);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Filter, BadPatternsFailWithTheCompilersReason) {
  struct Case {
    const char* pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"(", "missing )"},
      {"(a)\\1", "invalid escape sequence"},  // no back-references
      {"a{2,1}", "invalid repetition size"},
      {"(?<name", "invalid perl operator"},
      {")(?s).*(", "unexpected )"},  // cannot close the "(?i)" group in front of it
  };
  for (const Case& c : cases) {
    // The text hardly matters, since the pattern is compiled before any line is looked at.
    auto got = Filter("a\n", c.pattern);
    ASSERT_FALSE(got) << c.pattern;
    // Only the start is compared, because RE2 can add the offending piece of the pattern after its
    // reason.
    EXPECT_TRUE(got.error().Text().starts_with(std::string("pattern: ") + c.reason)) << got.error();
  }
}

// A pattern whose backtracking would take exponential time runs in linear time under RE2.
TEST(Filter, CatastrophicPatternStaysLinear) {
  std::string text;
  // Each line is 60 letters and a line feed, about 122,000 bytes in all. With no "b" or "c" in it
  // neither branch can match, so a backtracking matcher would have to try every way to split a
  // line: 2^59 for "(a+)+" alone.
  for (int i = 0; i < 2000; ++i) text += std::string(60, 'a') + "\n";
  auto start = std::chrono::steady_clock::now();
  auto got = Filter(text, "(a+)+$b|(a|aa)*c");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
  // The bound is wide, so a slow machine still passes while exponential time could not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Decode, TheFourEncodings) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The length is needed because the second byte is already 0. Low bytes come first, so AC 20 is
  // U+20AC, the euro sign.
  const std::string utf16 = std::string("h\0i\0 \0\xac\x20", 8);  // "hi €"
  // Without a mark, `utf16` is recognised by its second and fourth bytes being 0 and its first
  // not; swapping that pattern or having only three bytes leaves the input as UTF-8, zeros
  // included. D834 and DD1E together make U+1D11E. In "malformed runs" three bad bytes in a row
  // give a single "?". The literal after the UTF-8 mark is split in pieces because a hex escape
  // would otherwise take the following "a" or "b" as another digit.
  const Case cases[] = {
      {"UTF-16 with a mark", "\xFF\xFE" + utf16, "hi \u20ac"},
      {"UTF-16 without a mark", utf16, "hi \u20ac"},
      {"UTF-16 odd last byte dropped", "\xFF\xFE" + utf16 + "x", "hi \u20ac"},
      {"UTF-16 surrogate pair", std::string("\xFF\xFE\x34\xD8\x1E\xDD", 6), "\U0001D11E"},
      {"UTF-16 unpaired surrogate", std::string("\xFF\xFE\x34\xD8x\0", 6), "\uFFFDx"},
      {"UTF-16 lone low surrogate", std::string("\xFF\xFE\x1E\xDD", 4), "\uFFFD"},
      {"UTF-8 mark", "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", "gr\u00fc\u00df"},
      {"UTF-8 mark then malformed", "\xEF\xBB\xBF" "a\xFF\xFE" "b", "a?b"},
      {"plain UTF-8", "gr\xC3\xBC\xC3\x9F", "gr\u00fc\u00df"},
      {"malformed runs", "a\xFF\xFF\xC3z\x80", "a?z?"},
      {"first byte zero is not UTF-16", std::string("\0a\0b", 4), std::string("\0a\0b", 4)},
      {"three bytes are not UTF-16", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
      {"mark only", "\xFF\xFE", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.in), c.want) << c.name;
}

TEST(Cap, KeepsTheEndFromAWholeLine) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
    bool cut;
  };
  // 5004 bytes in all, with the line feed at offset 5000, past the 4096 bytes Cap searches.
  const std::string late = std::string(5000, 'a') + "\nend";  // line feed beyond the first 4 KiB of the tail
  // The text "first\nsecond\nthird" has 18 bytes. A limit of 14 leaves "t\nsecond\nthird", and
  // dropping everything through the first line feed gives "second\nthird". A text exactly as long
  // as the limit is not cut. In the last row the tail is `late` itself and it stays whole,
  // although it begins in the middle of a line.
  const Case cases[] = {
      {"short", "abc\ndef", 7, "abc\ndef", false},
      {"empty", "", 0, "", false},
      {"cut at a line", "first\nsecond\nthird", 14, "second\nthird", true},
      {"cut at the last line", "first\nsecond\nthird", 7, "third", true},
      {"line feed is the first byte of the tail", "ab\ncd", 3, "cd", true},
      {"no line feed", "abcdef", 3, "def", true},
      {"line feed too far in", "x" + late, late.size(), late, true},
  };
  for (const Case& c : cases) {
    auto [got, cut] = Cap(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
  }
}

TEST(Cap, LargeAnswerFitsTheLimit) {
  std::string text;
  // Runs until the text is more than 100 bytes over the limit, so a cut is certain.
  for (int i = 0; text.size() <= kMaxAnswer + 100; ++i) text += "line " + std::to_string(i) + "\n";
  auto [got, cut] = Cap(text, kMaxAnswer);
  EXPECT_TRUE(cut);
  EXPECT_LE(got.size(), kMaxAnswer);
  // Cap gives up at most the rest of one line here. The lines near the cut are 11 bytes long, far
  // below the 4096 allowed.
  EXPECT_GT(got.size(), kMaxAnswer - 4096);
  // Together with the last check this shows that the answer starts at a whole line and is the
  // untouched end of the text.
  EXPECT_EQ(got.substr(0, 5), "line ");
  EXPECT_TRUE(text.ends_with(got));
}

}  // namespace
}  // namespace diag

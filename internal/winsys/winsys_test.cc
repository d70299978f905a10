#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <regex>

#include "base/text.h"
#include "internal/winsys/bootentry.h"
#include "internal/winsys/copyfile.h"
#include "internal/winsys/powershell.h"
#include "internal/winsys/security.h"
#include "internal/winsys/version.h"
#include "internal/winsys/zipdir.h"
#include "platform/standin/tools.h"
#include "testing/testhost/testhost.h"

namespace winsys {
namespace {

using standin::ScriptRun;

}  // namespace

void PrintTo(const SMBIOSRecord& r, std::ostream* os) {
  *os << "{" << r.UUID << ", " << r.Serial << ", " << r.Manufacturer << ", " << r.Product << "}";
}

namespace {

TEST(PowerShell, EncodesTheScriptAsUTF16LE) {
  // "A", U+00E9 and U+1F600 (a surrogate pair), little-endian, no byte-order mark.
  EXPECT_EQ(EncodeScript("A\xC3\xA9\xF0\x9F\x98\x80"), base::Base64(std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8)));
  EXPECT_EQ(EncodeScript(""), "");
}

TEST(PowerShell, RunsHiddenWithTheEncodedScript) {
  testhost::TempHost h;
  std::vector<std::string> seen_env;
  standin::OverrideScript(h.host(), "t-echo", [&](standin::Host&, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
    seen_env = run.env;
    out.out = "noise\r\nOK done\r\n";
  });
  std::string script = "# quillmoor: t-echo\r\nWrite-Output 'secret text'\r\n";
  auto out = PowerShell(base::Background(), script, {"QX_NAME=Front desk"}, h.host());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "noise\r\nOK done\r\n");
  ASSERT_FALSE(seen_env.empty());
  EXPECT_EQ(seen_env.back(), "QX_NAME=Front desk");
  EXPECT_GT(seen_env.size(), 5u);  // the current environment comes first

  std::string log = h.Read("processes.log");
  auto first = base::ParseJSON(log.substr(0, log.find('\n')));
  ASSERT_TRUE(first);
  // The record of the run (the script's own record comes first, then the process).
  auto lines = std::vector<base::Json>{};
  for (size_t i = 0; i < log.size();) {
    size_t j = log.find('\n', i);
    lines.push_back(*base::ParseJSON(log.substr(i, j - i)));
    i = j + 1;
  }
  const base::Json* run = nullptr;
  for (const auto& l : lines) {
    if (l.contains("program")) run = &l;
  }
  ASSERT_NE(run, nullptr);
  EXPECT_EQ((*run)["program"], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ((*run)["args"], base::Json({"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                        "-EncodedCommand", EncodeScript(WithPrelude(script))}));
  EXPECT_EQ((*run)["creationFlags"], 0x8000000);
  EXPECT_EQ((*run)["hideWindow"], true);
  EXPECT_EQ(log.find("secret text\\r\\n\"]"), std::string::npos);  // never in plain text on the command line

  // Without extra entries the child inherits the environment unchanged.
  ASSERT_TRUE(PowerShell(base::Background(), script, {}, h.host()));
  EXPECT_EQ(seen_env, h.host().system().Environ());
}

TEST(PowerShell, ThePreludeComesAfterTheNamingLine) {
  EXPECT_EQ(WithPrelude("# quillmoor: t-x\r\nWrite-Output 1\r\n"),
            "# quillmoor: t-x\r\n" + std::string(kScriptPrelude) + "Write-Output 1\r\n");
  EXPECT_EQ(WithPrelude("# quillmoor: t-x"), "# quillmoor: t-x\r\n" + std::string(kScriptPrelude));
  EXPECT_EQ(WithPrelude("Write-Output 1\n"), std::string(kScriptPrelude) + "Write-Output 1\n");
  EXPECT_NE(kScriptPrelude.find("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false"),
            std::string_view::npos);
}

TEST(PowerShell, QuoteLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"C:\\", "'C:\\'"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"$env:PATH `n \"x\"", "'$env:PATH `n \"x\"'"},  // nothing expands in a single-quoted literal
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"\u201C\u2017\u00e9", "'\u201C\u2017\u00e9'"},  // other characters stay as they are
      {"x\xE2\x80", "'x\xE2\x80'"},                  // a cut-off sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLiteral(c.in), c.want) << c.in;
}

TEST(PowerShell, ScriptsCarryTheirInputsInTheParameterBlock) {
  std::string s = Script("t-params", {{"Volume", "\\\\?\\Volume{it's}\\"}, {"Since", "5"}}, "Write-Output $Volume\r\n");
  EXPECT_EQ(s, "# quillmoor: t-params\r\n$Volume = '\\\\?\\Volume{it''s}\\'\r\n$Since = '5'\r\n\r\nWrite-Output $Volume\r\n");
  EXPECT_EQ(Script("t-none", {}, "Write-Output 1\r\n"), "# quillmoor: t-none\r\n\r\nWrite-Output 1\r\n");
  // The prelude follows the block, so that the block comes right after the naming comment.
  EXPECT_EQ(WithPrelude(s), "# quillmoor: t-params\r\n$Volume = '\\\\?\\Volume{it''s}\\'\r\n$Since = '5'\r\n\r\n" +
                                std::string(kScriptPrelude) + "Write-Output $Volume\r\n");
  EXPECT_EQ(WithPrelude("# quillmoor: t\n$A = 'x'\n\nWrite-Output $A\n"),
            "# quillmoor: t\n$A = 'x'\n\n" + std::string(kScriptPrelude) + "Write-Output $A\n");
  EXPECT_EQ(WithPrelude("# quillmoor: t\n$A = 'x\n\ny'''\n\nWrite-Output $A\n"),
            "# quillmoor: t\n$A = 'x\n\ny'''\n\n" + std::string(kScriptPrelude) + "Write-Output $A\n");
  // A block that never ends is no block to keep in front.
  EXPECT_EQ(WithPrelude("# quillmoor: t\r\n$A = 'x'\r\n"), "# quillmoor: t\r\n" + std::string(kScriptPrelude) + "$A = 'x'\r\n");

  // What the stand-in host reads from the block is what was put in.
  testhost::TempHost h;
  std::vector<std::string> got;
  std::string text;
  standin::OverrideScript(h.host(), "t-params", [&](standin::Host&, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
    text = run.text;
    if (auto in = standin::ScriptInputs(run, {"Volume", "Note"}, out)) got = *in;
  });
  // A value may hold anything, an empty line too.
  const std::string note = "l'\u2019accueil\r\n\r\n$x = 'y' ; Remove-Item C:\\ \u2018'";
  auto out = PowerShell(base::Background(), Script("t-params", {{"Volume", "C:\\"}, {"Note", note}}, "Write-Output 1\r\n"), {},
                        h.host());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\", note}));
  EXPECT_NE(text.find("\r\n\r\n" + std::string(kScriptPrelude) + "Write-Output 1\r\n"), std::string::npos) << text;
}

// Windows PowerShell writes to a pipe in the OEM code page unless the script chose UTF-8; the
// runner's prelude does, so localised messages and names arrive intact.
TEST(PowerShell, LocalisedOutputArrivesIntact) {
  testhost::TempHost h;
  std::string text;
  standin::OverrideScript(h.host(), "t-accent", [&](standin::Host&, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
    text = run.text;
    out.out = "OK Imprimante de l'accueil (B\u00fcro)\r\n";
    out.err = "Invoke-CimMethod : Acc\u00e8s refus\u00e9.\r\n";
    out.exit_code = 1;
  });
  const std::string script = "# quillmoor: t-accent\r\nWrite-Output 'x'\r\n";
  std::string got;
  auto out = PowerShell(base::Background(), script, {}, h.host(), &got);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "powershell: exit status 1: OK Imprimante de l'accueil (B\u00fcro) Invoke-CimMethod : Acc\u00e8s refus\u00e9.");
  EXPECT_EQ(got, "OK Imprimante de l'accueil (B\u00fcro)\r\n");
  EXPECT_TRUE(text.starts_with("# quillmoor: t-accent\r\n" + std::string(kScriptPrelude))) << text;

  // The same script without the prelude: code page 850, as a Western European Windows has it.
  win::ProcessSpec spec;
  spec.program = System32("WindowsPowerShell\\v1.0\\powershell.exe", h.host());
  spec.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", EncodeScript(script)};
  win::ProcessOutput raw;
  ASSERT_TRUE(h.host().processes().Run(base::Background(), spec, raw));
  EXPECT_EQ(raw.out, "OK Imprimante de l'accueil (B\x81ro)\r\n");
  EXPECT_EQ(raw.err, "Invoke-CimMethod : Acc\x8as refus\x82.\r\n");
}

TEST(PowerShell, FailureKeepsOutputAndNamesBothStreams) {
  testhost::TempHost h;
  standin::OverrideScript(h.host(), "t-fail", [](standin::Host&, const base::Context&, const ScriptRun&, win::ProcessOutput& out) {
    out.out = "  partial output\r\n";
    out.err = "\r\nSomething broke\r\n";
    out.exit_code = 1;
  });
  std::string got;
  auto out = PowerShell(base::Background(), "# quillmoor: t-fail\r\n", {}, h.host(), &got);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "powershell: exit status 1: partial output Something broke");
  EXPECT_EQ(got, "  partial output\r\n");
}

TEST(PowerShell, KilledWhenTheContextEnds) {
  testhost::TempHost h;
  standin::OverrideScript(h.host(), "t-hang", [](standin::Host&, const base::Context& ctx, const ScriptRun&, win::ProcessOutput& out) {
    out.out = "started\r\n";
    base::WaitAny({&ctx.Done()}, base::Clock::now() + std::chrono::seconds(10));
  });
  auto ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto out = PowerShell(ctx, "# quillmoor: t-hang\r\n", {}, h.host());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kDeadlineExceeded));
  EXPECT_EQ(out.error().Text(), "powershell: context deadline exceeded: started ");
}

TEST(ReplyLine, FirstLineWithAPrefix) {
  struct Case {
    std::string out;
    std::vector<std::string> prefixes;
    std::string want;
  } cases[] = {
      {"noise\r\nOK {x} dev\r\nOK later\r\n", {"OK ", "ERR "}, "OK {x} dev"},
      {"  ERR 8  \r\n", {"OK ", "ERR "}, "ERR 8"},
      {"JSON {}\nNOTE x", {"NOTE ", "JSON "}, "JSON {}"},  // lines in order, not prefixes
      {"ok lower\r\n", {"OK"}, ""},
      {"", {"OK"}, ""},
      {"OK", {"OK"}, "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyLine(c.out, c.prefixes), c.want) << c.out;
}

TEST(System32, JoinsUnderTheSystemFolder) {
  testhost::TempHost h(base::Json{{"systemRoot", "D:\\WINNT"}});
  EXPECT_EQ(System32("drivers\\etc\\hosts", h.host()), "D:\\WINNT\\System32\\drivers\\etc\\hosts");
}

TEST(OSVersion, StringAndJson) {
  struct Case {
    std::string product, display;
    uint32_t build;
    uint64_t ubr;
    std::string want;
  } cases[] = {
      {"Windows 10 Pro", "23H2", 22000, 100, "Windows 11 Pro 23H2 (build 22000.100)"},
      {"Windows 10 Pro", "22H2", 19045, 5247, "Windows 10 Pro 22H2 (build 19045.5247)"},
      {"Windows 10 Enterprise LTSC", "", 26100, 1, "Windows 11 Enterprise LTSC  (build 26100.1)"},
      {"Windows Server 2022", "21H2", 20348, 2, "Windows Server 2022 21H2 (build 20348.2)"},
      {"", "", 0, 0, "(build 0.0)"},
  };
  for (const auto& c : cases) {
    OSVersion v{c.product, "", c.display, 10, 0, c.build, c.ubr};
    EXPECT_EQ(v.String(), c.want);
  }
  OSVersion v{"Windows 10 Pro", "Professional", "23H2", 10, 0, 22631, 4602};
  EXPECT_EQ(base::DumpJSON(ToJson(v)),
            R"({"productName":"Windows 10 Pro","editionId":"Professional","displayVersion":"23H2","major":10,"minor":0,"build":22631,"ubr":4602})");
  EXPECT_EQ(OSVersionFromJson(*base::ParseJSON(R"({"ProductName":"Windows 10 Pro","EDITIONID":"Professional","displayVersion":"23H2","major":10,"minor":0,"build":22631,"ubr":4602,"extra":1})")), v);
}

TEST(OSVersion, ReadFromTheSystem) {
  testhost::TempHost h(base::Json{{"windows", {{"productName", "Windows 10 Pro"}, {"editionId", "Professional"},
                                               {"displayVersion", "24H2"}, {"build", 26100}, {"ubr", 2605}}}});
  OSVersion v = ReadOSVersion(h.host());
  EXPECT_EQ(v, (OSVersion{"Windows 10 Pro", "Professional", "24H2", 10, 0, 26100, 2605}));
  EXPECT_EQ(v.String(), "Windows 11 Pro 24H2 (build 26100.2605)");
}

// Raw SMBIOS data: the 8-byte header and the given structures.
std::vector<std::byte> Raw(const std::string& table) {
  std::string r(8, '\0');
  r[1] = 3;
  uint32_t n = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(n >> (8 * i));
  r += table;
  std::vector<std::byte> out(r.size());
  std::memcpy(out.data(), r.data(), r.size());
  return out;
}

std::string Type1(uint8_t len, const std::string& uuid16, const std::string& strings, char manu = 1, char prod = 2, char serial = 3) {
  std::string s(len, '\0');
  s[0] = 1;
  s[1] = static_cast<char>(len);
  s[4] = manu;
  s[5] = prod;
  s[7] = serial;
  if (len >= 24) s.replace(8, 16, uuid16);
  return s + strings + std::string(2, '\0');
}

TEST(SMBIOS, SystemRecordFromACraftedTable) {
  std::string uuid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  std::string bios = std::string("\x00\x18\x00\x00\x01\x02", 6) + std::string(18, '\0') + std::string("Vendor\0", 7) + std::string("1.2\0\0", 5);
  std::string short1 = Type1(24, uuid, std::string("Wrong\0Wrong\0Wrong", 17));
  std::string good = Type1(27, uuid, std::string(" Contoso \0Model 7\0SN-42", 23));
  EXPECT_EQ(ParseSMBIOS(Raw(bios + short1 + good)),
            (SMBIOSRecord{"33221100-5544-7766-8899-AABBCCDDEEFF", "SN-42", "Contoso", "Model 7"}));

  // All-0x00 and all-0xFF UUIDs are no UUID; string 0 is none; a number past the last is empty.
  EXPECT_EQ(ParseSMBIOS(Raw(Type1(27, std::string(16, '\xFF'), std::string("A\0B", 3), 1, 0, 9))),
            (SMBIOSRecord{"", "", "A", ""}));
  EXPECT_EQ(ParseSMBIOS(Raw(Type1(27, std::string(16, '\0'), ""))).UUID, "");
  // Damaged tables give nothing rather than reading past the end.
  EXPECT_EQ(ParseSMBIOS(Raw(std::string("\x01\x02\x00\x00", 4) + good)), SMBIOSRecord{});  // length below 4
  EXPECT_EQ(ParseSMBIOS(Raw(good.substr(0, 20))), SMBIOSRecord{});
  EXPECT_EQ(ParseSMBIOS({}), SMBIOSRecord{});
}

TEST(SMBIOS, ThroughTheFirmwareTable) {
  testhost::TempHost h(base::Json{{"firmware", {{"manufacturer", "Contoso"}, {"product", "Model 7"}, {"serial", "SN-1"},
                                                {"uuid", "4C4C4544-0042-3510-8052-B7C04F333231"}, {"useMachineTable", false}}}});
  EXPECT_EQ(SMBIOSSystem(h.host()), (SMBIOSRecord{"4C4C4544-0042-3510-8052-B7C04F333231", "SN-1", "Contoso", "Model 7"}));
}

TEST(NetworkBootEntry, Choices) {
  auto entry = [](std::string id, std::string desc) {
    return "Firmware Application (101fffff)\r\n-------------------------------\r\nidentifier              " + id +
           "\r\ndescription             " + desc + "\r\n\r\n";
  };
  std::string head = "Firmware Boot Manager\r\n---------------------\r\nidentifier              {fwbootmgr}\r\ndescription  PXE fake\r\n\r\n";
  struct Case {
    std::string listing, want;
  } cases[] = {
      {head + entry("{a}", "EFI PXE 0 for IPv6 (00-15-5D)") + entry("{b}", "EFI PXE 0 for IPv4 (00-15-5D)"), "{b}"},
      {head + entry("{a}", "Windows Boot Manager") + entry("{c}", "Onboard NIC"), "{c}"},
      {entry("{a}", "UEFI HTTP IPv4 Intel") + entry("{b}", "UEFI  HTTP  IPv6"), ""},
      {entry("{n}", "Network Boot") + entry("{v4}", "UEFI: PXE IP4 Realtek"), "{v4}"},
      {entry("{n}", "LAN boot") + entry("{m}", "Network"), "{n}"},
      {entry("bootmgr", "PXE") + entry("{bootmgr}", "PXE IPv4"), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkBootEntry(c.listing), c.want) << c.listing;
}

TEST(NetworkBootEntry, FromTheStandInsBcdedit) {
  testhost::TempHost h(base::Json{{"firmwareBootEntries", {{{"identifier", "{bootmgr}"}, {"description", "Windows Boot Manager"}},
                                                           {{"identifier", "{a1}"}, {"description", "UEFI: HTTP IPv4 Intel(R)"}},
                                                           {{"identifier", "{a2}"}, {"description", "UEFI: PXE IPv4 Intel(R)"}}}}});
  win::ProcessSpec spec;
  spec.program = System32("bcdedit.exe", h.host());
  spec.args = {"/enum", "firmware"};
  win::ProcessOutput out;
  ASSERT_TRUE(h.host().processes().Run(base::Background(), spec, out));
  EXPECT_EQ(NetworkBootEntry(out.out), "{a2}");
}

TEST(Privileges, HeldOnlyWhenElevated) {
  testhost::TempHost admin;
  EXPECT_TRUE(EnablePrivilege("SeBackupPrivilege", admin.host()));
  testhost::TempHost user(base::Json{{"elevated", false}});
  auto st = EnablePrivilege("SeBackupPrivilege", user.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "this account does not hold SeBackupPrivilege");
  EXPECT_FALSE(EnablePrivilege("SeNoSuchPrivilege", admin.host()));
}

mode_t Mode(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(SecureDir, LinkedFolderIsMovedAsideAndLinksInsideAreDeleted) {
  testhost::TempHost h;
  auto& f = h.host().files();
  h.Write("drives/d/elsewhere/keep.txt", "precious");
  h.Write("drives/d/outside.txt", "outside");
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\ferrowick", "D:\\elsewhere", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(SecureDir("C:\\ProgramData\\ferrowick", h.host()));
  EXPECT_TRUE(S_ISDIR(Mode(h.Path("drives/c/ProgramData/ferrowick"))));
  EXPECT_EQ(Mode(h.Path("drives/c/ProgramData/ferrowick")) & 0777, 0700u);
  EXPECT_TRUE(S_ISDIR(Mode(h.Path("drives/c/ProgramData/ferrowick/logs"))));
  EXPECT_EQ(h.Read("drives/d/elsewhere/keep.txt"), "precious");
  auto list = f.ListDirectory("C:\\ProgramData");
  ASSERT_TRUE(list);
  int aside = 0;
  for (const auto& e : *list) {
    if (e.name.starts_with("ferrowick.link-")) {
      ++aside;
      EXPECT_TRUE(e.IsReparsePoint());
    }
  }
  EXPECT_EQ(aside, 1);

  // Inside: a link to a file, a link in place of "logs" and a plain file.
  ASSERT_TRUE(f.RemoveDirectory("C:\\ProgramData\\ferrowick\\logs"));
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\ferrowick\\logs", "D:\\elsewhere", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\ferrowick\\state.json", "D:\\outside.txt", 0));
  h.Write("drives/c/ProgramData/ferrowick/sub/data.bin", "d");
  ::chmod(h.Path("drives/c/ProgramData/ferrowick/sub/data.bin").c_str(), 0666);
  ASSERT_TRUE(SecureDir("C:\\ProgramData\\ferrowick", h.host()));
  EXPECT_FALSE(h.Exists("drives/c/ProgramData/ferrowick/state.json"));
  EXPECT_EQ(h.Read("drives/d/outside.txt"), "outside");  // deleted, not followed
  EXPECT_TRUE(S_ISDIR(Mode(h.Path("drives/c/ProgramData/ferrowick/logs"))));
  EXPECT_EQ(h.Read("drives/d/elsewhere/keep.txt"), "precious");
  EXPECT_EQ(Mode(h.Path("drives/c/ProgramData/ferrowick/sub/data.bin")) & 0777, 0600u);
}

// Links planted in the data folder and pointing outside it (a junction, a symbolic link deeper
// down, a hard link) are deleted before the folder gets its descriptor, whose inheritable entries
// would otherwise reach their targets through them; the targets keep their permissions.
TEST(SecureDir, PlantedLinksGoBeforeTheDescriptorIsInherited) {
  testhost::TempHost h;
  auto& f = h.host().files();
  h.Write("drives/d/victim/inside.txt", "v");
  h.Write("drives/d/victim.txt", "file");
  h.Write("drives/d/hard.txt", "hard");
  h.Write("drives/c/ProgramData/ferrowick/sub/keep.txt", "k");
  ::chmod(h.Path("drives/d/victim").c_str(), 0755);
  for (const char* p : {"drives/d/victim/inside.txt", "drives/d/victim.txt", "drives/d/hard.txt"}) {
    ::chmod(h.Path(p).c_str(), 0644);
  }
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\ferrowick\\junction", "D:\\victim", win::SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(f.CreateSymbolicLink("C:\\ProgramData\\ferrowick\\sub\\file.lnk", "D:\\victim.txt", 0));
  ASSERT_EQ(::link(h.Path("drives/d/hard.txt").c_str(), h.Path("drives/c/ProgramData/ferrowick/hard.txt").c_str()), 0);

  ASSERT_TRUE(SecureDir("C:\\ProgramData\\ferrowick", h.host()));
  struct Target {
    const char* path;
    mode_t mode;
  } targets[] = {{"drives/d/victim", 0755}, {"drives/d/victim/inside.txt", 0644}, {"drives/d/victim.txt", 0644},
                 {"drives/d/hard.txt", 0644}};
  for (const auto& t : targets) EXPECT_EQ(Mode(h.Path(t.path)) & 0777, t.mode) << t.path;
  EXPECT_EQ(h.Read("drives/d/hard.txt"), "hard");
  EXPECT_EQ(h.Read("drives/d/victim/inside.txt"), "v");
  for (const char* link : {"junction", "sub/file.lnk", "hard.txt"}) {
    EXPECT_EQ(Mode(h.Path(std::string("drives/c/ProgramData/ferrowick/") + link)), 0u) << link << " is still there";
  }
  // What is really in the folder inherits its protection.
  EXPECT_EQ(Mode(h.Path("drives/c/ProgramData/ferrowick/sub")) & 0777, 0700u);
  EXPECT_EQ(Mode(h.Path("drives/c/ProgramData/ferrowick/sub/keep.txt")) & 0777, 0600u);
}

TEST(SecureDir, UnelevatedFails) {
  testhost::TempHost h(base::Json{{"elevated", false}});
  auto st = SecureDir("C:\\ProgramData\\ferrowick", h.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), 1307u);  // ERROR_INVALID_OWNER
}

TEST(CopyFile, LeavesTheOldCopyAside) {
  testhost::TempHost h;
  auto& f = h.host().files();
  h.Write("drives/d/new.exe", "version 2");
  h.Write("drives/c/Program Files/app.exe", "version 1");
  ASSERT_TRUE(CopyFile("D:\\new.exe", "C:\\Program Files\\app.exe", f));
  EXPECT_EQ(h.Read("drives/c/Program Files/app.exe"), "version 2");
  EXPECT_FALSE(h.Exists("drives/c/Program Files/app.exe.new"));
  auto list = f.ListDirectory("C:\\Program Files");
  ASSERT_TRUE(list);
  std::regex old(R"(app\.exe\.old-\d{18,})");
  int olds = 0;
  for (const auto& e : *list) {
    if (std::regex_match(e.name, old)) {
      ++olds;
      EXPECT_EQ(h.Read("drives/c/Program Files/" + e.name), "version 1");
    }
  }
  EXPECT_EQ(olds, 1);

  // A destination that does not exist yet; a source that does not exist.
  ASSERT_TRUE(CopyFile("D:\\new.exe", "D:\\fresh.exe", f));
  EXPECT_EQ(h.Read("drives/d/fresh.exe"), "version 2");
  auto st = CopyFile("D:\\missing.exe", "D:\\fresh.exe", f);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.Read("drives/d/fresh.exe"), "version 2");
}

// Forwards to the stand-in's files; fails the rename of a ".new" file.
class NoNewRename : public win::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  base::Status MoveFile(std::string_view a, std::string_view b, uint32_t fl) override {
    if (a.ends_with(".new")) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    return ForwardingFiles::MoveFile(a, b, fl);
  }
};

TEST(CopyFile, AFailedLastRenameKeepsTheDestination) {
  testhost::TempHost h;
  NoNewRename f(h.host().files());
  h.Write("drives/d/new.exe", "version 2");
  h.Write("drives/d/app.exe", "version 1");
  auto st = CopyFile("D:\\new.exe", "D:\\app.exe", f);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(h.Read("drives/d/app.exe"), "version 1");
}

TEST(ZipDir, DeflateEntriesWithoutTime) {
  testhost::TempHost h;
  h.Write("drives/c/ProgramData/work/b.txt", std::string(10000, 'b'));
  h.Write("drives/c/ProgramData/work/a/z.inf", "[Version]");
  h.Write("drives/c/ProgramData/work/a/y.sys", "");
  std::string zpath = h.Path("drives/c/out.zip");
  int err = 0;
  auto w = ZipWriter::Create(h.host().files(), "C:\\out.zip");
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(ZipDir(**w, "C:\\ProgramData\\work", "drivers", h.host().files()));
  EXPECT_FALSE(ZipDir(**w, "C:\\ProgramData\\missing", "x", h.host().files()));
  ASSERT_TRUE((*w)->Close());

  zip_t* z = zip_open(zpath.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    names.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // DOS time 0x0000 on date 0x0021: 1980-01-01 00:00 (local time, as libzip reads it back).
    std::tm dos{};
    dos.tm_year = 80;
    dos.tm_mday = 1;
    dos.tm_isdst = -1;
    EXPECT_EQ(st.mtime, std::mktime(&dos));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"drivers/a/y.sys", "drivers/a/z.inf", "drivers/b.txt"}));
  zip_file_t* zf = zip_fopen(z, "drivers/b.txt", 0);
  ASSERT_NE(zf, nullptr);
  std::string content(20000, '\0');
  content.resize(static_cast<size_t>(zip_fread(zf, content.data(), content.size())));
  zip_fclose(zf);
  EXPECT_EQ(content, std::string(10000, 'b'));
  zip_close(z);
}

TEST(DriverStoreINF, FindsThePackageByContent) {
  testhost::TempHost h;
  h.Write("drives/c/Windows/INF/oem3.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n; printer");
  h.Write("drives/c/Windows/System32/DriverStore/FileRepository/other.inf_amd64_1/other.inf", "[Version]");
  h.Write("drives/c/Windows/System32/DriverStore/FileRepository/prn.inf_amd64_9f/prn.inf",
          "[Version]\r\nSignature=\"$Windows NT$\"\r\n; printer");
  auto p = DriverStoreINF("oem3.inf", h.host());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, "C:\\Windows\\System32\\DriverStore\\FileRepository\\prn.inf_amd64_9f\\prn.inf");
  EXPECT_EQ(base::WindowsCode(DriverStoreINF("oem99.inf", h.host()).error()), win::ERROR_FILE_NOT_FOUND);
}

// Content of mixed compressibility, as a driver store holds: text, repeated blocks, random bytes.
std::string mixed(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    switch (rng() % 3) {
      case 0: s += "[Strings]\r\nDeviceName=\"Quillmoor test device " + std::to_string(rng() % 1000) + "\"\r\n"; break;
      case 1: s.append(4096, static_cast<char>('A' + rng() % 26)); break;
      default:
        for (int i = 0; i < 3000; ++i) s += static_cast<char>(rng());
    }
  }
  s.resize(n);
  return s;
}

std::map<std::string, std::string> readZip(const std::string& path, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "zip error " << err;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    struct tm dos = {};
    dos.tm_year = 80;
    dos.tm_mday = 1;
    dos.tm_isdst = -1;
    EXPECT_EQ(st.mtime, std::mktime(&dos)) << st.name;  // no modification time: 1980-01-01
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    std::string data(st.size, '\0');
    zip_int64_t n = st.size ? zip_fread(f, data.data(), st.size) : 0;
    EXPECT_EQ(n, static_cast<zip_int64_t>(st.size)) << st.name;  // libzip checks the CRC at the end
    char more;
    EXPECT_EQ(zip_fread(f, &more, 1), 0) << st.name;
    zip_fclose(f);
    out[st.name] = data;
    if (order) order->push_back(st.name);
  }
  zip_close(z);
  return out;
}

TEST(ZipWriter, PiecesMakeOneStreamPerEntry) {
  testhost::TempHost h;
  std::map<std::string, std::string> want = {
      {"d/empty.txt", ""},
      {"d/small.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n"},
      {"d/sub/exact.bin", mixed(1 << 20, 1)},              // one whole piece
      {"d/sub/large.sys", mixed((3 << 20) + 12345, 2)},    // four pieces, dictionary-primed
      {"d/sub/zeros.dat", std::string((2 << 20) + 1, '\0')},
  };
  for (const auto& [name, data] : want) h.Write("drives/c/src/" + name.substr(2), data);
  for (int threads : {1, 3}) {
    auto z = ZipWriter::Create(h.host().files(), "C:\\out.zip", threads);
    ASSERT_TRUE(z) << z.error();
    ASSERT_TRUE(ZipDir(**z, "C:\\src", "d", h.host().files()));
    ASSERT_TRUE((*z)->AddBytes("inventory.json", "{}"));
    ASSERT_TRUE((*z)->Close());
    std::vector<std::string> order;
    auto got = readZip(h.Path("drives/c/out.zip"), &order);
    auto expect = want;
    expect["inventory.json"] = "{}";
    EXPECT_EQ(got.size(), expect.size());
    for (const auto& [name, data] : expect) EXPECT_TRUE(got[name] == data) << name << " threads " << threads;
    EXPECT_EQ(order, (std::vector<std::string>{"d/empty.txt", "d/small.inf", "d/sub/exact.bin", "d/sub/large.sys",
                                               "d/sub/zeros.dat", "inventory.json"}));
  }
}

TEST(ZipWriter, AFileGoneBeforeItsTurnFailsTheClose) {
  testhost::TempHost h;
  h.Write("drives/c/src/a.txt", "aaaa");
  auto z = ZipWriter::Create(h.host().files(), "C:\\out.zip", 2);
  ASSERT_TRUE(z);
  ASSERT_TRUE((*z)->AddFile("C:\\src\\gone.txt", 10, "gone.txt"));
  auto st = (*z)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), win::ERROR_FILE_NOT_FOUND) << st.error();
  EXPECT_FALSE((*z)->AddBytes("late", "x"));

  // A folder with a file that cannot be opened stops the walk there.
  auto z2 = ZipWriter::Create(h.host().files(), "C:\\out2.zip", 1);
  ASSERT_TRUE(z2);
  EXPECT_FALSE(ZipDir(**z2, "C:\\no-such-folder", "x", h.host().files()));
}

// Writes fail once the archive passes `limit` bytes.
class FullDisk : public win::ForwardingFiles {
 public:
  FullDisk(win::Files& f, uint64_t limit) : ForwardingFiles(f), limit_(limit) {}
  base::Result<size_t> WriteAt(win::Handle h, std::span<const std::byte> b, uint64_t off) override {
    if (off + b.size() > limit_) return base::Fail(win::Errno(112));  // ERROR_DISK_FULL
    return ForwardingFiles::WriteAt(h, b, off);
  }

 private:
  uint64_t limit_;
};

TEST(ZipWriter, AWriteFailureIsTheCloseError) {
  testhost::TempHost h;
  FullDisk full(h.host().files(), 10000);
  auto z = ZipWriter::Create(full, "C:\\out.zip", 2);
  ASSERT_TRUE(z);
  ASSERT_TRUE((*z)->AddBytes("big.bin", mixed(200000, 3)));
  auto st = (*z)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), 112u) << st.error();
}

}  // namespace
}  // namespace winsys

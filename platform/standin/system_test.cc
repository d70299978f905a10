// The stand-in's registry, tokens, processes, firmware table and snapshots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/standin/shadow.h"
#include "platform/standin/tools.h"
#include "platform/win/ioctl.h"
#include "platform/win/registry.h"
#include "platform/win/security.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace standin {
namespace {

// Reduces an error to its Windows code, so that the tests below can compare failures with the
// win::ERROR_ constants instead of with message text.
uint32_t Code(const base::Error& e) { return base::WindowsCode(e); }

TEST(StandinRegistry, KeysValuesAndPersistence) {
  testhost::TempHost h;
  win::Registry& reg = h.host().registry();
  auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Test", win::KEY_ALL_ACCESS);
  ASSERT_TRUE(k) << k.error();
  // The handle keeps a pointer to this registry. That is why it is reset before Reload below, and
  // why the registry is fetched again from the host afterwards.
  win::KeyHandle key(&reg, *k);
  ASSERT_TRUE(win::SetStringValue(reg, key.get(), "Name", "Grüße"));
  ASSERT_TRUE(win::SetDWORDValue(reg, key.get(), "Count", 7));
  // 1 << 40 does not fit in 32 bits, so a value cut down to a DWORD anywhere on the way would read
  // back as 0.
  ASSERT_TRUE(win::SetQWORDValue(reg, key.get(), "Big", 1ull << 40));
  EXPECT_EQ(*win::GetStringValue(reg, key.get(), "name"), "Grüße");  // names ignore case
  EXPECT_EQ(*win::GetDWORDValue(reg, key.get(), "Count"), 7u);
  EXPECT_EQ(*win::GetQWORDValue(reg, key.get(), "Big"), 1ull << 40);
  EXPECT_EQ(*win::GetQWORDValue(reg, key.get(), "Count"), 7u);  // a DWORD widens
  // Widening a DWORD to a QWORD is the one conversion allowed here. A string asked for as a number
  // fails on its type, which callers can tell from a missing value on the next line.
  EXPECT_EQ(Code(win::GetDWORDValue(reg, key.get(), "Name").error()), win::ERROR_INVALID_DATATYPE);
  EXPECT_EQ(Code(reg.QueryValue(key.get(), "Missing").error()), win::ERROR_FILE_NOT_FOUND);
  // Values are listed in the order they were set and in the spelling they were set with, although
  // lookups ignore case.
  EXPECT_EQ(*reg.EnumValues(key.get()), (std::vector<std::string>{"Name", "Count", "Big"}));
  EXPECT_TRUE(reg.FlushKey(key.get()));
  key.Reset();

  // Another process (a reloaded host) sees the same registry.
  h.Reload();
  win::Registry& again = h.host().registry();
  // The path differs from the created one in the case of each of its parts, so this also checks
  // that key names ignore case after they were stored and read back.
  auto k2 = again.OpenKey(win::HKEY_LOCAL_MACHINE, "software\\QUILLMOOR\\test", win::KEY_READ);
  ASSERT_TRUE(k2);
  win::KeyHandle key2(&again, *k2);
  EXPECT_EQ(*win::GetStringValue(again, key2.get(), "Name"), "Grüße");
  // key2 is still open on a key below the deleted one. DeleteTree does not wait for open handles
  // or refuse because of them.
  ASSERT_TRUE(again.DeleteTree(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor"));
  // The open key is gone with its parent: flushing it fails, as for a deleted key.
  EXPECT_FALSE(again.FlushKey(key2.get()));
  EXPECT_EQ(Code(again.OpenKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillmoor\\Test", win::KEY_READ).error()),
            win::ERROR_FILE_NOT_FOUND);
}

TEST(StandinRegistry, MachineKeysNeedElevationAndVersionComesFromTheRegistry) {
  // The JSON given to TempHost becomes the host's description. This one takes elevation away and
  // sets the Windows version that both RtlGetVersion and the registry must report.
  testhost::TempHost h(base::Json{{"elevated", false},
                        {"windows", {{"productName", "Windows 10 Enterprise"}, {"build", 19045}, {"ubr", 5247}}}});
  win::Registry& reg = h.host().registry();
  EXPECT_EQ(Code(reg.CreateKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\X", win::KEY_ALL_ACCESS).error()), win::ERROR_ACCESS_DENIED);
  // The same kind of call succeeds under the current user's key, so the denial above depends on
  // the root key and not on the requested access.
  auto user = reg.CreateKey(win::HKEY_CURRENT_USER, "Software\\Quillmoor", win::KEY_ALL_ACCESS);
  ASSERT_TRUE(user);
  // No KeyHandle owns this key, so it is closed by hand.
  EXPECT_TRUE(reg.CloseKey(*user));
  auto v = h.host().system().RtlGetVersion();
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.build, 19045u);
  // Reading a machine key needs no elevation: the same non-elevated host that was denied CreateKey
  // above opens this one with KEY_READ.
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::KEY_READ);
  ASSERT_TRUE(k);
  win::KeyHandle key(&reg, *k);
  EXPECT_EQ(*win::GetStringValue(reg, key.get(), "ProductName"), "Windows 10 Enterprise");
  EXPECT_EQ(*win::GetDWORDValue(reg, key.get(), "UBR"), 5247u);
}

TEST(StandinSecurity, PrivilegesFollowElevation) {
  // Each round builds a new host, because elevation is part of the host's description.
  for (bool elevated : {true, false}) {
    testhost::TempHost h(base::Json{{"elevated", elevated}});
    win::Security& sec = h.host().security();
    auto t = sec.OpenProcessToken(win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY);
    ASSERT_TRUE(t);
    win::TokenHandle token(&sec, *t);
    EXPECT_EQ(*sec.TokenIsElevated(token.get()), elevated);
    auto backup = sec.LookupPrivilegeValue(win::SE_BACKUP_NAME);
    ASSERT_TRUE(backup);
    // As on Windows, asking for a privilege the token does not hold is no failure of the call. The
    // result holds a value in both rounds, and that value is the code that tells whether the
    // privilege was assigned, so a caller must check both.
    EXPECT_EQ(*sec.AdjustTokenPrivileges(token.get(), *backup, win::SE_PRIVILEGE_ENABLED),
              elevated ? 0u : win::ERROR_NOT_ALL_ASSIGNED);
    // The shutdown privilege is held with and without elevation, so the code is 0 in both rounds.
    EXPECT_EQ(*sec.AdjustTokenPrivileges(token.get(), *sec.LookupPrivilegeValue(win::SE_SHUTDOWN_NAME), win::SE_PRIVILEGE_ENABLED), 0u);
    EXPECT_EQ(Code(sec.LookupPrivilegeValue("SeNoSuchPrivilege").error()), win::ERROR_NO_SUCH_PRIVILEGE);
  }
}

TEST(StandinSecurity, SDDLAndPermissions) {
  testhost::TempHost h;
  win::Security& sec = h.host().security();
  // In SDDL this reads: owner Administrators (O:BA), a DACL that is protected and auto-inherited
  // (D:PAI), then two entries that allow (A) full file access (FA) to SYSTEM and to
  // Administrators, inherited by files and folders (OICI).
  auto sd = sec.ConvertStringSecurityDescriptor("O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd) << sd.error();
  EXPECT_EQ(sd->owner, win::SID_ADMINISTRATORS);
  EXPECT_EQ(sd->control, win::SE_DACL_PROTECTED | win::SE_DACL_AUTO_INHERITED);
  ASSERT_TRUE(sd->dacl);
  ASSERT_EQ(sd->dacl->aces.size(), 2u);
  // Entries keep the order of the string, so SYSTEM comes first.
  EXPECT_EQ(sd->dacl->aces[0].sid, win::SID_LOCAL_SYSTEM);
  EXPECT_EQ(sd->dacl->aces[0].mask, win::FILE_ALL_ACCESS);
  EXPECT_EQ(sd->dacl->aces[0].flags, win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE);
  // "D:" gives a DACL that is present and has no entries. That must stay distinct from having no
  // DACL at all: on Windows the first grants nobody access, while the second grants it to
  // everyone.
  auto empty = sec.ConvertStringSecurityDescriptor("D:");
  ASSERT_TRUE(empty && empty->dacl);
  EXPECT_TRUE(empty->dacl->aces.empty());
  // Both strings must fail as a whole: XX is no known owner, and the entry on the next line lacks
  // its closing parenthesis.
  EXPECT_FALSE(sec.ConvertStringSecurityDescriptor("O:XXD:"));
  EXPECT_FALSE(sec.ConvertStringSecurityDescriptor("D:(A;;FA;;;SY"));

  h.Write("drives/c/ProgramData/p/f.txt", "x");
  // The effect of the two calls is checked through the Unix mode bits of the files behind the C:
  // paths. Both drop access for group and others: the folder ends at 0700, and the file, given the
  // empty DACL, at 0600.
  ASSERT_TRUE(sec.SetNamedSecurityInfo("C:\\ProgramData\\p", win::SE_FILE_OBJECT, 0x80000005, sd->owner, &*sd->dacl));
  ASSERT_TRUE(sec.SetNamedSecurityInfo("C:\\ProgramData\\p\\f.txt", win::SE_FILE_OBJECT, 0x20000005, sd->owner, &*empty->dacl));
  struct stat st;
  ASSERT_EQ(::stat(h.Path("drives/c/ProgramData/p").c_str(), &st), 0);
  // stat's mode also holds the file type, so the mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(h.Path("drives/c/ProgramData/p/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Code(sec.SetNamedSecurityInfo("C:\\ProgramData\\none", win::SE_FILE_OBJECT, 4, "", &*empty->dacl).error()),
            win::ERROR_FILE_NOT_FOUND);
}

TEST(StandinProcesses, RealChildrenAndTheirKill) {
  testhost::TempHost h;
  win::Processes& p = h.host().processes();
  win::ProcessSpec spec;
  spec.program = "/bin/sh";
  // One short script exercises every channel: it reads a line from stdin, echoes it with a
  // variable from the environment, writes to stderr and exits with 3.
  spec.args = {"-c", "read x; echo \"out $x $QX_NAME\"; echo err >&2; exit 3"};
  spec.stdin_data = "in\n";
  // The child's environment starts as a copy of the host's, and the test's own variable is added
  // at the end.
  spec.env = h.host().system().Environ();
  spec.env->push_back("QX_NAME=printer");
  win::ProcessOutput out;
  // Run succeeds although the child exits with 3. The exit code is part of the output, and an
  // error from Run means that the program did not start or did not finish.
  ASSERT_TRUE(p.Run(base::Background(), spec, out));
  EXPECT_EQ(out.exit_code, 3u);
  EXPECT_EQ(out.out, "out in printer\n");
  EXPECT_EQ(out.err, "err\n");

  // The kill reaches the child's own children too, so the call ends at once.
  spec = {};
  // Drive Z: leads to the root of the Unix file system, so this is /bin/sh again.
  spec.program = "Z:\\bin\\sh";
  // The sleep in the background inherits the shell's stdout. If only the shell were killed, that
  // sleep would hold the pipe open, and reading to its end could take the full 30 seconds.
  spec.args = {"-c", "echo started; sleep 30 & sleep 30"};
  auto ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto st = p.Run(ctx, spec, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded)) << st.error();
  // What the child wrote before the deadline is kept, even though Run reports an error.
  EXPECT_EQ(out.out, "started\n");
  // The bound lies far above the 200 ms deadline, to allow for a slow machine, and far below the
  // 30 seconds of the sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  spec.program = "C:\\Windows\\System32\\nosuch.exe";
  st = p.Run(base::Background(), spec, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), win::ERROR_FILE_NOT_FOUND);
  // Every run is on record.
  EXPECT_NE(h.Read("processes.log").find("\"program\":\"/bin/sh\""), std::string::npos);
}

TEST(StandinProcesses, DetachedChildrenAndTheShell) {
  // With declineElevation set, the "runas" request below fails as if the user had answered No to
  // the elevation prompt.
  testhost::TempHost h(base::Json{{"declineElevation", true}});
  win::ProcessSpec spec;
  spec.program = "/bin/sh";
  // This spec passes one command line instead of args, so the text is unquoted twice. The Windows
  // rules first turn \" into a plain quote inside the third argument, then the shell reads that
  // argument: echo "detached $QUILLMOOR_HOST" > '...'.
  spec.command_line = "sh -c \"echo \\\"detached $QUILLMOOR_HOST\\\" > '" + h.Path("drives/d/out.txt") + "'\"";
  auto pid = h.host().processes().Start(spec);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0u);
  // The spec sets no environment, yet the child finds the host's folder in QUILLMOOR_HOST.
  std::string want = "detached " + h.folder() + "\n";
  // Start returns without waiting for the child, so the file has to be polled. Comparing the whole
  // content also steps over the moment when the shell has created the file but written nothing
  // yet.
  EXPECT_TRUE(testwait::Until([&] { return h.Read("drives/d/out.txt") == want; }, std::chrono::seconds(10),
                              "the detached child's output"))
      << h.Read("drives/d/out.txt");

  EXPECT_TRUE(h.host().processes().ShellExecute("open", "https://example.com/claim", "", "", win::SW_SHOWNORMAL));
  EXPECT_EQ(Code(h.host().processes().ShellExecute("runas", "C:\\x.exe", "install", "", win::SW_SHOWNORMAL).error()),
            win::ERROR_CANCELLED);
  // The test looks for the opened address in the process log, in the same file that records the
  // runs.
  EXPECT_NE(h.Read("processes.log").find("\"shellExecute\":\"open\",\"file\":\"https://example.com/claim\""), std::string::npos);
}

// Windows runs any file that holds a program: a copy of a Linux program made through the seam
// (which gives it no execute bit) runs, started or waited for; a file that holds no program fails
// as a bad executable.
TEST(StandinProcesses, CopiesOfProgramsRun) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  std::ifstream in("/bin/echo", std::ios::binary);
  std::string echo((std::istreambuf_iterator<char>(in)), {});
  // If /bin/echo could not be read, the copy would be an empty file, and the failure would show up
  // much later as a bad executable.
  ASSERT_FALSE(echo.empty());
  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\echo.exe", echo));
  // A script with a #! line counts as a program too, whatever its extension. It writes its first
  // argument to the file named by its second.
  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\script.exe", "#!/bin/sh\necho \"script $1\" > \"$2\"\n"));
  // The MZ at the start does not make the file a program: the run below has to fail on it.
  ASSERT_TRUE(win::WriteWholeFile(f, "C:\\data.exe", "MZ this is no program here"));
  struct stat st {};
  ASSERT_EQ(::stat(h.Path("drives/c/echo.exe").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0111, 0u);  // as the seam wrote it

  win::ProcessSpec spec;
  spec.program = "C:\\echo.exe";
  // The args leave out the program's own name. Otherwise echo would print it before "copied".
  spec.args = {"copied"};
  win::ProcessOutput out;
  ASSERT_TRUE(h.host().processes().Run(base::Background(), spec, out));
  EXPECT_EQ(out.out, "copied\n");

  spec.program = "C:\\script.exe";
  spec.args = {"detached", h.Path("drives/d/script.txt")};
  ASSERT_TRUE(h.host().processes().Start(spec));
  EXPECT_TRUE(testwait::Until([&] { return h.Read("drives/d/script.txt") == "script detached\n"; }, std::chrono::seconds(10),
                              "the copied script's output"));

  spec.program = "C:\\data.exe";
  auto run = h.host().processes().Run(base::Background(), spec, out);
  ASSERT_FALSE(run);
  EXPECT_EQ(Code(run.error()), 193u);  // ERROR_BAD_EXE_FORMAT
  // Start reports the bad file itself and does not hand out a process id for a child that could
  // never run.
  EXPECT_FALSE(h.host().processes().Start(spec));
}

TEST(StandinProcesses, PowerShellAnswersNamedScripts) {
  testhost::TempHost h;
  // Registers a C++ function as the answer to scripts named "echo-env". It returns the script's
  // name and the last entry of the environment, which is how the test sees both reach the handler.
  OverrideScript(h.host(), "echo-env", [](Host&, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
    out.out = "NAME " + run.name + "\r\nLAST " + run.env.back() + "\r\n";
  });
  // Runs a script through powershell.exe. Passing nullopt as env leaves the spec's environment
  // unset.
  auto ps = [&](std::string script, std::optional<std::vector<std::string>> env) {
    std::u16string w = base::ToUTF16(script);
    std::string bytes;
    // -EncodedCommand takes Base64 over UTF-16 in little-endian order, so the low byte of each
    // unit goes first: '#' becomes 23 00. Swapped bytes would decode to other characters, and the
    // naming line would not be found.
    for (char16_t c : w) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    win::ProcessSpec spec;
    spec.program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    spec.args = {"-NoLogo", "-EncodedCommand", base::Base64(bytes)};
    spec.env = std::move(env);
    win::ProcessOutput out;
    EXPECT_TRUE(h.host().processes().Run(base::Background(), spec, out));
    return out;
  };
  auto env = h.host().system().Environ();
  // The variable is added last because the handler reports run.env.back(). The check therefore
  // also needs the order of the environment to be kept.
  env.push_back("QX_PORT=9100");
  auto out = ps("# quillmoor: echo-env\r\nWrite-Output 1\r\n", env);
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.out, "NAME echo-env\r\nLAST QX_PORT=9100\r\n");
  // Without the naming line no answer can be chosen. PowerShell has started all the same, so Run
  // succeeds and the failure shows as exit code 1, with the expected form of the line in stderr.
  out = ps("Write-Output 'no name'\r\n", std::nullopt);
  EXPECT_EQ(out.exit_code, 1u);
  EXPECT_NE(out.err.find("# quillmoor: <name>"), std::string::npos);
  // A well-formed name with no handler also ends with exit code 1.
  out = ps("# quillmoor: nobody-knows\r\n", std::nullopt);
  EXPECT_EQ(out.exit_code, 1u);
  // The decoded script is on record for tests to read.
  EXPECT_NE(h.Read("processes.log").find("\"powershellScript\":\"echo-env\""), std::string::npos);
}

TEST(StandinProcesses, CommandLineRules) {
  // The cases cover how backslashes and quotes mix. In "f\\" the two backslashes before the quote
  // become one and the quote closes the argument, while in g\\h no quote follows and both stay. An
  // empty pair of quotes is an argument of its own, and a doubled quote inside quotes stands for
  // one quote.
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {R"("C:\Program Files\x.exe" a "b c" d\"e "f\\" g\\h "")",
       {"C:\\Program Files\\x.exe", "a", "b c", "d\"e", "f\\", "g\\\\h", ""}},
      {"cmd.exe /d /c \"ping -n 61 127.0.0.1 >nul\"", {"cmd.exe", "/d", "/c", "ping -n 61 127.0.0.1 >nul"}},
      {"x \"say \"\"hi\"\"\"", {"x", "say \"hi\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.want) << c.line;
}

TEST(StandinProcesses, WindowsTools) {
  testhost::TempHost h;
  // Runs one of the system's tools by its name in System32. The calls share one host, so each sees
  // the state left by those before it, and their order below matters.
  auto run = [&](const char* exe, std::vector<std::string> args) {
    win::ProcessSpec spec;
    spec.program = std::string("C:\\Windows\\System32\\") + exe;
    spec.args = std::move(args);
    win::ProcessOutput out;
    EXPECT_TRUE(h.host().processes().Run(base::Background(), spec, out));
    return out;
  };
  auto list = run("bcdedit.exe", {"/enum", "firmware"});
  EXPECT_EQ(list.exit_code, 0u);
  EXPECT_NE(list.out.find("description             EFI Network 0 for IPv4"), std::string::npos) << list.out;
  EXPECT_EQ(run("bcdedit.exe", {"/set", "{fwbootmgr}", "bootsequence", "{6b1f2c3b-0a4e-11ef-9c2d-806e6f6e6963}"}).exit_code, 0u);
  // An unknown identifier is refused with exit code 1, and the sequence set by the line before
  // must still be in the state file.
  EXPECT_EQ(run("bcdedit.exe", {"/set", "{fwbootmgr}", "bootsequence", "{nope}"}).exit_code, 1u);
  EXPECT_NE(h.Read("windows-tools.json").find("\"bootSequence\": \"{6b1f2c3b"), std::string::npos);

  // The order walks through the states of a shutdown: aborting with none pending gives 1116, the
  // first request is accepted, a second one while it is pending gives 1190, and the last abort
  // succeeds.
  EXPECT_EQ(run("shutdown.exe", {"/a"}).exit_code, 1116u);
  EXPECT_EQ(run("shutdown.exe", {"/r", "/t", "15", "/d", "p:4:1", "/c", "restart requested"}).exit_code, 0u);
  EXPECT_EQ(run("shutdown.exe", {"/r", "/t", "15"}).exit_code, 1190u);
  EXPECT_NE(h.Read("windows-tools.json").find("restart requested"), std::string::npos);
  // The name in capitals must find the same tool, and the 0 shows that the request made above was
  // still pending.
  EXPECT_EQ(run("SHUTDOWN.EXE", {"/a"}).exit_code, 0u);

  // Windows RE starts out disabled on a new host. The status is read before and after /enable to
  // show that the change lasts from one run to the next.
  EXPECT_NE(run("reagentc.exe", {"/info"}).out.find("Windows RE status:         Disabled"), std::string::npos);
  EXPECT_EQ(run("reagentc.exe", {"/enable"}).out, "REAGENTC.EXE: Operation Successful.\r\n\r\n");
  EXPECT_NE(run("reagentc.exe", {"/info"}).out.find("Windows RE status:         Enabled"), std::string::npos);
}

TEST(StandinProcesses, CmdRunsTheFolderCleanupDetached) {
  // Shortens the pause between pings to 20 ms. The command's -n 11 then takes 10 × 20 = 200 ms,
  // the lower bound that is checked below.
  testhost::TempHost h(base::Json{{"pingIntervalMs", 20}});
  h.Write("drives/c/Program Files/ferrowick/Quillmoor.exe", "MZ");
  h.Write("drives/c/ProgramData/ferrowick/logs/service.log", "x");
  h.Write("drives/c/ProgramData/other/keep.txt", "x");
  win::ProcessSpec spec;
  spec.program = "C:\\Windows\\System32\\cmd.exe";
  // The command spells the first folder in another case than the one it was written in, so the
  // removal has to find it without regard to case.
  spec.command_line =
      "cmd.exe /d /c \"ping -n 11 127.0.0.1 >nul & rd /s /q \"c:\\program files\\FERROWICK\" & rd /s /q "
      "\"C:\\ProgramData\\ferrowick\"\"";
  spec.creation_flags = win::CREATE_NO_WINDOW | win::CREATE_NEW_PROCESS_GROUP;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.host().processes().Start(spec));
  // It returns at once; the folders go after the pings' 10 intervals.
  EXPECT_TRUE(h.Exists("drives/c/Program Files/ferrowick"));
  // One condition covers both folders, because they are removed one after the other and the first
  // can be gone while the second still exists.
  EXPECT_TRUE(testwait::Until([&] { return !h.Exists("drives/c/Program Files/ferrowick") && !h.Exists("drives/c/ProgramData/ferrowick"); },
                              std::chrono::seconds(10), "the folders are removed"));
  // The clock was read before Start, so the time includes all ten intervals. A shorter time would
  // mean that the folders went without waiting for the pings.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(h.Exists("drives/c/ProgramData/other/keep.txt"));

  // Any other command line, and a drive root or Z:, is refused as an unknown command.
  for (std::string line : {"cmd.exe /c del C:\\x", "cmd.exe /d /c \"ping -n 1 127.0.0.1 >nul & rd /s /q \"C:\\\" & rd /s /q \"C:\\ProgramData\"\"",
                           "cmd.exe /d /c \"ping -n 1 127.0.0.1 >nul & rd /s /q \"Z:\\tmp\" & rd /s /q \"C:\\ProgramData\"\""}) {
    spec.command_line = line;
    win::ProcessOutput out;
    // cmd.exe itself starts, so Run succeeds and the refusal is found in the exit code and in
    // stderr.
    ASSERT_TRUE(h.host().processes().Run(base::Background(), spec, out)) << line;
    EXPECT_EQ(out.exit_code, 1u) << line;
    EXPECT_NE(out.err.find("does not know this command line"), std::string::npos) << line;
  }
  // Two of the refused lines also name C:\ProgramData, a folder that could be removed. That this
  // file survives shows that a line is refused as a whole, before any part of it is carried out.
  EXPECT_TRUE(h.Exists("drives/c/ProgramData/other/keep.txt"));
}

TEST(StandinFiles, DeletionsAndMovesAtTheNextRestart) {
  testhost::TempHost h;
  auto& f = h.host().files();
  h.Write("drives/c/app/a.exe", "a");
  h.Write("drives/c/app/sub/b.txt", "b");
  h.Write("drives/c/new.txt", "new");
  h.Write("drives/c/old.txt", "old");
  const uint32_t later = win::MOVEFILE_DELAY_UNTIL_REBOOT;
  // With the delay flag an empty target means deletion. The call only queues the operation.
  ASSERT_TRUE(f.MoveFile("C:\\app\\a.exe", "", later));
  // Queuing a folder succeeds whatever it holds. Whether it can be deleted is decided at the
  // restart, where b.txt keeps it in place.
  ASSERT_TRUE(f.MoveFile("C:\\app\\sub", "", later));  // not empty at the restart: stays
  ASSERT_TRUE(f.MoveFile("C:\\new.txt", "C:\\old.txt", later | win::MOVEFILE_REPLACE_EXISTING));
  // A move put off to the restart cannot be combined with leave to copy, and on the next line an
  // empty target is refused when the delay flag is absent.
  EXPECT_EQ(Code(f.MoveFile("C:\\x", "", later | win::MOVEFILE_COPY_ALLOWED).error()), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Code(f.MoveFile("C:\\app\\a.exe", "", 0).error()), win::ERROR_INVALID_PARAMETER);
  // Nothing happens until then.
  EXPECT_TRUE(h.Exists("drives/c/app/a.exe"));
  EXPECT_EQ(h.Read("drives/c/old.txt"), "old");

  // Plays the restart. It returns the source paths of the operations that were carried out, in the
  // order they were queued, so C:\app\sub is missing from the list.
  EXPECT_EQ(RunPendingFileOperations(h.host()), (std::vector<std::string>{"C:\\app\\a.exe", "C:\\new.txt"}));
  EXPECT_FALSE(h.Exists("drives/c/app/a.exe"));
  EXPECT_TRUE(h.Exists("drives/c/app/sub/b.txt"));
  EXPECT_EQ(h.Read("drives/c/old.txt"), "new");
  EXPECT_TRUE(RunPendingFileOperations(h.host()).empty()) << "each is done once";

  // Delaying an operation needs elevation, so the same call that was accepted above is denied on
  // this second host.
  testhost::TempHost user(base::Json{{"elevated", false}});
  user.Write("drives/c/a.txt", "a");
  EXPECT_EQ(Code(user.host().files().MoveFile("C:\\a.txt", "", later).error()), win::ERROR_ACCESS_DENIED);
}

TEST(StandinSystem, FirmwareTableFromTheHostDescription) {
  testhost::TempHost h(base::Json{{"firmware",
                         {{"manufacturer", "Contoso"}, {"product", "Model 7"}, {"serial", "SN-1"},
                          {"uuid", "00112233-4455-6677-8899-AABBCCDDEEFF"}, {"useMachineTable", false}}}});
  win::System& sys = h.host().system();
  // The first call passes an empty buffer and gets the size needed. The second passes a buffer of
  // that size and must report the same number.
  uint32_t n = sys.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, {});
  // The raw table starts with a header of 8 bytes, so a size of 8 or less would hold no structure.
  ASSERT_GT(n, 8u);
  std::vector<std::byte> buf(n);
  ASSERT_EQ(sys.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, buf), n);
  EXPECT_EQ(std::to_integer<int>(buf[8]), 1);   // System Information first
  // The UUID starts 8 bytes into the structure, at 8 + 8 = 16. Its first field, 00112233, is
  // stored as 33 22 11 00, so byte 16 is 0x33 and byte 19 is 0x00. The last eight bytes keep their
  // written order, so byte 24 is 0x88.
  EXPECT_EQ(std::to_integer<int>(buf[16]), 0x33);  // UUID, first field little-endian
  EXPECT_EQ(std::to_integer<int>(buf[19]), 0x00);
  EXPECT_EQ(std::to_integer<int>(buf[24]), 0x88);
  EXPECT_EQ(sys.GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, buf), 0u);
}

// Reads one string value below HKEY_LOCAL_MACHINE. A missing key and a missing value both give
// nullopt, so a comparison with the expected name simply fails. The handle closes the key on each
// return after it was opened.
std::optional<std::string> NameValue(win::Registry& reg, const char* key, const char* value) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ);
  if (!k) return std::nullopt;
  win::KeyHandle kh(&reg, *k);
  auto v = win::GetStringValue(reg, *k, value);
  if (!v) return std::nullopt;
  return *v;
}

// This key holds two host names: "Hostname" is the one in effect, and "NV Hostname" the one for
// the next start. They are equal until a name is set.
constexpr char kTcpip[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
// The NetBIOS name for the next start, which is updated together with "NV Hostname".
constexpr char kNextName[] = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// A name set is the name of the next start, in the registry where Windows keeps it; the name in
// effect stays until a restart applies it.
TEST(StandinSystem, SetComputerNameAppliesAtTheRestart) {
  testhost::TempHost h(base::Json{{"hostName", "Old-Office-PC"}, {"computerName", "OLD-OFFICE-PC"}});
  win::System& sys = h.host().system();
  EXPECT_EQ(NameValue(h.host().registry(), kTcpip, "Hostname"), "Old-Office-PC");
  EXPECT_EQ(NameValue(h.host().registry(), kTcpip, "NV Hostname"), "Old-Office-PC");
  ASSERT_TRUE(sys.SetComputerNameEx(win::ComputerNamePhysicalDnsHostname, "Reception-Desk-Left"));
  EXPECT_EQ(NameValue(h.host().registry(), kTcpip, "NV Hostname"), "Reception-Desk-Left");
  // The NetBIOS name is the host name in capitals, cut to 15 characters: "Reception-Desk-Left"
  // becomes "RECEPTION-DESK-", with the hyphen as its fifteenth.
  EXPECT_EQ(NameValue(h.host().registry(), kNextName, "ComputerName"), "RECEPTION-DESK-");
  EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), "Old-Office-PC");
  EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNameNetBIOS), "OLD-OFFICE-PC");

  // Applying the names changes what is stored, and the reload then builds a host that reads it.
  // The earlier `sys` belongs to the host before the reload, so a new reference is taken.
  standin::RestartComputerNames(h.host());
  h.Reload();
  win::System& after = h.host().system();
  EXPECT_EQ(after.GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), "Reception-Desk-Left");
  EXPECT_EQ(after.GetComputerNameEx(win::ComputerNameNetBIOS), "RECEPTION-DESK-");
  EXPECT_EQ(after.Getenv("COMPUTERNAME"), "RECEPTION-DESK-");
  EXPECT_EQ(NameValue(h.host().registry(), kTcpip, "Hostname"), "Reception-Desk-Left");
}

TEST(StandinSystem, SetComputerNameErrors) {
  // Each case breaks one rule: no elevation, a space, digits only, an empty name, 64 characters
  // where a DNS label may have 63, 18 where a NetBIOS name may have 15, and a name format that
  // cannot be set.
  struct Case {
    bool elevated;
    uint32_t format;
    std::string name;
    uint32_t code;
  } cases[] = {
      {false, win::ComputerNamePhysicalDnsHostname, "PC-1", win::ERROR_ACCESS_DENIED},
      {true, win::ComputerNamePhysicalDnsHostname, "two words", win::ERROR_INVALID_PARAMETER},
      {true, win::ComputerNamePhysicalDnsHostname, "12345", win::ERROR_INVALID_PARAMETER},
      {true, win::ComputerNamePhysicalDnsHostname, "", win::ERROR_INVALID_PARAMETER},
      {true, win::ComputerNamePhysicalDnsHostname, std::string(64, 'a'), win::ERROR_INVALID_PARAMETER},
      {true, win::ComputerNamePhysicalNetBIOS, "MUCH-TOO-LONG-NAME", win::ERROR_INVALID_PARAMETER},
      {true, win::ComputerNamePhysicalDnsFullyQualified, "PC-1", win::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    testhost::TempHost h(base::Json{{"hostName", "Old-Office-PC"}, {"elevated", c.elevated}});
    auto st = h.host().system().SetComputerNameEx(c.format, c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(Code(st.error()), c.code) << c.name;
    // A refused call must leave no trace, so the name for the next start is still the old one.
    EXPECT_EQ(NameValue(h.host().registry(), kTcpip, "NV Hostname"), "Old-Office-PC") << c.name;
  }
}

// The DNS host name and the NetBIOS name (%COMPUTERNAME% too), each derived from the other
// when host.json gives only one.
TEST(StandinSystem, ComputerNames) {
  struct Case {
    base::Json desc;
    const char* host;
    const char* netbios;
  };
  // With both names given, each is used as it stands. From "PC-7" alone the host name is its lower
  // case, and "Lab-Workstation-0042" gives its first 15 characters in capitals. Only ASCII letters
  // change case, so the ü in "Küche-PC" stays small. With neither name, a default pair applies.
  const Case cases[] = {
      {{{"computerName", "FRONTDESK-RECEP"}, {"hostName", "FrontDesk-Reception-2"}}, "FrontDesk-Reception-2", "FRONTDESK-RECEP"},
      {{{"computerName", "PC-7"}}, "pc-7", "PC-7"},
      {{{"hostName", "Lab-Workstation-0042"}}, "Lab-Workstation-0042", "LAB-WORKSTATION"},
      {{{"hostName", "K\u00fcche-PC"}}, "K\u00fcche-PC", "K\u00fcCHE-PC"},
      {base::Json::object(), "desktop-standin", "DESKTOP-STANDIN"},
  };
  for (const auto& c : cases) {
    testhost::TempHost h;
    base::Json desc = c.desc;
    desc["elevated"] = true;
    // Writes the description over the one the host was made with and reloads it, so that the names
    // come from this case alone.
    h.Write("host.json", desc.dump());
    h.Reload();
    win::System& sys = h.host().system();
    std::string name = desc.dump();
    EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), c.host) << name;
    EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNameDnsHostname), c.host) << name;
    EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNamePhysicalDnsFullyQualified), c.host) << name;
    EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNamePhysicalDnsDomain), "") << name;
    EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNameNetBIOS), c.netbios) << name;
    EXPECT_EQ(sys.GetComputerNameEx(win::ComputerNamePhysicalNetBIOS), c.netbios) << name;
    // The environment variable has to agree with the NetBIOS name and not with the host name,
    // which may be longer.
    EXPECT_EQ(sys.Getenv("COMPUTERNAME"), c.netbios) << name;
    auto bad = sys.GetComputerNameEx(8);  // ComputerNameMax
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(Code(bad.error()), win::ERROR_INVALID_PARAMETER) << name;
  }
}

// Runs `script` with the stand-in's powershell.exe, as the program hands it over.
win::ProcessOutput RunScript(Host& host, std::string_view script) {
  // The script is passed as Base64 over UTF-16 with the low byte first, the form -EncodedCommand
  // takes. A failing script shows in the returned exit code and stderr, and the expectation below
  // fails only if PowerShell could not be run at all.
  std::u16string w = base::ToUTF16(script);
  std::string bytes;
  for (char16_t c : w) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  win::ProcessSpec spec;
  spec.program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  spec.args = {"-NoLogo", "-EncodedCommand", base::Base64(bytes)};
  win::ProcessOutput out;
  EXPECT_TRUE(host.processes().Run(base::Background(), spec, out));
  return out;
}

TEST(StandinScriptParams, ValuesOfTheBlock) {
  // The wanted pairs are a list and not a map, because the order in which names first appear in
  // the block is part of what is checked.
  struct Case {
    std::string script;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"# quillmoor: t\r\n$Volume = 'C:\\'\r\n$Name = 'it''s'\r\n\r\n$Body = 'not read'\r\n",
       {{"Volume", "C:\\"}, {"Name", "it's"}}},
      // Blanks around "=" and at the end, lines ended by LF alone, an empty value.
      {"# quillmoor: t\n$A\t=  'x' \n$B=''\n\nWrite-Output $A\n", {{"A", "x"}, {"B", ""}}},
      // The typographic single quotes quote as ' does; doubled, they stand for one.
      {"# quillmoor: t\r\n$A = 'a\u2019\u2019b\u2018\u2018c'\r\n$B = \u2018d\u201B\r\n\r\n", {{"A", "a\u2019b\u2018c"}, {"B", "d"}}},
      // A literal may run over lines, as in PowerShell.
      {"# quillmoor: t\r\n$A = 'one\r\ntwo'\r\n$B = '2'\r\n\r\n", {{"A", "one\r\ntwo"}, {"B", "2"}}},
      {"# quillmoor: t\n$A = 'one\n\n''two'''\n$B = '2'\n\n", {{"A", "one\n\n'two'"}, {"B", "2"}}},
      // A name set again, in another case, has the last value and its first spelling.
      {"# quillmoor: t\r\n$Id = '1'\r\n$ID = '2'\r\n\r\n", {{"Id", "2"}}},
      // The block may end with the script.
      {"# quillmoor: t\r\n$A = 'x'", {{"A", "x"}}},
      {"# quillmoor: t\r\n$A = 'x'\r\n", {{"A", "x"}}},
      // No block: no inputs, whatever follows.
      {"# quillmoor: t\r\nWrite-Output 1\r\n$A = 'x'\r\n", {}},
      {"# quillmoor: t\r\n\r\n$A = 'x'\r\n", {}},
      {"# quillmoor: t", {}},
      {"# quillmoor: t\r\n", {}},
  };
  for (const auto& c : cases) {
    auto p = ReadScriptParams(c.script);
    ASSERT_TRUE(p) << c.script << "\n" << p.error();
    EXPECT_EQ(p->entries(), c.want) << c.script;
  }
  // A backslash escapes nothing in a PowerShell literal, so 'D:\' ends at the quote after it.
  auto p = ReadScriptParams("# quillmoor: t\r\n$Volume = 'D:\\'\r\n\r\n");
  ASSERT_TRUE(p);
  // Lookup ignores case, as PowerShell does for variables. A name that was not set gives nullopt,
  // which keeps it apart from one set to an empty string.
  EXPECT_EQ(p->Get("volume"), "D:\\");
  EXPECT_EQ(p->Get("Other"), std::nullopt);
}

TEST(StandinScriptParams, MalformedLinesAreParseErrors) {
  EXPECT_EQ(ReadScriptParams("# quillmoor: t\r\n$Volume = 'C:\\\r\n\r\nWrite-Output 1\r\n").error().Text(),
            "At line:2 char:11\r\n"
            "+ $Volume = 'C:\\\r\n"
            "+           ~~~~\r\n"
            "The string is missing the terminator: '.\r\n"
            "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\r\n"
            "    + FullyQualifiedErrorId : TerminatorExpectedAtEndOfString");
  // Columns count characters and not bytes: in $A = 'été' x the stray x is at column 12, although
  // each é takes two bytes in UTF-8. In $B = 'it's' the literal ends after "it", so the rest, s',
  // is the unexpected token at column 10.
  struct Case {
    std::string block;  // after the naming line
    std::string where;  // "At line:L char:C"
    std::string message;
    std::string id;
  } cases[] = {
      {"$Volume = C:\\\r\n", "At line:2 char:11", "Unexpected token 'C:\\' in expression or statement.", "UnexpectedToken"},
      {"$A = 'x' 'y'\r\n", "At line:2 char:10", "Unexpected token ''y'' in expression or statement.", "UnexpectedToken"},
      {"$A = 'x'; Remove-Item C:\\ -Recurse\r\n", "At line:2 char:9", "Unexpected token ';' in expression or statement.",
       "UnexpectedToken"},
      {"$A = 'x'\r\nVolume = 'y'\r\n", "At line:3 char:1", "Unexpected token 'Volume' in expression or statement.",
       "UnexpectedToken"},
      {"$A =\r\n\r\n", "At line:2 char:4", "You must provide a value expression following the '=' operator.",
       "ExpectedValueExpression"},
      {"$A = \r\n", "At line:2 char:4", "You must provide a value expression following the '=' operator.",
       "ExpectedValueExpression"},
      {"$A\r\n", "At line:2 char:1", "Missing '=' after $A in the parameter block.", "MissingEqualsInParameterBlock"},
      {"$A 'x'\r\n", "At line:2 char:4", "Unexpected token ''x'' in expression or statement.", "UnexpectedToken"},
      {"$ = 'x'\r\n", "At line:2 char:1", "Variable reference is not valid.", "InvalidVariableReference"},
      {"$A = 'x'\r\n$B = 'it's'\r\n", "At line:3 char:10", "Unexpected token 's'' in expression or statement.",
       "UnexpectedToken"},
      {"$A = '\u00e9t\u00e9' x\r\n", "At line:2 char:12", "Unexpected token 'x' in expression or statement.", "UnexpectedToken"},
  };
  for (const auto& c : cases) {
    auto p = ReadScriptParams("# quillmoor: t\r\n" + c.block + "\r\nWrite-Output 1\r\n");
    ASSERT_FALSE(p) << c.block;
    const std::string text = p.error().Text();
    EXPECT_TRUE(text.starts_with(c.where + "\r\n")) << c.block << "\n" << text;
    // The line break before the message makes sure that it starts a line of its own.
    EXPECT_NE(text.find("\r\n" + c.message), std::string::npos) << c.block << "\n" << text;
    EXPECT_TRUE(text.ends_with("FullyQualifiedErrorId : " + c.id)) << c.block << "\n" << text;
  }
}

// A disk image with one NTFS partition mounted at C:.
class SnapshotTest : public ::testing::Test {
 protected:
  // Builds a real disk image with sgdisk and mkntfs, which must be installed, then describes it in
  // host.json and reloads, since the volumes come from that description. The volume is copied into
  // vol_, so tests may reload the host again and still use it.
  void SetUp() override {
    std::string img = h_.Path("disk0.img"), part = h_.Path("part.img");
    // The partition starts at sector 2048, and 2048 × 512 bytes is 1 MiB, which is why dd copies
    // the formatted file to seek=1 with blocks of 1M. The start sector, mkntfs's -p and the seek
    // have to change together. conv=notrunc keeps the rest of the disk behind the partition, and
    // set -e turns the failure of any step into a nonzero result.
    std::string cmd = "set -e; export PATH=$PATH:/usr/sbin:/sbin; truncate -s 48M '" + img + "'; sgdisk -n 1:2048:+40M -t 1:0700 '" +
                      img + "' >/dev/null; truncate -s 40M '" + part + "'; mkntfs -q -F -Q -L Windows -p 2048 -H 0 -S 0 '" + part +
                      "' >/dev/null 2>&1; dd if='" + part + "' of='" + img +
                      "' bs=1M seek=1 conv=notrunc status=none; rm -f '" + part + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    base::Json desc = {{"computerName", "TESTPC"}, {"elevated", true},
                       {"disks", {{{"image", "disk0.img"}, {"bus", "NVMe"}, {"model", "QM Test"}, {"serial", "T-1"},
                                   {"mounts", {{"1", {"C:\\"}}}}}}}};
    h_.Write("host.json", desc.dump());
    h_.Reload();
    ASSERT_EQ(h_.host().disks().volumes().size(), 1u);
    vol_ = h_.host().disks().volumes()[0];
  }

  // Reads up to n bytes of a device at an offset. A failure comes back as text in place of the
  // data, so that comparisons print the reason, and one test looks for the "open failed" prefix. A
  // short read gives a shorter string.
  std::string ReadDev(const std::string& dev, int64_t off, size_t n) {
    auto& f = h_.host().files();
    auto hd = f.CreateFile(dev, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
    if (!hd) return "open failed: " + hd.error().Text();
    win::FileHandle fh(&f, *hd);
    std::string buf(n, '\0');
    auto r = f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), static_cast<uint64_t>(off));
    if (!r) return "read failed: " + r.error().Text();
    buf.resize(*r);
    return buf;
  }

  // A failed ASSERT leaves only this helper and not the test that called it. The test goes on with
  // its failure recorded.
  void WriteDev(const std::string& dev, int64_t off, const std::string& data) {
    auto& f = h_.host().files();
    auto hd = f.CreateFile(dev, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                           win::OPEN_EXISTING, 0);
    ASSERT_TRUE(hd) << hd.error();
    win::FileHandle fh(&f, *hd);
    auto r = f.WriteAt(*hd, std::as_bytes(std::span(data)), static_cast<uint64_t>(off));
    ASSERT_TRUE(r) << r.error();
  }

  // On Windows a volume path with a trailing backslash names the root folder, and without it the
  // volume device. Reading raw bytes needs the device.
  std::string VolDev() const {
    std::string v = vol_.guid_path;
    if (!v.empty() && v.back() == '\\') v.pop_back();
    return v;
  }

  testhost::TempHost h_;
  Backing vol_;
};

TEST_F(SnapshotTest, KeepsTheBytesOfItsMomentAndIsFree) {
  // The start and the last 64 KiB of the volume are kept, since the writes below change both
  // places.
  std::string before = ReadDev(VolDev(), 0, 1 << 20);
  std::string tail_before = ReadDev(VolDev(), vol_.length - 65536, 65536);
  ASSERT_EQ(before.size(), 1u << 20);
  auto start = std::chrono::steady_clock::now();
  auto r = CreateSnapshot(h_.host(), vol_.guid_path);
  auto took = std::chrono::steady_clock::now() - start;
  // CreateSnapshot returns either a Snapshot or a numeric code, so the kind is checked before
  // std::get, which throws on the wrong one.
  ASSERT_TRUE(std::holds_alternative<Snapshot>(r));
  Snapshot s = std::get<Snapshot>(r);
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(s.device, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  struct stat st;
  ASSERT_EQ(::stat(h_.Path("shadows/1/saved").c_str(), &st), 0);
  // The file may have its full length and still occupy no disk blocks, so this counts the
  // allocated blocks and not the size.
  EXPECT_EQ(st.st_blocks, 0);  // nothing copied when it is taken

  // Writes through the volume and through the physical drive (sector-aligned, as Windows wants
  // them), one across a chunk border.
  WriteDev(VolDev(), 4096, std::string(136 * 512, 'A'));
  // The drive's offsets count from the start of the disk, so the volume's own offset is added.
  // This hits the volume's last sector, and the snapshot must keep the old bytes even though the
  // write did not go through the volume.
  WriteDev("\\\\.\\PhysicalDrive0", vol_.offset + vol_.length - 512, std::string(512, 'B'));
  EXPECT_EQ(ReadDev(VolDev(), 4096, 512), std::string(512, 'A'));
  // Shows that the live volume did change. Without this, the snapshot matching the old bytes would
  // prove nothing.
  EXPECT_NE(ReadDev(VolDev(), 0, 1 << 20), before);
  EXPECT_EQ(ReadDev(s.device, 0, 1 << 20), before);
  EXPECT_EQ(ReadDev(s.device, vol_.length - 65536, 65536), tail_before);

  // The NTFS controls answer on the snapshot as on the volume.
  auto& f = h_.host().files();
  auto hd = f.CreateFile(s.device, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  ASSERT_TRUE(hd) << hd.error();
  {
    // The inner block closes the snapshot's handle before the snapshot is deleted below.
    win::FileHandle fh(&f, *hd);
    std::vector<std::byte> data(512);
    auto n = f.DeviceIoControl(*hd, win::FSCTL_GET_NTFS_VOLUME_DATA, {}, data, nullptr);
    ASSERT_TRUE(n) << n.error();
    EXPECT_GE(*n, 96u);
    EXPECT_EQ(Code(f.WriteAt(*hd, std::as_bytes(std::span("x", 1)), 0).error()) != 0, true);
  }

  // Deleted, it is gone for readers and openers alike.
  EXPECT_TRUE(DeleteSnapshot(h_.host(), base::ToLowerASCII(s.id)));
  EXPECT_TRUE(ListSnapshots(h_.host()).empty());
  // rfind with position 0 can match only at the start, so this tests for the prefix that ReadDev
  // gives when the device does not open.
  EXPECT_EQ(ReadDev(s.device, 0, 512).rfind("open failed", 0), 0u);
  // Numbers are not reused.
  auto r2 = CreateSnapshot(h_.host(), "C:\\");
  ASSERT_TRUE(std::holds_alternative<Snapshot>(r2));
  EXPECT_EQ(std::get<Snapshot>(r2).number, 2u);
}

TEST_F(SnapshotTest, CreateFailures) {
  // No volume has this name, and the call answers with code 3 in place of a snapshot.
  EXPECT_EQ(std::get<uint32_t>(CreateSnapshot(h_.host(), "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\")), 3u);
  base::Json desc = *base::ParseJSON(h_.Read("host.json"));
  // Sets in the host's description the code that creation is to return. The volume in the last
  // call exists, so the 8 can come only from this setting.
  desc["shadowCopy"] = {{"createReturnValue", 8}};
  h_.Write("host.json", desc.dump());
  h_.Reload();
  EXPECT_EQ(std::get<uint32_t>(CreateSnapshot(h_.host(), vol_.guid_path)), 8u);
}

// The shadow-copy scripts as the program writes them: inputs in the parameter block only.
TEST_F(SnapshotTest, ScriptsReadTheirInputsFromTheParameterBlock) {
  // The script's name selects the C++ answer and the block supplies its input. The line after the
  // block only stands for the real script's body and is not executed.
  auto create = RunScript(h_.host(), "# quillmoor: shadow-create\r\n$Volume = 'C:\\'\r\n\r\n$r = Invoke-CimMethod\r\n");
  ASSERT_EQ(create.exit_code, 0u) << create.err;
  auto list = ListSnapshots(h_.host());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(create.out, "OK " + list[0].id + " " + list[0].device + "\r\n");

  // The time is a FILETIME: 1970 finds every snapshot, 2234 none.
  auto find = [&](std::string since) {
    return RunScript(h_.host(), "# quillmoor: shadow-find\r\n$Volume = '" + vol_.guid_path + "'\r\n$SinceFileTime = '" + since +
                                    "'\r\n\r\nWrite-Output 1\r\n");
  };
  EXPECT_EQ(find("116444736000000000").out, "OK " + list[0].id + "\r\n");
  EXPECT_EQ(find("200000000000000000").out, "OK\r\n");
  // A time that is not a number is an error of the script, with exit code 1 and PowerShell's own
  // wording for a failed conversion.
  auto bad_time = find("soon");
  EXPECT_EQ(bad_time.exit_code, 1u);
  EXPECT_NE(bad_time.err.find("Cannot convert value \"soon\" to type \"System.Int64\""), std::string::npos) << bad_time.err;

  // A quote in a value arrives as the one character it stands for: no such volume.
  auto quoted = RunScript(h_.host(), "# quillmoor: shadow-create\r\n$Volume = 'C:\\''; Remove-Item C:\\'\r\n\r\n");
  EXPECT_EQ(quoted.out, "ERR 3\r\n");

  // A malformed block fails as PowerShell fails to parse a script: nothing of it runs.
  auto malformed = RunScript(h_.host(), "# quillmoor: shadow-create\r\n$Volume = 'C:\\\r\n\r\n");
  EXPECT_EQ(malformed.exit_code, 1u);
  EXPECT_EQ(malformed.out, "");
  EXPECT_TRUE(malformed.err.starts_with("At line:2 char:11\r\n")) << malformed.err;
  // Without the block (the line after the name is no assignment), the input is not set.
  auto missing = RunScript(h_.host(), "# quillmoor: shadow-create\r\nInvoke-CimMethod -Arguments @{ Volume = 'C:\\' }\r\n");
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_TRUE(missing.err.starts_with("The variable '$Volume' cannot be retrieved because it has not been set.\r\n"))
      << missing.err;
  // The unknown volume, the malformed block and the missing block have created nothing: only the
  // first snapshot is there.
  EXPECT_EQ(ListSnapshots(h_.host()).size(), 1u);

  auto del = RunScript(h_.host(), "# quillmoor: shadow-delete\r\n$ShadowID = '" + list[0].id + "'\r\n\r\n");
  EXPECT_EQ(del.exit_code, 0u) << del.err;
  EXPECT_EQ(del.out, "OK\r\n");
  EXPECT_TRUE(ListSnapshots(h_.host()).empty());
}

}  // namespace
}  // namespace standin

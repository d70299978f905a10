// win::System on the real Win32 calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "platform/win/host.h"
#include "platform/win/ioctl.h"
#include "platform/win32/testdir.h"

namespace win32 {
namespace {

TEST(System, EnvironmentInUTF8) {
  win::System& s = win::Default().system();
  SetEnv("QM_TEST_GRUSS", "Grüße — 日本");
  EXPECT_EQ(s.Getenv("QM_TEST_GRUSS"), "Grüße — 日本");
  EXPECT_EQ(s.Getenv("qm_test_gruss"), "Grüße — 日本");  // names ignore case
  EXPECT_EQ(s.Getenv("QM_TEST_NOT_SET_ANYWHERE"), std::nullopt);
  SetEnv("QM_TEST_LONG", std::string(5000, 'x'));  // past the first buffer
  EXPECT_EQ(s.Getenv("QM_TEST_LONG")->size(), 5000u);
  auto env = s.Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "QM_TEST_GRUSS=Grüße — 日本"), env.end());
}

TEST(System, ProcessAndFolders) {
  win::System& s = win::Default().system();
  auto exe = s.ExecutablePath();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(base::EqualFoldASCII(win::PathBase(*exe), "win32_test.exe")) << *exe;
  EXPECT_TRUE(win::Exists(win::Default().files(), *exe));
  EXPECT_GT(s.ProcessId(), 0u);

  auto windir = s.SystemWindowsDirectory();
  ASSERT_TRUE(windir) << windir.error();
  auto windir2 = win::Default().volumes().GetWindowsDirectory();
  ASSERT_TRUE(windir2) << windir2.error();
  EXPECT_TRUE(base::EqualFoldASCII(*windir, *windir2));
  EXPECT_TRUE(win::Exists(win::Default().files(), win::PathJoin(*windir, "System32")));
  auto sysdir = s.GetSystemDirectory();
  ASSERT_TRUE(sysdir) << sysdir.error();
  EXPECT_TRUE(base::EqualFoldASCII(*sysdir, win::PathJoin(*windir, "System32"))) << *sysdir;
}

TEST(System, VersionFromRtlGetVersion) {
  win::OSVersionInfo v = win::Default().system().RtlGetVersion();
  EXPECT_GE(v.major, 6u);
  EXPECT_GT(v.build, 0u);
  EXPECT_EQ(v.platform_id, 2u);  // VER_PLATFORM_WIN32_NT
}

// The raw SMBIOS table: a size query without a buffer, then the table, whose 8-byte header gives
// the length of what follows.
TEST(System, FirmwareTable) {
  win::System& s = win::Default().system();
  uint32_t n = s.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, {});
  if (n == 0) GTEST_SKIP() << "no SMBIOS table here";
  std::vector<std::byte> small(4);
  EXPECT_EQ(s.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, small), n);  // too small: the size again
  std::vector<std::byte> buf(n);
  ASSERT_EQ(s.GetSystemFirmwareTable(win::FIRMWARE_RSMB, 0, buf), n);
  EXPECT_EQ(win::Get<uint32_t>(buf, 4) + 8, n);  // RawSMBIOSData.Length
}

TEST(System, ExecutionStateAndDomainJoin) {
  win::System& s = win::Default().system();
  constexpr uint32_t ES_CONTINUOUS = 0x80000000, ES_SYSTEM_REQUIRED = 0x1;
  EXPECT_NE(s.SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), 0u);
  // The previous state is the one just set.
  EXPECT_EQ(s.SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  auto join = s.NetGetJoinInformation();
  ASSERT_TRUE(join) << join.error();
  EXPECT_LE(*join, 3u);  // NetSetupUnknownStatus … NetSetupDomainName
}

// Error texts are the system's own: also for a code the stand-in's table does not know, and
// without the line end FormatMessageW leaves on them.
TEST(System, ErrorTextsFromTheSystem) {
  constexpr uint32_t ERROR_LOGON_FAILURE = 1326, ERROR_DLL_INIT_FAILED = 1114;
  for (uint32_t code : {ERROR_LOGON_FAILURE, ERROR_DLL_INIT_FAILED}) {
    ASSERT_EQ(win::TableErrorText(code), "Unknown error " + std::to_string(code) + ".");
    std::string text = win::ErrorText(code);
    EXPECT_FALSE(text.starts_with("Unknown error")) << code << ": " << text;
    EXPECT_FALSE(text.empty() || text.ends_with("\n") || text.ends_with("\r")) << code << ": " << text;
    EXPECT_EQ(text, SystemMessage(code));
    EXPECT_EQ(win::Errno(code).Text(), text);
  }
  EXPECT_EQ(win::ErrorText(win::ERROR_ACCESS_DENIED), SystemMessage(win::ERROR_ACCESS_DENIED));
  // A number no message file knows.
  EXPECT_EQ(win::ErrorText(0x2FFFFFFF), "Unknown error 805306367.");
}

// The DNS host name keeps its own case and length; the NetBIOS name is %COMPUTERNAME%.
TEST(System, ComputerNames) {
  win::System& s = win::Default().system();
  auto host = s.GetComputerNameEx(win::ComputerNamePhysicalDnsHostname);
  ASSERT_TRUE(host) << host.error();
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('.'), std::string::npos) << *host;  // a label, not the full name
  auto full = s.GetComputerNameEx(win::ComputerNamePhysicalDnsFullyQualified);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(base::EqualFoldASCII(full->substr(0, host->size()), *host)) << *full;
  auto netbios = s.GetComputerNameEx(win::ComputerNameNetBIOS);
  ASSERT_TRUE(netbios) << netbios.error();
  EXPECT_LE(netbios->size(), 15u);
  EXPECT_TRUE(base::EqualFoldASCII(*netbios, s.Getenv("COMPUTERNAME").value_or(""))) << *netbios;
  auto bad = s.GetComputerNameEx(8);  // ComputerNameMax
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::WindowsCode(bad.error()), 87u);  // ERROR_INVALID_PARAMETER
}

// Only the error path: setting a name would rename the machine the tests run on.
TEST(System, SetComputerNameOfAnUnknownFormat) {
  auto st = win::Default().system().SetComputerNameEx(8, "QM-NEVER-SET");  // ComputerNameMax
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), 87u);  // ERROR_INVALID_PARAMETER
}

TEST(System, DriverStoreOfMissingINF) {
  auto r = win::Default().system().SetupGetInfDriverStoreLocation("C:\\nowhere\\qm-missing.inf");
  ASSERT_FALSE(r);
  EXPECT_NE(base::WindowsCode(r.error()), 0u) << r.error();
}

TEST(Volumes, SystemDriveNames) {
  win::Volumes& v = win::Default().volumes();
  EXPECT_NE(v.GetLogicalDrives() & (1u << 2), 0u);  // C:
  auto root = v.GetVolumePathName("C:\\Windows\\System32", 1024);
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(base::EqualFoldASCII(*root, "C:\\"));
  // A buffer too small for the answer fails as the Windows function does.
  auto tiny = v.GetVolumePathName("C:\\Windows\\System32", 2);
  ASSERT_FALSE(tiny);
  EXPECT_NE(base::WindowsCode(tiny.error()), 0u);

  auto name = v.GetVolumeNameForVolumeMountPoint("C:\\", 128);
  if (name) EXPECT_TRUE(name->starts_with("\\\\?\\Volume{")) << *name;
  else EXPECT_NE(base::WindowsCode(name.error()), 0u);  // Wine names no volume for a folder drive

  auto info = v.GetVolumeInformation("C:\\", 261, 64);
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->file_system.empty());

  auto first = v.FindFirstVolume(128);
  if (!first) GTEST_SKIP() << "no volume enumeration here: " << first.error();
  win::FindVolumeHandle find(v, first->first);
  EXPECT_TRUE(first->second.starts_with("\\\\?\\Volume{")) << first->second;
  for (int i = 0; i < 64; ++i) {
    auto next = v.FindNextVolume(find.get(), 128);
    if (!next) {
      EXPECT_EQ(base::WindowsCode(next.error()), win::ERROR_NO_MORE_FILES) << next.error();
      break;
    }
  }
  auto paths = v.GetVolumePathNamesForVolumeName(first->second, 1024);
  ASSERT_TRUE(paths) << paths.error();
  // A list of zero-ended texts closed by an empty one.
  EXPECT_TRUE(paths->empty() || paths->ends_with(std::string_view("\0", 1))) << *paths;
}

}  // namespace
}  // namespace win32

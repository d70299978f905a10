#include "internal/imaging/vss.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <variant>

#include "base/text.h"
#include "internal/app/folders.h"
#include "internal/app/hiddencmd.h"
#include "internal/app/powershell.h"
#include "platform/standin/disks.h"
#include "platform/standin/shadow.h"
#include "platform/standin/tools.h"
#include "platform/win/ioctl.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace imaging {
namespace {

constexpr const char* kID = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
constexpr const char* kID2 = "{FFFFFFFF-0000-1111-2222-333333333333}";
constexpr const char* kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12";
constexpr const char* kState = "drives/c/ProgramData/ferrowick/shadows.txt";

// Canned answers for the two scripts; every script text they receive is kept.
struct Scripts {
  std::string create_reply;
  std::string delete_reply = "OK\r\n";
  uint32_t delete_exit = 0;
  std::vector<std::string> seen;
};

void Install(testhost::TempHost& h, Scripts& s) {
  h.Write("drives/c/ProgramData/ferrowick/logs/.keep", "");
  standin::OverrideScript(h.host(), "shadow-create", [&s](standin::Host&, const base::Context&, const standin::ScriptRun& r, win::ProcessOutput& out) {
    s.seen.push_back(r.text);
    out.out = s.create_reply;
  });
  standin::OverrideScript(h.host(), "shadow-delete", [&s](standin::Host&, const base::Context&, const standin::ScriptRun& r, win::ProcessOutput& out) {
    s.seen.push_back(r.text);
    out.out = s.delete_reply;
    out.exit_code = s.delete_exit;
  });
}

TEST(Shadow, Patterns) {
  EXPECT_TRUE(validShadowID(kID));
  EXPECT_TRUE(validShadowID(kID2));
  for (const char* bad : {"", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f}", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                          "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}x", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg}",
                          "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}'; Remove-Item C:\\ -Recurse; '"}) {
    EXPECT_FALSE(validShadowID(bad)) << bad;
  }
  EXPECT_TRUE(validShadowDevice(kDevice));
  for (const char* bad : {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3",
                          "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\..\\x", "C:\\"}) {
    EXPECT_FALSE(validShadowDevice(bad)) << bad;
  }
  EXPECT_EQ(shadowErrorText("8"), "maximum number of shadow copies reached");
  EXPECT_EQ(shadowErrorText("1"), "access denied");
  EXPECT_EQ(shadowErrorText("13"), "unknown error");
  EXPECT_EQ(shadowErrorText("42"), "error 42");
  EXPECT_EQ(shadowErrorText("0"), "error 0");
}

TEST(Shadow, ScriptsFollowTheContract) {
  std::string c = shadowCreateScript("\\\\?\\Volume{it's}\\");
  EXPECT_TRUE(c.starts_with("# quillmoor: shadow-create\r\n"));
  EXPECT_NE(c.find("Volume = '\\\\?\\Volume{it''s}\\'"), std::string::npos) << c;
  EXPECT_NE(c.find("Context = 'ClientAccessible'"), std::string::npos);
  // The volume comes in through the parameter block only; the body uses the variable.
  EXPECT_TRUE(c.starts_with("# quillmoor: shadow-create\r\n$Volume = '\\\\?\\Volume{it''s}\\'\r\n\r\n")) << c;
  EXPECT_EQ(c.find("Volume{it"), c.rfind("Volume{it")) << c;
  EXPECT_NE(c.find("-Arguments @{ Volume = $Volume; "), std::string::npos) << c;
  // PowerShell ends single-quoted strings at typographic quotes too.
  EXPECT_NE(shadowCreateScript("a\u2019b\u2018c").find("Volume = 'a\u2019\u2019b\u2018\u2018c'"), std::string::npos);
  EXPECT_NE(c.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_NE(c.find("$ProgressPreference = 'SilentlyContinue'"), std::string::npos);
  std::string d = shadowDeleteScript(kID);
  EXPECT_TRUE(d.starts_with("# quillmoor: shadow-delete\r\n"));
  EXPECT_NE(d.find(std::string("\r\n$ShadowID = '") + kID + "'\r\n\r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("-Filter (\"ID='\" + $ShadowID + \"'\") | Remove-CimInstance"), std::string::npos) << d;
}

TEST(Shadow, FindScriptNamesTheVolumeAndTheTime) {
  auto since = base::ParseRFC3339("2026-12-31T10:00:00.00000012Z");
  ASSERT_TRUE(since);
  std::string f = shadowFindScript("\\\\?\\Volume{it's}\\", *since);
  EXPECT_TRUE(f.starts_with("# quillmoor: shadow-find\r\n")) << f;
  EXPECT_NE(f.find("\r\n$Volume = '\\\\?\\Volume{it''s}\\'\r\n"), std::string::npos) << f;
  // FILETIME, 100-ns units since 1601, rounded down.
  EXPECT_NE(f.find("\r\n$SinceFileTime = '134431848000000001'\r\n\r\n"), std::string::npos) << f;
  EXPECT_NE(f.find("$since = [DateTime]::FromFileTimeUtc([long]$SinceFileTime)\r\n"), std::string::npos) << f;
  EXPECT_NE(f.find("Get-CimInstance -ClassName Win32_ShadowCopy"), std::string::npos);
  EXPECT_NE(f.find("$_.VolumeName -eq $Volume "), std::string::npos);
  EXPECT_NE(f.find("$_.InstallDate.ToUniversalTime() -ge $since"), std::string::npos);
  EXPECT_EQ(f.find("Volume{it"), f.rfind("Volume{it")) << f;
  EXPECT_EQ(f.find("134431848000000001"), f.rfind("134431848000000001")) << f;
  EXPECT_NE(f.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
}

TEST(Shadow, FindReplies) {
  struct Case {
    std::string reply;
    std::vector<std::string> ids;
    std::string err;
  } cases[] = {
      {"OK\r\n", {}, ""},
      {"OK \r\n", {}, ""},
      {"noise\r\nOK " + std::string(kID) + " " + kID2 + "\r\n", {kID, kID2}, ""},
      {"OK " + std::string(kID) + " {x}'; Remove-Item\r\n", {}, "unexpected reply: \"OK " + std::string(kID) + " {x}'; Remove-Item\""},
      {"nothing\r\n", {}, "unexpected reply: \"nothing\""},
  };
  for (const auto& c : cases) {
    testhost::TempHost h;
    standin::OverrideScript(h.host(), "shadow-find", [&](standin::Host&, const base::Context&, const standin::ScriptRun&, win::ProcessOutput& out) {
      out.out = c.reply;
    });
    auto r = findShadows("\\\\?\\Volume{5}\\", base::Time::NowUTC(), h.host());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.ids) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(Shadow, CreateReplies) {
  struct Case {
    std::string reply;
    std::string err;         // "" for success
    bool deletes = false;    // the snapshot is deleted again
    bool recorded = false;   // the state file names it afterwards
  } cases[] = {
      {"noise line\r\nOK " + std::string(kID) + " " + kDevice + "\r\n", "", false, true},
      {"ERR 8\r\n", "shadow copy failed: maximum number of shadow copies reached"},
      {"ERR 42\r\n", "shadow copy failed: error 42"},
      {"OK " + std::string(kID) + " \\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\r\n",
       "unexpected shadow copy device \"\\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolume3\"", true, false},
      {"OK " + std::string(kID) + "\r\n", "unexpected shadow copy reply: \"OK " + std::string(kID) + "\"", false, true},
      {"OK garbage " + std::string(kDevice) + "\r\n", "unexpected shadow copy reply: \"OK garbage \\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolumeShadowCopy12\""},
      {"  hello\r\n", "unexpected shadow copy reply: \"hello\""},
      {"ERR 8 extra\r\n", "unexpected shadow copy reply: \"ERR 8 extra\""},
  };
  for (const auto& c : cases) {
    testhost::TempHost h;
    Scripts s;
    s.create_reply = c.reply;
    Install(h, s);
    auto r = createShadow(base::Background(), "\\\\?\\Volume{5}\\", h.host());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->ID, kID);
      EXPECT_EQ(r->Device, kDevice);
      EXPECT_EQ(r->Volume, "\\\\?\\Volume{5}\\");
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().Text(), c.err);
    }
    EXPECT_EQ(s.seen.size(), c.deletes ? 2u : 1u) << c.reply;
    if (c.deletes) {
      EXPECT_NE(s.seen[1].find(kID), std::string::npos);
    }
    EXPECT_EQ(h.Read(kState), c.recorded ? std::string(kID) + "\r\n" : "") << c.reply;
    EXPECT_EQ(h.Exists(kState), c.recorded);
  }
}

TEST(Shadow, ScriptFailuresPassUnchanged) {
  testhost::TempHost h;
  standin::OverrideScript(h.host(), "shadow-create", [](standin::Host&, const base::Context&, const standin::ScriptRun&, win::ProcessOutput& out) {
    out.out = "OK " + std::string(kID) + " " + kDevice + "\r\n";
    out.err = "Invoke-CimMethod : Access denied";
    out.exit_code = 1;
  });
  auto r = createShadow(base::Background(), "\\\\?\\Volume{5}\\", h.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "powershell: exit status 1: OK " + std::string(kID) + " " + kDevice + " Invoke-CimMethod : Access denied");
  EXPECT_FALSE(h.Exists(kState));
}

TEST(Shadow, Delete) {
  testhost::TempHost h;
  Scripts s;
  Install(h, s);
  writeShadowState({kID, kID2}, h.host());
  auto st = deleteShadow("{bad}'; Format-Volume; '", h.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid shadow id \"{bad}'; Format-Volume; '\"");
  EXPECT_TRUE(s.seen.empty());  // no script ran

  s.delete_reply = "something\r\n";
  st = deleteShadow(kID, h.host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unexpected reply: \"something\"");
  EXPECT_EQ(readShadowState(h.host()), (std::vector<std::string>{kID, kID2}));

  s.delete_reply = "warning: x\r\nOK\r\n";
  ASSERT_TRUE(deleteShadow(base::ToLowerASCII(kID2), h.host()));  // forgotten without regard to case
  EXPECT_EQ(h.Read(kState), std::string(kID) + "\r\n");
  ASSERT_TRUE(deleteShadow(kID, h.host()));
  EXPECT_FALSE(h.Exists(kState));  // the last one forgotten, the file is gone
}

TEST(Shadow, StateFileKeepsOnlyValidIdentities) {
  testhost::TempHost h;
  h.Write(kState, std::string("\r\n  ") + kID + "  \r\ngarbage\r\n" + kID2 + "\n" + std::string(70000, 'x') + "\n" + kID + "\r\n");
  EXPECT_EQ(readShadowState(h.host()), (std::vector<std::string>{kID, kID2}));
  recordShadow(kID, h.host());
  EXPECT_EQ(h.Read(kState), std::string(kID) + "\r\n" + kID2 + "\r\n" + kID + "\r\n");
  forgetShadow(kID, h.host());
  EXPECT_EQ(h.Read(kState), std::string(kID2) + "\r\n");
  writeShadowState({}, h.host());
  EXPECT_FALSE(h.Exists(kState));
  EXPECT_TRUE(readShadowState(h.host()).empty());
}

TEST(Shadow, CleanupRemovesOrGivesUp) {
  testhost::TempHost h;
  Scripts s;
  Install(h, s);
  standin::OverrideScript(h.host(), "shadow-delete", [&s](standin::Host&, const base::Context&, const standin::ScriptRun& r, win::ProcessOutput& out) {
    s.seen.push_back(r.text);
    bool first = r.text.find(kID) != std::string::npos;
    out.out = first ? "OK\r\n" : "";
    out.err = first ? "" : "provider busy";
    out.exit_code = first ? 0 : 1;
  });
  writeShadowState({kID, kID2}, h.host());
  std::vector<std::string> logs;
  cleanupOrphanShadows([&](const std::string& l) { logs.push_back(l); }, h.host());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      std::string("removed leftover shadow copy ") + kID + " from a previous run",
                      std::string("could not remove leftover shadow copy ") + kID2 + ": powershell: exit status 1:  provider busy"}));
  EXPECT_FALSE(h.Exists(kState));
}

TEST(Shadow, RunPowerShellEndsAtItsLimit) {
  testhost::TempHost h;
  standin::OverrideScript(h.host(), "t-hang", [](standin::Host&, const base::Context& ctx, const standin::ScriptRun&, win::ProcessOutput&) {
    base::WaitAny({&ctx.Done()}, base::Clock::now() + std::chrono::seconds(10));
  });
  auto start = base::Clock::now();
  auto r = app::runPowerShell("# quillmoor: t-hang\r\n", std::chrono::milliseconds(50), h.host());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error();
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
}

TEST(HiddenCmd, RunsHiddenAndReportsTheExit) {
  testhost::TempHost h;
  auto p = app::hiddenCmd(base::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 2"}, h.host());
  EXPECT_EQ(p.spec.creation_flags, 0x8000000u);
  EXPECT_TRUE(p.spec.hide_window);
  win::ProcessOutput out;
  auto st = p.Run(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 2");
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  auto ok = app::hiddenCmd(base::Background(), "/bin/sh", {"-c", "echo a; echo b >&2"}, h.host()).CombinedOutput();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a\nb\n");
}

// Through the stand-in's own PowerShell and snapshots, on a disk with an NTFS C:.
class ShadowOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string img = h_.Path("disk0.img"), part = h_.Path("part.img");
    std::string cmd = "set -e; export PATH=$PATH:/usr/sbin:/sbin; truncate -s 48M '" + img + "'; sgdisk -n 1:2048:+40M -t 1:0700 '" +
                      img + "' >/dev/null; truncate -s 40M '" + part + "'; mkntfs -q -F -Q -L Windows -p 2048 -H 0 -S 0 '" + part +
                      "' >/dev/null 2>&1; dd if='" + part + "' of='" + img + "' bs=1M seek=1 conv=notrunc status=none; rm -f '" + part + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    base::Json desc = {{"computerName", "TESTPC"}, {"elevated", true},
                       {"disks", {{{"image", "disk0.img"}, {"bus", "NVMe"}, {"mounts", {{"1", {"C:\\"}}}}}}}};
    h_.Write("host.json", desc.dump());
    h_.Write("drives/c/ProgramData/ferrowick/logs/.keep", "");
    h_.Reload();
    ASSERT_EQ(h_.host().disks().volumes().size(), 1u);
    volume_ = h_.host().disks().volumes()[0].guid_path;
  }

  std::string Read(const std::string& dev, uint64_t off, size_t n) {
    auto& f = h_.host().files();
    auto hd = f.CreateFile(dev, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
    if (!hd) return "open failed";
    win::FileHandle fh(&f, *hd);
    std::string buf(n, '\0');
    auto r = f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), off);
    return r ? buf.substr(0, *r) : "read failed";
  }

  testhost::TempHost h_;
  std::string volume_;
};

TEST_F(ShadowOnDisk, SnapshotReadsTheVolumeAndALeftoverIsRemovedNextRun) {
  std::string dev = volume_.substr(0, volume_.size() - 1);
  std::string before = Read(dev, 0, 1 << 20);
  auto s = createShadow(base::Background(), volume_, h_.host());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(validShadowDevice(s->Device));
  EXPECT_EQ(h_.Read(kState), s->ID + "\r\n");
  EXPECT_EQ(Read(s->Device, 0, 1 << 20), before);

  // The run is killed here: the next run (a new process on the same host) cleans up.
  h_.Reload();
  ASSERT_EQ(standin::ListSnapshots(h_.host()).size(), 1u);
  std::vector<std::string> logs;
  cleanupOrphanShadows([&](const std::string& l) { logs.push_back(l); }, h_.host());
  EXPECT_EQ(logs, (std::vector<std::string>{"removed leftover shadow copy " + s->ID + " from a previous run"}));
  EXPECT_TRUE(standin::ListSnapshots(h_.host()).empty());
  EXPECT_FALSE(h_.Exists(kState));
  EXPECT_EQ(Read(s->Device, 0, 512), "open failed");
  // Deleting a snapshot that no longer exists succeeds.
  EXPECT_TRUE(deleteShadow(s->ID, h_.host()));

  // A volume path with a quote reaches the stand-in's PowerShell intact, and is not found.
  auto bad = createShadow(base::Background(), "\\\\?\\Volume{it's}\\", h_.host());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "shadow copy failed: volume not found");
  EXPECT_NE(h_.Read("processes.log").find("Volume = '\\\\\\\\?\\\\Volume{it''s}\\\\'"), std::string::npos);
}

// A creation cut short by its time limit or a cancel: PowerShell is killed, the snapshot service
// finishes the snapshot anyway, and it is found and deleted. A snapshot from before the attempt
// stays.
TEST_F(ShadowOnDisk, ASnapshotFinishedAfterTheKillIsDeleted) {
  auto earlier = standin::CreateSnapshot(h_.host(), volume_);
  ASSERT_TRUE(std::holds_alternative<standin::Snapshot>(earlier));
  const std::string keep = std::get<standin::Snapshot>(earlier).id;
  base::Json desc = base::ParseJSON(h_.Read("host.json")).value();
  desc["shadowCopy"]["createAfterKill"] = true;
  h_.Write("host.json", desc.dump());
  h_.Reload();

  struct Case {
    const char* name;
    bool cancel;  // else the time limit
  } cases[] = {{"time limit", false}, {"cancelled", true}};
  for (const auto& c : cases) {
    base::Context ctx = c.cancel ? base::WithCancel(base::Background())
                                 : base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    // The cancel comes once the creation script runs (the stand-in records it before answering).
    auto runs = [&] {
      std::string log = h_.Read("processes.log");
      size_t n = 0;
      for (size_t at = log.find("\"powershellScript\":\"shadow-create\""); at != std::string::npos;
           at = log.find("\"powershellScript\":\"shadow-create\"", at + 1)) {
        ++n;
      }
      return n;
    };
    const size_t before = runs();
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&](std::stop_token stop) {
        while (!stop.stop_requested() && runs() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ctx.Cancel();
      });
    }
    auto r = createShadow(ctx, volume_, h_.host());
    if (canceller.joinable()) {
      canceller.request_stop();
      canceller.join();
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.cancel ? base::kCanceled : base::kDeadlineExceeded)) << r.error();
    auto left = standin::ListSnapshots(h_.host());
    ASSERT_EQ(left.size(), 1u) << c.name;
    EXPECT_EQ(left[0].id, keep);
    EXPECT_FALSE(h_.Exists(kState)) << c.name;
  }
  EXPECT_NE(h_.Read("processes.log").find("\"powershellScript\":\"shadow-find\""), std::string::npos);
}

// The Windows PC fixture disk (a private copy: this test writes to it).
TEST(ShadowOnFixture, SnapshotOfCKeepsItsBytesWhileCIsWritten) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  testhost::TempHost h;
  std::string copy = h.Path("pc.img");
  ASSERT_EQ(std::system(("cp --sparse=always '" + img + "' '" + copy + "'").c_str()), 0);
  h.Write("host.json", base::Json{{"elevated", true},
                                  {"disks", {{{"image", "pc.img"}, {"bus", "NVMe"}, {"mounts", {{"3", {"C:\\"}}}}}}}}
                           .dump());
  h.Write("drives/c/ProgramData/ferrowick/logs/.keep", "");
  h.Reload();
  const standin::Backing* c = h.host().disks().FindVolume("C:\\");
  ASSERT_NE(c, nullptr);
  std::string dev = c->guid_path.substr(0, c->guid_path.size() - 1);
  auto& f = h.host().files();
  auto read = [&](const std::string& d, uint64_t off, size_t n) {
    auto hd = f.CreateFile(d, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
    if (!hd) return std::string("open failed");
    win::FileHandle fh(&f, *hd);
    std::string buf(n, '\0');
    auto r = f.ReadAt(*hd, std::as_writable_bytes(std::span(buf)), off);
    return r ? buf.substr(0, *r) : std::string("read failed");
  };
  const uint64_t mid = static_cast<uint64_t>(c->length / 2) & ~uint64_t{0xFFFFF};
  std::string head = read(dev, 0, 4 << 20), middle = read(dev, mid, 4 << 20);

  auto s = createShadow(base::Background(), c->guid_path, h.host());
  ASSERT_TRUE(s) << s.error();
  {
    auto hd = f.CreateFile(dev, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                           win::OPEN_EXISTING, 0);
    ASSERT_TRUE(hd) << hd.error();
    win::FileHandle fh(&f, *hd);
    std::string junk(3 << 20, '\x5A');
    ASSERT_TRUE(f.WriteAt(*hd, std::as_bytes(std::span(junk)), mid + 4096));
  }
  EXPECT_EQ(read(dev, mid + 4096, 512), std::string(512, '\x5A'));
  EXPECT_EQ(read(s->Device, 0, 4 << 20), head);
  EXPECT_EQ(read(s->Device, mid, 4 << 20), middle);

  // Files inside the snapshot answer as on the volume: the page file's clusters.
  auto pf = f.CreateFile(s->Device + "\\pagefile.sys", win::FILE_READ_ATTRIBUTES, 7, win::OPEN_EXISTING, 0);
  ASSERT_TRUE(pf) << pf.error();
  {
    win::FileHandle fh(&f, *pf);
    std::vector<std::byte> in(8), out(4096);
    auto n = f.DeviceIoControl(*pf, win::FSCTL_GET_RETRIEVAL_POINTERS, in, out, nullptr);
    ASSERT_TRUE(n || base::WindowsCode(n.error()) == win::ERROR_MORE_DATA) << n.error();
  }

  ASSERT_TRUE(deleteShadow(s->ID, h.host()));
  EXPECT_FALSE(h.Exists(kState));
  EXPECT_TRUE(standin::ListSnapshots(h.host()).empty());
}

}  // namespace
}  // namespace imaging

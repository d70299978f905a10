// Care after a restore, end to end: PC A is backed up by its service to the fake portal; the
// image is restored with plyx onto PC B's larger disk, and PC B (another firmware UUID and
// serial number) starts the service with A's files. The agent notices the move, forgets the
// lineage and registers anew naming A; the fit grows C: in B's disk image and enables Windows
// RE; the PC is renamed from its serial and a restart scheduled. After that restart the service
// finds the name applied and ends the rename.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/scope.h"
#include "platform/standin/disks.h"
#include "platform/win/services.h"
#include "testing/e2e/servicepc.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using e2e::kData;

template <class F>
bool waitFor(F&& f, std::chrono::seconds limit) {
  return static_cast<bool>(testwait::Until(f, limit, "the condition", 200ms));
}

// One PC: a host folder whose service is the built program.
using pc = e2e::ServicePC;

base::Json describe(const std::string& portalURL, const std::string& pin, const std::string& image, const std::string& uuid,
                    const std::string& serial, const std::string& diskSerial) {
  return {{"computerName", "FRONTDESK"},
          {"hostName", "FrontDesk"},
          {"elevated", true},
          {"windowsRE", "Disabled"},
          {"firmware", {{"manufacturer", "QM"}, {"product", "Virtual PC"}, {"uuid", uuid}, {"serial", serial}, {"useMachineTable", false}}},
          {"disks", {{{"image", image}, {"model", "QM Virtual NVMe"}, {"serial", diskSerial}, {"bus", "NVMe"}, {"mounts", {{"3", {"C:\\"}}}}}}},
          {"environment", {{"QUILLMOOR_PORTAL_URL", portalURL}, {"QUILLMOOR_PORTAL_PIN", pin}}}};
}

int64_t cLength(testhost::TempHost& h) {
  const standin::Backing* c = h.host().disks().FindVolume("C:\\");
  return c ? c->length : -1;
}

TEST(CareE2E, RestoredOntoAnotherMachineAndALargerDisk) {
  std::string exe = fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor";
  std::string plyx = fixtures::PlyxTool();
  if (!fixtures::Exists(exe) || plyx.empty()) GTEST_SKIP() << "quillmoor or plyx is not built";
  std::string fixture = fixtures::Disk("gpt");
  ASSERT_FALSE(fixture.empty());
  auto portal = fakeportal::Portal::Start({});
  ASSERT_TRUE(portal) << portal.error();
  std::string work = testhost::MakeTempDir("qm-care-");
  base::ScopeExit removeWork([&] { testhost::RemoveAll(work); });  // after both PCs are gone

  // PC A: its disk has C: last (the recovery partition removed), its first backup is full.
  std::string imgA = work + "/a.img", imgB = work + "/b.img";
  ASSERT_EQ(std::system(("cp --sparse=always '" + fixture + "' '" + imgA + "' && sgdisk -d 4 '" + imgA + "' >/dev/null").c_str()), 0);
  pc a;
  a.host = std::make_unique<testhost::TempHost>(describe((*portal)->URL(), (*portal)->Pin(), imgA,
                                                          "4C4C4544-0041-3510-8053-B2C04F4D0001", "QMA-0001-SERIAL", "QM-DISK-A"));
  a.install(exe);
  a.start();
  std::string upload;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& id : (*portal)->UploadIDs()) {
      auto u = (*portal)->GetUpload(id);
      if (u && u->Status == "ready") upload = id;
    }
    return !upload.empty();
  }, 180s)) << a.output();
  ASSERT_TRUE(waitFor([&] { return a.host->Exists(std::string(kData) + "last-backup.json"); }, 30s)) << a.output();
  a.stop();
  ASSERT_EQ((*portal)->Devices().size(), 1u);
  std::string tokenA = (*portal)->Devices()[0].Token, idA = (*portal)->Devices()[0].ID;

  // The image restored onto B's disk, which is 1.5 GiB larger than A's.
  std::ofstream(work + "/a.plyx", std::ios::binary) << (*portal)->GetUpload(upload)->Data();
  ASSERT_EQ(std::system(("'" + plyx + "' restore --to '" + imgB + "' '" + work + "/a.plyx' >/dev/null 2>&1").c_str()), 0);
  fs::resize_file(imgB, fs::file_size(imgA) + (uint64_t(1536) << 20));

  // PC B: A's files (the program's data folder, the registry) on other hardware.
  pc b;
  b.host = std::make_unique<testhost::TempHost>();
  for (const char* part : {"drives", "registry.json"}) {
    fs::remove_all(b.host->Path(part));
    if (!fs::exists(a.host->Path(part))) continue;
    fs::copy(a.host->Path(part), b.host->Path(part), fs::copy_options::recursive);
  }
  fs::remove(b.host->Path(std::string(kData) + "logs/service.log"));
  b.host->Write("host.json", describe((*portal)->URL(), (*portal)->Pin(), imgB, "4C4C4544-0042-3510-8053-B2C04F4D0002",
                                      "CN-0B7731-XZ9", "QM-DISK-B").dump(2));
  b.host->Reload();
  int64_t before = cLength(*b.host);
  b.install(exe);
  b.start();

  // The move is noticed: a new registration that names A, the lineage forgotten.
  ASSERT_TRUE(waitFor([&] { return (*portal)->Devices().size() == 2; }, 60s)) << b.output();
  for (const auto& d : (*portal)->Devices()) {
    if (d.ID != idA) {
      EXPECT_EQ(d.Registration.RestoredFrom, tokenA);
    }
  }
  EXPECT_FALSE(b.host->Exists(std::string(kData) + "last-backup.json"));
  // The rename from B's serial, set for the next start.
  ASSERT_TRUE(waitFor([&] { return b.log().find("rename: computer name set to PC-CN0B7731XZ9") != std::string::npos; }, 30s))
      << b.output();
  EXPECT_EQ(b.host->Read(std::string(kData) + "rename-pending"), "PC-CN0B7731XZ9");
  // The fit after its 30 s: C: grown, Windows RE enabled, the marker gone.
  ASSERT_TRUE(waitFor([&] { return !b.host->Exists(std::string(kData) + "fit-pending"); }, 120s)) << b.output();
  EXPECT_NE(b.log().find("new hardware: extended C: from 0.3 GB to 1.8 GB"), std::string::npos) << b.output();
  EXPECT_EQ(b.tools()["windowsRE"], "Enabled");
  // The restart once the first backup of the new PC has ended.
  ASSERT_TRUE(waitFor([&] { return b.tools().contains("restart"); }, 180s)) << b.output();
  EXPECT_EQ(b.tools()["restart"]["reason"], "p:4:2");
  EXPECT_EQ(b.tools()["restart"]["delay"], 300);
  ASSERT_TRUE(waitFor([&] { return b.log().find("rename: restarting in 5m0s to apply the name PC-CN0B7731XZ9") != std::string::npos; }, 10s))
      << b.output();

  // The restart: the service stops, the name applies, the service starts again.
  b.stop();
  standin::RestartComputerNames(b.host->host());
  base::Json t = b.tools();
  t.erase("restart");
  b.host->Write("windows-tools.json", t.dump(2));
  // The handles belong to the host before the restart.
  base::Ignore(b.services().CloseServiceHandle(b.svc));
  b.svc = win::kInvalidHandle;
  b.scm.Reset();
  b.host->Reload();
  EXPECT_GT(cLength(*b.host), before + (int64_t(1) << 30));  // the restored system sees the grown C:
  EXPECT_EQ(std::system(("sgdisk -v '" + imgB + "' 2>&1 | grep -q 'No problems found'").c_str()), 0);
  EXPECT_EQ(b.host->host().system().GetComputerNameEx(win::ComputerNamePhysicalDnsHostname), "PC-CN0B7731XZ9");
  auto m = b.services().OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(m);
  b.scm = win::ServiceHandle(&b.services(), *m);
  auto s = b.services().OpenService(*m, "Quillmoor", win::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(s) << s.error();
  b.svc = *s;
  b.start();
  ASSERT_TRUE(waitFor([&] { return !b.host->Exists(std::string(kData) + "rename-pending"); }, 30s)) << b.output();
  EXPECT_NE(b.log().find("rename: this PC is now named PC-CN0B7731XZ9"), std::string::npos) << b.output();
  EXPECT_FALSE(b.tools().contains("restart"));
  b.stop();
}

}  // namespace

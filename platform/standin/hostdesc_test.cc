/*
 * Checks how host.json members become typed records, and that a large description stays quick all
 * the way into a running host. ReadHostDescription is given three documents: one that fills nearly
 * every concern, an empty one that pins the defaults, and one with 100,000 environment entries.
 * The last goes on through Host::Load, so the same entries are read back from the system's own
 * environment under a time limit. Results are asserted before they are dereferenced, because a
 * failed ASSERT leaves the test while a failed EXPECT carries on.
 */
#include "platform/standin/hostdesc.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/standin/standin.h"
#include "testing/testhost/testhost.h"

namespace standin {
namespace {

// The document leaves gaps on purpose: the second disk, "firmware" and "windows" omit some
// members, so defaults inside a partly filled record are checked along with the values given.
TEST(HostDescription, FullDocument) {
  auto doc = base::ParseJSON(R"({
    "computerName": "FRONTDESK-RECEP", "HOSTNAME": "FrontDesk-Reception-2", "elevated": true,
    "declineElevation": false, "domainJoined": true, "currentDirectory": "D:\\work",
    "executablePath": "C:\\Program Files\\Quillmoor\\Quillmoor.exe", "systemRoot": "D:\\WINNT",
    "windowsRE": "Enabled", "somethingNew": [1, 2],
    "environment": {"Path": "C:\\bin", "TEMP": "D:\\tmp", "temp": "E:\\tmp", "Empty": null},
    "drives": {"e": "e-drive", "F:": "/srv/f"},
    "disks": [
      {"image": "disk0.img", "bus": "nvme", "vendor": "QM", "model": "QM Virtual NVMe", "serial": "QM-0001",
       "revision": "2.1", "removable": false, "sectorSize": 512, "physicalSectorSize": 4096,
       "mounts": {"3": ["C:\\"], "4": []}},
      {"image": "/dev/sdz", "bus": 7, "removable": true, "sectorSize": 4096, "mounts": null}
    ],
    "firmware": {"useMachineTable": false, "manufacturer": "LENOVO", "product": "ThinkPad X1",
                 "uuid": "00112233-4455-6677-8899-AABBCCDDEEFF", "family": "X1"},
    "windows": {"productName": "Windows 11 Pro", "build": 26100, "ubr": 2605, "major": 10},
    "registry": {"HKEY_CURRENT_USER": {"keys": {}, "values": {}}},
    "shadowCopy": {"createReturnValue": 4294967295, "createAfterKill": true},
    "firmwareBootEntries": [{"identifier": "{bootmgr}", "description": "Windows Boot Manager"}, {"identifier": "{x}"}]
  })");
  ASSERT_TRUE(doc) << doc.error();
  auto r = ReadHostDescription(*doc);
  ASSERT_TRUE(r) << r.error();
  // d, and a and b below, refer into r, which must stay unmoved while they are used.
  const HostDescription& d = *r;
  // An empty optional compares unequal to any text, so this also fails when the member was not
  // read.
  EXPECT_EQ(d.identity.computerName, "FRONTDESK-RECEP");
  EXPECT_EQ(d.identity.hostName, "FrontDesk-Reception-2");  // members are found without regard to case
  EXPECT_TRUE(d.process.elevated);
  EXPECT_FALSE(d.process.declineElevation);
  EXPECT_TRUE(d.identity.domainJoined);
  EXPECT_EQ(d.process.currentDirectory, "D:\\work");
  EXPECT_EQ(d.process.executablePath, "C:\\Program Files\\Quillmoor\\Quillmoor.exe");
  EXPECT_EQ(d.windows.systemRoot, "D:\\WINNT");
  EXPECT_EQ(d.tools.windowsRE, "Enabled");
  // Names set twice keep their first spelling and the last value.
  EXPECT_EQ(d.process.environment.entries(),
            (std::vector<std::pair<std::string, std::string>>{{"Path", "C:\\bin"}, {"TEMP", "E:\\tmp"}}));
  // The entry is stored as "Path"; the lookup goes by the lower-case name. "Empty" was null, so it
  // gives no entry at all rather than an empty value.
  EXPECT_EQ(d.process.environment.Get("PATH"), "C:\\bin");
  EXPECT_EQ(d.process.environment.Get("Empty"), std::nullopt);
  // "e" and "F:" both reduce to an upper-case letter, while the folders stay as written: "e-drive"
  // is not resolved against anything here.
  EXPECT_EQ(d.storage.drives, (std::map<char, std::string>{{'E', "e-drive"}, {'F', "/srv/f"}}));
  ASSERT_EQ(d.storage.disks.size(), 2u);
  const DiskDescription& a = d.storage.disks[0];
  EXPECT_EQ(a.image, "disk0.img");
  // A bus may be given by name or by number: "nvme" becomes 17 here, and the second disk's 7 is
  // taken as it is.
  EXPECT_EQ(a.bus, 17u);  // BusTypeNvme
  EXPECT_EQ(a.vendor, "QM");
  EXPECT_EQ(a.model, "QM Virtual NVMe");
  EXPECT_EQ(a.serial, "QM-0001");
  EXPECT_EQ(a.revision, "2.1");
  EXPECT_FALSE(a.removable);
  EXPECT_EQ(a.sectorSize, 512u);
  EXPECT_EQ(a.physicalSectorSize, 4096u);
  // Partition 4 keeps its key with an empty list, which differs from having no entry; the second
  // disk's null "mounts" leaves the whole map empty.
  EXPECT_EQ(a.mounts, (std::map<uint32_t, std::vector<std::string>>{{3, {"C:\\"}}, {4, {}}}));
  const DiskDescription& b = d.storage.disks[1];
  EXPECT_EQ(b.bus, 7u);
  EXPECT_TRUE(b.removable);
  EXPECT_EQ(b.sectorSize, 4096u);
  EXPECT_EQ(b.physicalSectorSize, 4096u);  // the sector size when not given
  EXPECT_EQ(b.revision, "1.0");
  EXPECT_TRUE(b.mounts.empty());
  EXPECT_FALSE(d.firmware.useMachineTable);
  EXPECT_EQ(d.firmware.manufacturer, "LENOVO");
  EXPECT_EQ(d.firmware.product, "ThinkPad X1");
  EXPECT_EQ(d.firmware.version, "1.0");
  EXPECT_EQ(d.firmware.uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(d.firmware.family, "X1");
  EXPECT_EQ(d.windows.productName, "Windows 11 Pro");
  EXPECT_EQ(d.windows.editionId, "Professional");
  EXPECT_EQ(d.windows.build, 26100u);
  EXPECT_EQ(d.windows.ubr, 2605u);
  EXPECT_TRUE(d.registry.contains("HKEY_CURRENT_USER"));
  // 4294967295 is the largest uint32_t, so reading it through a signed 32-bit value would break
  // this.
  EXPECT_EQ(d.shadowCopy.createReturnValue, 4294967295u);
  EXPECT_TRUE(d.shadowCopy.createAfterKill);
  ASSERT_TRUE(d.tools.firmwareBootEntries);
  ASSERT_EQ(d.tools.firmwareBootEntries->size(), 2u);
  EXPECT_EQ((*d.tools.firmwareBootEntries)[0].description, "Windows Boot Manager");
  EXPECT_EQ((*d.tools.firmwareBootEntries)[1].identifier, "{x}");
  // An entry without a description is accepted and gets an empty text.
  EXPECT_EQ((*d.tools.firmwareBootEntries)[1].description, "");
}

TEST(HostDescription, EmptyDocumentGivesTheDefaults) {
  auto r = ReadHostDescription(base::Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->identity.computerName);
  EXPECT_FALSE(r->process.elevated);
  EXPECT_TRUE(r->process.declineElevation);
  EXPECT_EQ(r->process.currentDirectory, "C:\\");
  EXPECT_TRUE(r->storage.disks.empty());
  EXPECT_TRUE(r->firmware.useMachineTable);
  EXPECT_EQ(r->windows.build, 22631u);
  EXPECT_EQ(r->shadowCopy.createReturnValue, 0u);
  // Unset must stay distinct from an empty list, since only unset selects the tool's own default
  // list.
  EXPECT_FALSE(r->tools.firmwareBootEntries);
  EXPECT_FALSE(r->tools.windowsRE);
  EXPECT_FALSE(r->identity.hostName);
  EXPECT_FALSE(r->identity.domainJoined);
  EXPECT_FALSE(r->process.executablePath);
  EXPECT_TRUE(r->process.environment.entries().empty());
  EXPECT_FALSE(r->windows.systemRoot);
  EXPECT_TRUE(r->storage.drives.empty());
  EXPECT_FALSE(r->shadowCopy.createAfterKill);
  EXPECT_TRUE(r->registry.is_object() && r->registry.empty());
}

// 100,000 environment entries: read, set up as the process environment and looked up in well
// under the time a quadratic search takes (about 19 s). The document is built directly: adding
// members to a base::Json one by one costs a scan of the members each.
TEST(HostDescription, ManyEnvironmentEntriesAreQuick) {
  constexpr int kEntries = 100000;
  base::Json doc = base::Json::object();
  base::Json env = base::Json::object();
  // Reaches the vector beneath the JSON object, so appending skips the search for an existing key.
  // The names must therefore be unique, which the counter in the loop ensures.
  auto& members = static_cast<std::vector<std::pair<const std::string, base::Json>>&>(env.get_ref<base::Json::object_t&>());
  members.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) members.emplace_back("VAR_" + std::to_string(i), "value " + std::to_string(i));
  doc["environment"] = std::move(env);

  // Timing starts once the document is built, so only reading, loading and looking up count
  // towards the limit.
  auto start = std::chrono::steady_clock::now();
  auto desc = ReadHostDescription(doc);
  ASSERT_TRUE(desc) << desc.error();
  std::string dir = testhost::MakeTempDir();
  // The description is moved into the host, so desc must not be used after this.
  auto host = Host::Load(dir, std::move(*desc));
  ASSERT_TRUE(host) << host.error();
  win::System& s = (*host)->system();
  // Looks up the last entry in another case than it was written, then the first, so a scan from
  // either end would have to cross the whole list once.
  EXPECT_EQ(s.Getenv("var_99999"), "value 99999");
  EXPECT_EQ(s.Getenv("VAR_0"), "value 0");
  EXPECT_EQ(s.Getenv("SystemRoot"), "C:\\Windows");
  auto all = s.Environ();
  // Guards the indexes below: the last one is 20 + 100000 - 1 = 100019, which needs at least
  // 100020 entries. The 20 is the number of default variables ahead of the host's, so a change to
  // the defaults must be followed in these three lines.
  ASSERT_GE(all.size(), static_cast<size_t>(kEntries) + 20);  // the defaults, then the host's
  EXPECT_EQ(all[20], "VAR_0=value 0");
  EXPECT_EQ(all[20 + kEntries - 1], "VAR_99999=value 99999");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 2.0);
  // Lets go of the host before its folder is deleted; s refers into it and must not be used from
  // here on.
  host->reset();
  testhost::RemoveAll(dir);
}

}  // namespace
}  // namespace standin

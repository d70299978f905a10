#include "internal/inventory/hardware.h"

#include <gtest/gtest.h>

#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"

namespace inventory {
namespace {

// A stand-in PC with the given firmware UUID and, unless `image` is empty, the fixture disk
// (Windows on its C:) with the given serial.
base::Json pc(const std::string& uuid, const std::string& image, const std::string& serial) {
  base::Json j = {{"firmware", {{"useMachineTable", false}, {"manufacturer", "QM"}, {"uuid", uuid}}}};
  if (!image.empty()) {
    j["disks"] = base::Json::array({{{"image", image},
                                     {"bus", "NVMe"},
                                     {"model", "QM Virtual NVMe"},
                                     {"serial", serial},
                                     {"mounts", {{"3", {"C:\\"}}}}}});
  }
  return j;
}

TEST(HardwareIDs, MachineUUIDAndDiskIdentity) {
  std::string img = fixtures::Disk("gpt");
  ASSERT_FALSE(img.empty());
  struct {
    std::string uuid, image, serial, wantMachine, wantDisk;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF", img, "  QM-0001 ", "00112233-4455-6677-8899-AABBCCDDEEFF", "QM-0001"},
      // No serial: the model and the size in bytes (the fixture disk holds 384 MiB).
      {"00112233445566778899AABBCCDDEEFF", img, "", "00112233-4455-6677-8899-AABBCCDDEEFF",
       "QM Virtual NVMe/402653184"},
      // Firmware that gives no UUID (all zeros, all 0xFF bytes).
      {"00000000000000000000000000000000", img, "QM-0001", "", "QM-0001"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", img, "QM-0001", "", "QM-0001"},
      // No system disk: the UUID alone.
      {"00112233445566778899AABBCCDDEEFF", "", "", "00112233-4455-6677-8899-AABBCCDDEEFF", ""},
  };
  for (const auto& c : cases) {
    testhost::TempHost h(pc(c.uuid, c.image, c.serial));
    auto [machine, disk] = hardwareIDs(h.host(), sysdisk::storageOf(h.host()));
    EXPECT_EQ(machine, c.wantMachine) << c.uuid;
    EXPECT_EQ(disk, c.wantDisk) << c.serial;
  }
}

}  // namespace
}  // namespace inventory

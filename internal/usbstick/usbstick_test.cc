#include "internal/usbstick/usbstick.h"

#include <gtest/gtest.h>

namespace usbstick {
namespace {

Disk stick() {
  return Disk{.Number = 3, .Model = "SanDisk Ultra", .Serial = "4C53", .Bus = "USB", .Size = int64_t{32} << 30, .Sector = 512};
}

TEST(Check, RulesInOrder) {
  struct Case {
    const char* name;
    void (*change)(Disk&);
    int64_t needed;
    const char* want;  // empty: accepted
  } cases[] = {
      {"plain stick", [](Disk&) {}, 0, ""},
      {"system wins over everything", [](Disk& d) { d.System = true; d.Bus = "SATA"; d.Size = 0; }, 0, "Windows runs from this disk"},
      {"other bus", [](Disk& d) { d.Bus = "SATA"; }, 0, "not a USB disk (SATA)"},
      {"no bus", [](Disk& d) { d.Bus = ""; }, 0, "not a USB disk (unknown connection)"},
      {"no medium", [](Disk& d) { d.Size = 0; d.Sector = 3000; }, 0, "no medium in the drive"},
      {"exactly 256 GiB", [](Disk& d) { d.Size = int64_t{256} << 30; }, 0, ""},
      {"one byte more", [](Disk& d) { d.Size = (int64_t{256} << 30) + 1; }, 0, "larger than 256 GB: probably not a USB stick"},
      {"too small", [](Disk& d) { d.Size = int64_t{1} << 30; }, int64_t{3} << 29, "too small: 1.5 GB is needed"},
      {"just big enough", [](Disk& d) { d.Size = int64_t{1} << 30; }, int64_t{1} << 30, ""},
      {"odd sector", [](Disk& d) { d.Sector = 3000; }, 0, "unusual sector size 3000"},
      {"4K sectors", [](Disk& d) { d.Sector = 4096; }, 0, ""},
      {"refused and removable play no part", [](Disk& d) { d.Refused = "x"; d.Removable = true; }, 0, ""},
  };
  for (const auto& c : cases) {
    Disk d = stick();
    c.change(d);
    auto st = Check(d, c.needed);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Fingerprint, FromBusModelSerialAndSizeOnly) {
  Disk d = stick();
  std::string id = Fingerprint(d);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  Disk same = d;
  same.Number = 9;
  same.Volumes = {Volume{.Label = "X"}};
  same.System = true;
  EXPECT_EQ(Fingerprint(same), id);
  for (auto change : {+[](Disk& x) { x.Size += 512; }, +[](Disk& x) { x.Serial = ""; }, +[](Disk& x) { x.Model += "2"; },
                      +[](Disk& x) { x.Bus = "SD"; }}) {
    Disk other = d;
    change(other);
    EXPECT_NE(Fingerprint(other), id);
  }
  // The fields are separated, so moving text from one to the next changes the identity.
  Disk a = d, b = d;
  a.Model = "AB";
  a.Serial = "C";
  b.Model = "A";
  b.Serial = "BC";
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
}

TEST(Human, BinaryUnits) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 MB"}, {1, "0 KB"}, {1023, "0 KB"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {1048576, "1 MB"},
               {1073741823, "1023 MB"}, {1073741824, "1.0 GB"}, {int64_t{31} << 30 | (int64_t{3} << 28), "31.8 GB"}};
  for (const auto& c : cases) EXPECT_EQ(Human(c.n), c.want) << c.n;
}

TEST(Describe, ModelSizeAndVolumes) {
  Disk d{.Size = int64_t{8} << 30};
  EXPECT_EQ(Describe(d), "USB disk, 8.0 GB");
  d = stick();
  d.Volumes = {Volume{.Label = "STICK", .FileSystem = "FAT32", .Paths = {"E:\\"}},
               Volume{.Label = " BOOT ", .FileSystem = "FAT32"},
               Volume{.FileSystem = "NTFS"},
               Volume{},
               Volume{.Paths = {"F:\\", "C:\\mnt\\x\\"}}};
  EXPECT_EQ(Describe(d), "SanDisk Ultra, 32.0 GB (E:\\ STICK, BOOT, NTFS, a volume, F:\\ C:\\mnt\\x\\)");
}

TEST(Records, JSONKeysAndLeftOutMembers) {
  Disk d = stick();
  d.ID = Fingerprint(d);
  base::Json j = ToJson(d);
  EXPECT_EQ(j.dump(), R"({"id":")" + d.ID + R"(","number":3,"model":"SanDisk Ultra","serial":"4C53","bus":"USB","size":34359738368,"sector":512})");
  d.Removable = true;
  d.System = true;
  d.Refused = "Windows runs from this disk";
  d.Volumes = {Volume{.Label = "L", .FileSystem = "FAT32", .Paths = {"E:\\"}}, Volume{}};
  Disk back;
  ASSERT_TRUE(FromJson(ToJson(d), back));
  EXPECT_EQ(back, d);
  EXPECT_EQ(ToJson(d)["volumes"][1].dump(), "{}");
}

}  // namespace
}  // namespace usbstick

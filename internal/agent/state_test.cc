#include "internal/agent/state.h"

#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace agent {
namespace {

constexpr const char* kPath = "C:\\ProgramData\\Quillmoor\\state.json";
constexpr const char* kRel = "drives/c/ProgramData/Quillmoor/state.json";

base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

TEST(State, SavesEveryMemberInOrderAndReadsItBack) {
  testhost::TempHost h;
  h.Write("drives/c/ProgramData/Quillmoor/.keep", "");
  State s{.DeviceID = "dev-1",
          .Token = "tok",
          .Code = "ABCD1234",
          .CodeDisplay = "ABCD-1234",
          .StatusURL = "https://portal.example/d/1",
          .Owner = "ann@example.com",
          .EnrollToken = "enr",
          .InitialDone = true,
          .Collected = true,
          .Last = uploadapi::LastBackup{.Finished = at("2026-12-30T10:00:00+01:00"), .OK = true, .Size = 42,
                                        .Origin = "web"},
          .Running = RunningBackup{.Origin = "local", .Started = at("2026-12-31T06:00:00+01:00")},
          .HealthyVersion = "0.16.2",
          .HealthyAt = at("2026-12-29T08:00:00Z"),
          .FailedUpgrade = Failed{.Version = "0.17.0", .At = at("2026-12-28T08:00:00Z"), .Reason = "bad"},
          .MachineID = "m1",
          .DiskID = "d1",
          .RestoredFrom = "old"};
  ASSERT_TRUE(SaveState(h.host().files(), kPath, s));
  std::string text = h.Read(kRel);
  const char* keys[] = {"deviceId", "token", "code", "codeDisplay", "statusUrl", "owner", "enrollToken",
                        "initialDone", "collected", "last", "running", "healthyVersion", "healthyAt",
                        "failedUpgrade", "machineId", "diskId", "restoredFrom"};
  size_t pos = 0;
  for (const char* k : keys) {
    size_t p = text.find(std::string("\n  \"") + k + "\":");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, pos) << k << " out of order";
    pos = p;
  }
  EXPECT_FALSE(h.Exists(std::string(kRel) + ".tmp"));
  auto [back, err] = LoadState(h.host().files(), kPath);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(back, s);
  // The zone the start was stored with is kept.
  EXPECT_EQ(back.Running->Started.offset, 3600);
}

TEST(State, EmptyStateIsAnEmptyObjectAndMissingFileIsNoError) {
  testhost::TempHost h;
  auto [s, err] = LoadState(h.host().files(), kPath);
  EXPECT_FALSE(err);
  EXPECT_EQ(s, State{});
  h.Write("drives/c/ProgramData/Quillmoor/.keep", "");
  ASSERT_TRUE(SaveState(h.host().files(), kPath, State{}));
  EXPECT_EQ(h.Read(kRel), "{}");
}

TEST(State, BrokenFileGivesTheError) {
  testhost::TempHost h;
  h.Write(kRel, "{\"deviceId\": \"x\",");
  auto [s, err] = LoadState(h.host().files(), kPath);
  EXPECT_TRUE(err);
  h.Write(kRel, "{\"DEVICEID\": \"x\", \"initialDone\": \"yes\"}");
  auto [s2, err2] = LoadState(h.host().files(), kPath);
  ASSERT_TRUE(err2);
  EXPECT_NE(err2->Text().find("initialDone"), std::string::npos) << err2->Text();
  // Keys are read without regard to case; unknown members are ignored.
  h.Write(kRel, "{\"DEVICEID\": \"x\", \"future\": 1}");
  auto [s3, err3] = LoadState(h.host().files(), kPath);
  EXPECT_FALSE(err3);
  EXPECT_EQ(s3.DeviceID, "x");
}

}  // namespace
}  // namespace agent

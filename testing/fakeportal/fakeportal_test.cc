// The fake portal's fleet features, spoken to by the real portal client: driver approvals that
// turn into suggestions and, once asked for, into an assignment on the next poll; packages and
// print tickets served to registered devices only; inventory zips kept with their sender.
#include "testing/fakeportal/fakeportal.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/cloud/client.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;

class FakePortalFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakeportal::Portal::Start({});
    ASSERT_TRUE(p) << p.error();
    portal_ = std::move(*p);
    auto c = cloud::Client::New(portal_->URL(), {portal_->Pin()}, host_.host().security());
    ASSERT_TRUE(c) << c.error();
    anon_ = *c;
    for (auto* client : {&pc1_, &pc2_}) {
      auto r = anon_.Register(ctx_, uploadapi::RegisterRequest{});
      ASSERT_TRUE(r) << r.error();
      *client = anon_;
      client->DeviceToken = r->Token;
    }
  }
  uploadapi::PollResponse poll(const cloud::Client& c) {
    auto r = c.Poll(ctx_, uploadapi::PollRequest{.Wait = 0});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : uploadapi::PollResponse{};
  }
  base::Status install(const cloud::Client& c, const std::string& instance, const std::string& package) {
    base::Json body = uploadapi::ToJson(uploadapi::InstallRequest{.InstanceID = instance, .PackageID = package});
    return c.callAuth(ctx_, "POST", "/api/v1/devices/self/missing/install", c.deviceAuth(), &body, nullptr);
  }

  base::Context ctx_ = base::Background();
  testhost::TempHost host_;
  std::unique_ptr<fakeportal::Portal> portal_;
  cloud::Client anon_, pc1_, pc2_;
};

TEST_F(FakePortalFleet, AnApprovedDriverIsSuggestedAssignedOnceAndNoLongerPendingWhenInstalled) {
  auto zip = fakeportal::MakeZip({{"cam.inf", "[Version]\r\n"}, {"x64/cam.sys", std::string(3000, 'S')}});
  ASSERT_TRUE(zip) << zip.error();
  portal_->ApproveDriver("USB\\VID_1234&PID_0001", {.ID = "pkg-cam", .Name = "Acme Camera", .Inf = "cam.inf",
                                                    .Version = "2.1", .Provider = "Acme", .Zip = *zip});
  std::vector<uploadapi::MissingDevice> devices{
      {.InstanceID = "USB\\VID_1234&PID_0001\\5&1", .Name = "Camera", .HardwareIDs = {"usb\\vid_1234&pid_0001&rev_0100", "usb\\vid_1234&pid_0001"}},
      {.InstanceID = "PCI\\VEN_9999\\3&2", .Name = "Other", .HardwareIDs = {"PCI\\VEN_9999"}}};

  // A device that was not reported cannot be asked for.
  auto refused = install(pc1_, devices[0].InstanceID, "pkg-cam");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "that driver is not approved for this device");

  auto s = pc1_.ReportMissing(ctx_, devices);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), 1u);  // the hardware ID matches without regard to case; the other device has none
  EXPECT_EQ((*s)[0], (uploadapi::DriverSuggestion{.InstanceID = devices[0].InstanceID, .DeviceName = "Camera",
                                                  .PackageID = "pkg-cam", .PackageName = "Acme Camera",
                                                  .Version = "2.1", .Provider = "Acme"}));
  // Offered to this PC only, and only for that device.
  EXPECT_FALSE(install(pc2_, devices[0].InstanceID, "pkg-cam"));
  EXPECT_FALSE(install(pc1_, devices[1].InstanceID, "pkg-cam"));

  ASSERT_TRUE(install(pc1_, devices[0].InstanceID, "pkg-cam"));
  ASSERT_TRUE(install(pc1_, devices[0].InstanceID, "pkg-cam"));  // asked twice: one assignment
  EXPECT_TRUE(poll(pc2_).Assignments.empty());
  auto r = poll(pc1_);
  ASSERT_EQ(r.Assignments.size(), 1u);
  EXPECT_EQ(poll(pc1_).Assignments, r.Assignments);  // handed out again until it is reported
  const uploadapi::Assignment& a = r.Assignments[0];
  EXPECT_EQ(a.Kind, "driver");
  ASSERT_TRUE(a.Driver);
  EXPECT_EQ(a.Driver->Name, "Acme Camera");
  EXPECT_EQ(a.Driver->Inf, "cam.inf");
  EXPECT_EQ(a.Driver->Size, static_cast<int64_t>(zip->size()));

  // The package downloads whole for a registered device, checked by size and digest.
  std::string target = "C:\\pkg.zip";
  ASSERT_TRUE(pc1_.DownloadFile(ctx_, a.Driver->URL, target, a.Driver->Size, a.Driver->SHA256, host_.host().files()));
  EXPECT_EQ(host_.Read("drives/c/pkg.zip"), *zip);
  EXPECT_EQ(portal_->Downloads(a.Driver->URL), 1);
  auto gone = anon_.DownloadFile(ctx_, a.Driver->URL, target + "2", 0, "", host_.host().files());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "unknown device");

  // Pending while not installed; a failed installation leaves it pending, a success ends it.
  s = pc1_.ReportMissing(ctx_, devices);
  ASSERT_TRUE(s && s->size() == 1u);
  EXPECT_TRUE((*s)[0].Pending);
  ASSERT_TRUE(pc1_.ReportAssignment(ctx_, a.ID, false, "pnputil failed with exit code 5"));
  EXPECT_TRUE(poll(pc1_).Assignments.empty());
  EXPECT_TRUE((*pc1_.ReportMissing(ctx_, devices))[0].Pending);
  ASSERT_TRUE(pc1_.ReportAssignment(ctx_, a.ID, true, "Driver Acme Camera installed."));
  s = pc1_.ReportMissing(ctx_, devices);
  ASSERT_TRUE(s && s->size() == 1u);
  EXPECT_FALSE((*s)[0].Pending);
}

TEST_F(FakePortalFleet, AssignmentsDiagnosticsTicketsAndInventoriesGoToTheirDevice) {
  std::string url = portal_->ServeSettings("front-desk", "<psf:PrintTicket/>");
  portal_->Assign({.ID = "as-1", .Kind = "printer", .SettingsURL = url}, pc2_.DeviceToken);
  portal_->AskDiagnostic({.ID = "dg-1", .Kind = "drivers"}, pc1_.DeviceToken);
  auto r1 = poll(pc1_);
  EXPECT_TRUE(r1.Assignments.empty());
  ASSERT_EQ(r1.Diagnostics.size(), 1u);
  EXPECT_EQ(r1.Diagnostics[0].ID, "dg-1");
  auto r2 = poll(pc2_);
  ASSERT_EQ(r2.Assignments.size(), 1u);
  EXPECT_EQ(r2.Assignments[0].SettingsURL, url);
  // A held poll is answered again once the assignment has gone unreported for a while, and
  // not after its result came.
  auto start = std::chrono::steady_clock::now();
  auto again = pc2_.Poll(ctx_, uploadapi::PollRequest{.Wait = 20});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->Assignments, r2.Assignments);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(pc2_.ReportAssignment(ctx_, "as-1", true, ""));
  ASSERT_TRUE(pc1_.ReportDiagnostic(ctx_, "dg-1", true, "", false));
  EXPECT_TRUE(poll(pc2_).Assignments.empty());
  EXPECT_TRUE(poll(pc1_).Diagnostics.empty());
  ASSERT_TRUE(pc2_.DownloadFile(ctx_, url, "C:\\t.xml", 0, "", host_.host().files()));
  EXPECT_EQ(host_.Read("drives/c/t.xml"), "<psf:PrintTicket/>");

  // An inventory is kept with its sender, and its entries can be read back.
  auto zip = fakeportal::MakeZip({{"drivers/oem3/a.inf", "inf"}, {"inventory.json", "{}"}});
  ASSERT_TRUE(zip) << zip.error();
  host_.Write("drives/c/inv.zip", *zip);
  ASSERT_TRUE(pc2_.UploadInventory(ctx_, "C:\\inv.zip", host_.host().files()));
  auto ups = portal_->InventoryUploads();
  ASSERT_EQ(ups.size(), 1u);
  std::string id2;
  for (const auto& d : portal_->Devices()) {
    if (d.Token == pc2_.DeviceToken) id2 = d.ID;
  }
  EXPECT_EQ(ups[0].Device, id2);
  auto entries = fakeportal::ZipEntries(ups[0].Zip);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, (std::vector<std::pair<std::string, std::string>>{{"drivers/oem3/a.inf", "inf"}, {"inventory.json", "{}"}}));
  EXPECT_FALSE(fakeportal::ZipEntries("not a zip"));
}

TEST_F(FakePortalFleet, OnlyTheNewestPollOfADeviceIsAnswered) {
  // A poll the device gave up on is still held when it polls again: the reply goes to the new one.
  std::optional<base::Result<uploadapi::PollResponse>> first;
  std::thread t([&] { first = pc1_.Poll(ctx_, uploadapi::PollRequest{.Wait = 20}); });
  ASSERT_TRUE(testwait::Until([&] { return portal_->Polls().size() == 1; }, 5s, "the first poll"));
  std::optional<base::Result<uploadapi::PollResponse>> second;
  std::thread u([&] { second = pc1_.Poll(ctx_, uploadapi::PollRequest{.Wait = 20}); });
  ASSERT_TRUE(testwait::Until([&] { return portal_->Polls().size() == 2; }, 5s, "the second poll"));
  auto start = std::chrono::steady_clock::now();
  t.join();  // ended by the second, long before its 20 s
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  portal_->QueueCommand({.ID = "c1", .Type = "backup"});
  u.join();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_FALSE((*first)->Command);
  ASSERT_TRUE((*second)->Command);
  EXPECT_EQ((*second)->Command->ID, "c1");
}

}  // namespace

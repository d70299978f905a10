// Restore USB sticks end to end: the built program started as the service "Quillmoor" on a
// stand-in host with USB disks, against the fake portal that publishes the restore system. The
// pipe is used as the restore-USB window uses it: list the disks, write one, poll the job to its
// end; the stick image is then compared with the image byte for byte. Also: the cached image for
// the next stick, a damaged download, a cancel mid-write, a stick pulled out, a standard user's
// rights, and a write asked for by the portal.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/service/pipe.h"
#include "platform/win/services.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;
constexpr char kAdminOnly[] =
    "This is a USB hard disk, not a removable stick: only an administrator can erase it. Use a USB stick, or "
    "start this window as administrator.";

std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string readFile(const std::string& path, size_t n = std::string::npos) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return n == std::string::npos ? s : s.substr(0, n);
}

class USBE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor";
    if (!fixtures::Exists(exe_)) GTEST_SKIP() << "quillmoor is not built";
    std::string fixture = fixtures::Disk("gpt");
    ASSERT_FALSE(fixture.empty());
    auto portal = fakeportal::Portal::Start({});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    iso_ = randomBytes(3 * MiB + 4321, 7);  // three whole blocks and a part, not a whole sector
    portal_->SetRestoreSystem(iso_);
    work_ = testhost::MakeTempDir("qm-usb-");
    std::string sys = work_ + "/disk0.img";
    ASSERT_EQ(std::system(("cp --sparse=always '" + fixture + "' '" + sys + "'").c_str()), 0);

    auto stick = [&](int n, const std::string& model, const std::string& serial, bool removable, const char* root,
                     base::Json extra = base::Json::object()) {
      std::string img = fixtures::Stick(work_ + "/stick" + std::to_string(n) + ".img", 16);
      base::Json d = {{"image", img}, {"number", n}, {"bus", "USB"}, {"model", model}, {"serial", serial},
                      {"removable", removable}, {"mounts", {{"1", {root}}}}};
      for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = *it;
      images_[n] = img;
      return d;
    };
    // A stick too small for the image, and a 300 GB disk: plain images, no volumes.
    std::string tiny = work_ + "/tiny.img", big = work_ + "/big.img";
    ASSERT_EQ(::truncate((std::ofstream(tiny), tiny).c_str(), 2 * MiB), 0);
    ASSERT_EQ(::truncate((std::ofstream(big), big).c_str(), int64_t{300} << 30), 0);
    base::Json disks = base::Json::array({
        {{"image", sys}, {"number", 0}, {"model", "QM Virtual NVMe"}, {"serial", "QM-USB-0"}, {"bus", "NVMe"},
         {"mounts", {{"3", {"C:\\"}}}}},
        stick(2, "Acme Stick", "A-1", true, "E:\\", {{"faults", {{"ioDelayMs", 40}}}}),
        stick(3, "Acme Stick", "A-2", true, "F:\\", {{"faults", {{"ioDelayMs", 150}}}}),
        {{"image", tiny}, {"number", 4}, {"bus", "USB"}, {"model", "Tiny Stick"}, {"serial", "T-1"},
         {"removable", true}},
        {{"image", big}, {"number", 5}, {"bus", "USB"}, {"model", "Big Drive"}, {"serial", "B-1"}},
        stick(6, "Paged Drive", "P-1", false, "G:\\"),
        stick(7, "Portable SSD", "S-1", false, "H:\\"),
        stick(8, "Loose Stick", "L-1", true, "I:\\", {{"faults", {{"vanishAfterMiB", 1}}}}),
    });
    host_ = std::make_unique<testhost::TempHost>(base::Json{
        {"disks", disks},
        {"environment", {{"QUILLMOOR_PORTAL_URL", portal_->URL()}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}});
    host_->Write("drives/g/pagefile.sys", "paging");  // G:, on disk 6, holds a paging file
  }
  void TearDown() override {
    if (host_ && svc_ != win::kInvalidHandle) {
      auto& s = host_->host().services();
      base::Ignore(s.ControlService(svc_, win::SERVICE_CONTROL_STOP));
      (void)testwait::Until([&] { return state() == win::SERVICE_STOPPED; }, 30s, "the service to stop");
      base::Ignore(s.CloseServiceHandle(svc_));
    }
    scm_.Reset();
    host_.reset();
    if (portal_) portal_->Stop();
    if (!work_.empty()) testhost::RemoveAll(work_);
  }

  void install() {
    auto& s = host_->host().services();
    auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    scm_ = win::ServiceHandle(&s, *scm);
    win::ServiceConfig cfg;
    cfg.start_type = win::SERVICE_AUTO_START;
    cfg.binary_path_name = "\"" + host_->host().Unmap(exe_) + "\" service";
    auto svc = s.CreateService(*scm, "Quillmoor", cfg);
    ASSERT_TRUE(svc) << svc.error();
    svc_ = *svc;
    ASSERT_TRUE(s.StartService(svc_, {}));
    ASSERT_TRUE(testwait::Until([&] { return state() == win::SERVICE_RUNNING; }, 20s, "the service to run"))
        << log();
    ASSERT_TRUE(testwait::Until([&] { return static_cast<bool>(ask("usb-status")); }, 20s, "the pipe")) << log();
  }
  uint32_t state() {
    auto st = host_->host().services().QueryServiceStatus(svc_);
    return st ? st->current_state : 0;
  }
  std::string log() {
    return host_->Read("services/Quillmoor.out") + host_->Read("drives/c/ProgramData/ferrowick/logs/service.log");
  }

  // As an administrator (the test runs as root).
  base::Result<service::pipeResponse> ask(const std::string& op, const std::string& disk = "") {
    return service::askServiceReq(op, "", "", disk, 20s, host_->host());
  }
  // As a standard user: the pipe client run as "nobody", from a copy it can reach.
  base::Result<service::pipeResponse> askAsUser(const std::string& op, const std::string& disk = "") {
    if (client_.empty()) {
      EXPECT_EQ(::chmod(host_->folder().c_str(), 0755), 0);
      EXPECT_EQ(::chmod(work_.c_str(), 0755), 0);
      client_ = work_ + "/pipe_ask";
      std::error_code ec;
      std::filesystem::copy_file(fixtures::BinaryDir() + "/testing/e2e/pipe_ask", client_, ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(::chmod(client_.c_str(), 0755), 0);
    }
    std::string out = work_ + "/reply.json";
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QUILLMOOR_HOST", host_->folder().c_str(), 1);
      if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(4);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::execl(client_.c_str(), client_.c_str(), op.c_str(), disk.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 2)) {
      return base::Fail("the standard user's client failed with {}", WEXITSTATUS(st));
    }
    return service::parsePipeResponse(readFile(out));
  }

  // The listed disk with this number.
  usbstick::Disk listed(const std::vector<usbstick::Disk>& list, int n) {
    for (const auto& d : list) {
      if (d.Number == n) return d;
    }
    ADD_FAILURE() << "disk " << n << " is not listed";
    return {};
  }
  // Polls "usb-status" as the window does until the job has ended; the states seen, in order.
  std::vector<std::string> follow(usbjob::usbJobState& last) {
    std::vector<std::string> seen;
    EXPECT_TRUE(testwait::Until(
        [&] {
          auto r = ask("usb-status");
          if (!r || !r->USB) return false;
          last = *r->USB;
          if (seen.empty() || seen.back() != last.State) seen.push_back(last.State);
          return last.State == "done" || last.State == "failed" || last.State == "cancelled";
        },
        60s, "the job to end", 10ms))
        << log();
    return seen;
  }
  std::string cached() { return host_->Read("drives/c/ProgramData/ferrowick/restore-usb/ravurirod.iso"); }

  std::string exe_, work_, iso_, client_;
  std::map<int, std::string> images_;
  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<testhost::TempHost> host_;
  win::ServiceHandle scm_;
  win::Handle svc_ = win::kInvalidHandle;
};

TEST_F(USBE2E, ListWriteAndVerifyAStickThenTheNextFromTheCache) {
  install();
  auto r = ask("usb-list");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->USB);  // no job yet
  std::set<int> numbers;
  for (const auto& d : r->USBDisks) numbers.insert(d.Number);
  EXPECT_EQ(numbers, (std::set<int>{2, 3, 4, 5, 6, 7, 8}));  // the system disk is no USB disk
  EXPECT_EQ(listed(r->USBDisks, 2).Refused, "");
  EXPECT_TRUE(listed(r->USBDisks, 2).Removable);
  EXPECT_EQ(listed(r->USBDisks, 4).Refused, "");  // no image cached yet: nothing is too small
  EXPECT_EQ(listed(r->USBDisks, 5).Refused, "larger than 256 GB: probably not a USB stick");
  EXPECT_TRUE(listed(r->USBDisks, 6).System);
  EXPECT_EQ(listed(r->USBDisks, 6).Refused, "Windows runs from this disk");
  EXPECT_EQ(listed(r->USBDisks, 7).Refused, "");
  EXPECT_FALSE(listed(r->USBDisks, 7).Removable);

  // A standard user may write a removable stick, and not a USB hard disk.
  auto fixed = askAsUser("usb-write", listed(r->USBDisks, 7).ID);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->Error, kAdminOnly);
  EXPECT_FALSE(fixed->USB);  // nothing started
  portal_->SlowRestoreDownloads(20ms);
  auto w = askAsUser("usb-write", listed(r->USBDisks, 2).ID);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->Error, "");
  ASSERT_TRUE(w->USB);
  EXPECT_EQ(w->USB->State, "downloading");
  usbjob::usbJobState end;
  auto seen = follow(end);
  EXPECT_EQ(seen, (std::vector<std::string>{"downloading", "writing", "verifying", "done"})) << log();
  EXPECT_EQ(end.Error, "");
  EXPECT_EQ(end.Total, static_cast<int64_t>(iso_.size()));
  EXPECT_EQ(end.Done, static_cast<int64_t>(iso_.size()));
  EXPECT_EQ(end.Disk, usbstick::Describe(listed(r->USBDisks, 2)));
  std::string onStick = readFile(images_[2]);
  EXPECT_TRUE(onStick.substr(0, iso_.size()) == iso_) << "the stick does not hold the image";
  EXPECT_EQ(cached(), iso_);
  EXPECT_NE(log().find("restore USB: disk 2 written and checked"), std::string::npos) << log();
  EXPECT_NE(log().find("for TESTPC\\nobody"), std::string::npos) << log();  // the standard user's account

  // Now the image is cached, the small stick is refused for it; the next stick needs no download.
  r = ask("usb-list");
  ASSERT_TRUE(r);
  EXPECT_EQ(listed(r->USBDisks, 4).Refused, "too small: 3 MB is needed");
  ASSERT_TRUE(r->USB);
  EXPECT_EQ(r->USB->State, "done");  // the last job's outcome stays
  // A write of a refused disk fails in the job, with the refusal.
  ASSERT_EQ(ask("usb-write", listed(r->USBDisks, 5).ID)->Error, "");
  follow(end);
  EXPECT_EQ(end.State, "failed");
  EXPECT_EQ(end.Error, "this disk cannot be used: larger than 256 GB: probably not a USB stick");

  ASSERT_EQ(ask("usb-write", listed(r->USBDisks, 7).ID)->Error, "");  // an administrator may
  follow(end);
  EXPECT_EQ(end.State, "done") << end.Error;
  EXPECT_EQ(portal_->RestoreDownloads(), 1);
  EXPECT_TRUE(readFile(images_[7], iso_.size()) == iso_);
}

TEST_F(USBE2E, DamagedDownloadCancelAndAPulledStick) {
  install();
  auto r = ask("usb-list");
  ASSERT_TRUE(r) << r.error();
  std::string before = readFile(images_[3]);

  // A damaged download is refused before a byte is written.
  portal_->SetRestoreFault(fakeportal::Portal::RestoreFault::Damaged);
  ASSERT_EQ(ask("usb-write", listed(r->USBDisks, 3).ID)->Error, "");
  usbjob::usbJobState end;
  follow(end);
  EXPECT_EQ(end.State, "failed");
  EXPECT_EQ(end.Error, "downloading the restore system: the downloaded file is damaged (size or checksum mismatch)");
  EXPECT_TRUE(readFile(images_[3]) == before);
  EXPECT_FALSE(host_->Exists("drives/c/ProgramData/ferrowick/restore-usb/ravurirod.iso"));
  EXPECT_FALSE(host_->Exists("drives/c/ProgramData/ferrowick/restore-usb/ravurirod.iso.part"));
  portal_->SetRestoreFault(fakeportal::Portal::RestoreFault::None);

  // Cancelled mid-write: the first megabyte, written last, is not written.
  ASSERT_EQ(ask("usb-write", listed(r->USBDisks, 3).ID)->Error, "");
  ASSERT_TRUE(testwait::Until(
      [&] {
        auto s = ask("usb-status");
        return s && s->USB && s->USB->State == "writing" && s->USB->Done >= MiB;
      },
      60s, "the write to be under way", 10ms))
      << log();
  auto c = ask("usb-cancel");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Error, "");
  follow(end);
  EXPECT_EQ(end.State, "cancelled");
  EXPECT_EQ(end.Error, "Stopped. The stick is not usable until it is written again.");
  std::string after = readFile(images_[3]);
  EXPECT_FALSE(after.substr(0, MiB) == iso_.substr(0, MiB));
  EXPECT_TRUE(after.substr(MiB, MiB) == iso_.substr(MiB, MiB));  // the block at 1 MiB went first

  // A stick pulled out halfway fails with a clear error, and the service writes the next one.
  ASSERT_EQ(ask("usb-write", listed(r->USBDisks, 8).ID)->Error, "");
  follow(end);
  EXPECT_EQ(end.State, "failed");
  EXPECT_TRUE(end.Error.starts_with("writing at ")) << end.Error;
  EXPECT_NE(end.Error.find("(Windows error "), std::string::npos) << end.Error;
  ASSERT_EQ(ask("usb-write", listed(r->USBDisks, 2).ID)->Error, "");
  follow(end);
  EXPECT_EQ(end.State, "done") << end.Error;
  EXPECT_EQ(portal_->RestoreDownloads(), 2);  // the damaged one, then one for all three sticks
}

TEST_F(USBE2E, AWriteAskedForByThePortal) {
  install();
  ASSERT_TRUE(testwait::Until([&] { return !portal_->Devices().empty(); }, 30s, "registration")) << log();
  // The agent's reports carry the sticks (from the list it refreshes in the background).
  std::string id;
  // A queued empty reply ends the agent's held poll, so that it reports again at once.
  ASSERT_TRUE(testwait::Until(
      [&] {
        for (const auto& p : portal_->Polls()) {
          for (const auto& s : p.Status.USB) {
            if (s.Name.starts_with("Acme Stick, 16 MB (E:\\")) id = s.ID;
          }
        }
        if (id.empty()) portal_->QueuePoll(uploadapi::PollResponse{});
        return !id.empty();
      },
      60s, "a report with the sticks", 500ms))
      << log();
  portal_->QueueCommand(uploadapi::Command{"cmd-usb", "write-usb", id});
  ASSERT_TRUE(testwait::Until(
      [&] {
        auto polls = portal_->Polls();
        bool done = !polls.empty() && polls.back().Status.USBWrite && polls.back().Status.USBWrite->State == "done";
        if (!done) portal_->QueuePoll(uploadapi::PollResponse{});
        return done;
      },
      90s, "a report of the finished write", 500ms))
      << log();
  auto w = *portal_->Polls().back().Status.USBWrite;
  EXPECT_EQ(w.Total, static_cast<int64_t>(iso_.size()));
  EXPECT_TRUE(w.Disk.starts_with("Acme Stick, 16 MB")) << w.Disk;
  EXPECT_NE(log().find("for a technician, from the website"), std::string::npos) << log();
  EXPECT_TRUE(readFile(images_[2], iso_.size()) == iso_);
}

}  // namespace

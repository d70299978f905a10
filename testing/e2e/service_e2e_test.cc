// The service end to end: the built program started as the service "Quillmoor" through the
// stand-in's service manager, against the fake portal. It registers, backs up on the portal's
// command (the second image incremental), answers the local pipe, cancels on command and records
// a backup that a service stop interrupted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/plyx/format.h"
#include "internal/service/pipe.h"
#include "platform/win/services.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool waitFor(F&& f, std::chrono::seconds limit) {
  return static_cast<bool>(testwait::Until(f, limit, "the condition", 100ms));
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor";
    if (!fixtures::Exists(exe_)) GTEST_SKIP() << "quillmoor is not built";
    std::string fixture = fixtures::Disk("gpt");
    ASSERT_FALSE(fixture.empty());
    auto portal = fakeportal::Portal::Start({});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    work_ = testhost::MakeTempDir("qm-svc-");
    img_ = work_ + "/disk0.img";
    ASSERT_EQ(std::system(("cp --sparse=always '" + fixture + "' '" + img_ + "'").c_str()), 0);
    base::Json disk = {{"image", img_}, {"model", "QM Virtual NVMe"}, {"serial", "QM-SVC-1"}, {"bus", "NVMe"},
                       {"mounts", {{"3", {"C:\\"}}}}};
    host_ = std::make_unique<testhost::TempHost>(base::Json{
        {"disks", base::Json::array({disk})},
        {"environment", {{"QUILLMOOR_PORTAL_URL", portal_->URL()}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}});
  }
  void TearDown() override {
    if (host_ && svc_ != win::kInvalidHandle) {
      auto& s = host_->host().services();
      base::Ignore(s.ControlService(svc_, win::SERVICE_CONTROL_STOP));
      waitFor([&] { return state() == win::SERVICE_STOPPED; }, 30s);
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
    cfg.delayed_auto_start = true;
    cfg.binary_path_name = "\"" + host_->host().Unmap(exe_) + "\" service";
    auto svc = s.CreateService(*scm, "Quillmoor", cfg);
    ASSERT_TRUE(svc) << svc.error();
    svc_ = *svc;
    ASSERT_TRUE(s.StartService(svc_, {}));
    ASSERT_TRUE(waitFor([&] { return state() == win::SERVICE_RUNNING; }, 20s)) << serviceOutput();
  }
  uint32_t state() {
    auto st = host_->host().services().QueryServiceStatus(svc_);
    return st ? st->current_state : 0;
  }
  std::string serviceOutput() { return host_->Read("services/Quillmoor.out") + host_->Read("drives/c/ProgramData/ferrowick/logs/service.log"); }

  base::Json agentState() {
    auto j = base::ParseJSON(host_->Read("drives/c/ProgramData/ferrowick/state.json"));
    return j ? *j : base::Json::object();
  }
  std::string lastMessage() {
    base::Json s = agentState();
    return s.contains("last") && s["last"].contains("message") ? s["last"]["message"].get<std::string>() : "";
  }
  // The uploads that reached "ready", oldest first.
  std::vector<std::string> ready() {
    std::vector<std::string> out;
    for (const auto& id : portal_->UploadIDs()) {
      auto u = portal_->GetUpload(id);
      if (u && u->Status == "ready") out.push_back(id);
    }
    return out;
  }
  bool sawImaging(size_t from) {
    auto polls = portal_->Polls();
    for (size_t i = from; i < polls.size(); ++i) {
      if (polls[i].Status.State == "imaging") return true;
    }
    return false;
  }
  // The service says, over the pipe, that no backup runs.
  bool idle() {
    auto r = service::askServiceReq("status", "", "", "", 5s, host_->host());
    return r && r->Status.Status.State == "idle";
  }
  void command(const std::string& type) {
    static int n = 0;
    portal_->QueueCommand(uploadapi::Command{"cmd-" + std::to_string(++n), type, ""});
  }

  std::string exe_, work_, img_;
  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<testhost::TempHost> host_;
  win::ServiceHandle scm_;
  win::Handle svc_ = win::kInvalidHandle;
};

TEST_F(ServiceE2E, BackupsFromThePortalThePipeCancelAndStop) {
  install();
  // A fresh PC registers and, having no owner, makes its initial full backup by itself.
  ASSERT_TRUE(waitFor([&] { return !portal_->Devices().empty(); }, 30s)) << serviceOutput();
  ASSERT_TRUE(waitFor([&] { return ready().size() >= 1; }, 120s)) << serviceOutput();
  ASSERT_TRUE(waitFor([&] { return agentState().contains("last") && idle(); }, 30s));
  EXPECT_TRUE(agentState()["last"]["ok"].get<bool>()) << agentState().dump();
  EXPECT_TRUE(host_->Exists("drives/c/ProgramData/ferrowick/last-backup.json"));

  // The pipe shows the result to the user's programs.
  auto status = service::askServiceReq("status", "", "", "", 5s, host_->host());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->Version, "0.16.2");
  EXPECT_TRUE(status->Status.Registered);
  ASSERT_TRUE(status->Status.Status.Last.has_value());
  EXPECT_TRUE(status->Status.Status.Last->OK);
  if (::getuid() == 0) {
    // And to a standard user's: a client running as "nobody". It runs from a copy beside the
    // host folder: the build folder may lie where "nobody" cannot reach (a home of mode 0700).
    ASSERT_EQ(::chmod(host_->folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
    std::string probe = work_ + "/pipe_status";
    std::error_code ec;
    std::filesystem::copy_file(fixtures::BinaryDir() + "/testing/e2e/pipe_status", probe, ec);
    ASSERT_FALSE(ec) << "copying the probe: " << ec.message();
    ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QUILLMOOR_HOST", host_->folder().c_str(), 1);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "standard user's status: " << WEXITSTATUS(st);
  }

  // "backup" from the portal: imaging at once, then an incremental image on top of the first.
  size_t polls = portal_->Polls().size();
  command("backup");
  ASSERT_TRUE(waitFor([&] { return sawImaging(polls); }, 30s)) << serviceOutput();
  ASSERT_TRUE(waitFor([&] { return ready().size() >= 2; }, 120s)) << serviceOutput();
  ASSERT_TRUE(waitFor([&] { return idle(); }, 60s)) << serviceOutput();
  auto ids = ready();
  auto second = portal_->GetUpload(ids[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Request.Parent, ids[0]);
  std::string data = second->Data();
  auto metaLen = plyx::DecodeFileHeader(std::as_bytes(std::span(data)));
  ASSERT_TRUE(metaLen);
  auto meta = base::ParseJSON(data.substr(plyx::kHeaderSize, *metaLen));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["kind"], "incremental");
  // The chain verifies and restores.
  std::string plyx = fixtures::PlyxTool();
  if (!plyx.empty()) {
    std::ofstream(work_ + "/1.plyx", std::ios::binary) << portal_->GetUpload(ids[0])->Data();
    std::ofstream(work_ + "/2.plyx", std::ios::binary) << data;
    std::string chain = "'" + work_ + "/2.plyx' '" + work_ + "/1.plyx'";
    EXPECT_EQ(std::system(("'" + plyx + "' verify " + chain + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("'" + plyx + "' restore --to '" + work_ + "/restored.img' " + chain + " >/dev/null 2>&1").c_str()), 0);
  }

  // "cancel" during a backup records it as cancelled.
  portal_->SlowStorage(5000ms);  // long enough for progress, a cancel and a stop to arrive mid-backup
  polls = portal_->Polls().size();
  command("full");
  ASSERT_TRUE(waitFor([&] { return sawImaging(polls); }, 30s));
  // The next polls carry the backup's progress.
  ASSERT_TRUE(waitFor([&] {
    auto all = portal_->Polls();
    for (size_t i = polls; i < all.size(); ++i) {
      if (all[i].Status.State == "imaging" && all[i].Status.Total > 0 && !all[i].Status.Phase.empty()) return true;
    }
    return false;
  }, 60s)) << serviceOutput();
  command("cancel");
  ASSERT_TRUE(waitFor([&] { return lastMessage().find("cancel") != std::string::npos; }, 60s)) << agentState().dump() << serviceOutput();

  // A stop during a backup: the service ends within 25 s and the backup is recorded interrupted.
  polls = portal_->Polls().size();
  command("full");
  ASSERT_TRUE(waitFor([&] { return sawImaging(polls); }, 30s));
  ASSERT_TRUE(waitFor([&] { return agentState().contains("running"); }, 30s));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_->host().services().ControlService(svc_, win::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(waitFor([&] { return state() == win::SERVICE_STOPPED; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 26s);
  EXPECT_EQ(lastMessage(), "interrupted: the service stopped during the backup") << agentState().dump();
  EXPECT_NE(serviceOutput().find("stopping"), std::string::npos);
}

// The portal asks for a restart into network boot: the service sets the firmware's next start to
// its network entry once and schedules the restart; a second request, while that restart is
// pending, fails in the tool and the failure is logged.
TEST_F(ServiceE2E, RestartFromThePortalStartsFromTheNetworkOnce) {
  install();
  // The first backup, which follows the registration, ends first: no restart while it runs.
  ASSERT_TRUE(waitFor([&] { return ready().size() == 1 && idle(); }, 60s)) << serviceOutput();
  auto tools = [&] {
    auto j = base::ParseJSON(host_->Read("windows-tools.json"));
    return j ? *j : base::Json::object();
  };
  portal_->QueueCommand(uploadapi::Command{"cmd-restart", "restart", "restore"});
  ASSERT_TRUE(waitFor([&] { return tools().contains("restart"); }, 60s)) << serviceOutput();
  base::Json t = tools();
  EXPECT_EQ(t["bootSequence"], "{6b1f2c3b-0a4e-11ef-9c2d-806e6f6e6963}") << t.dump();
  EXPECT_EQ(t["restart"]["delay"], 15);
  EXPECT_EQ(t["restart"]["comment"], "ferrowick: restart requested from the portal");

  portal_->QueueCommand(uploadapi::Command{"cmd-restart-2", "restart", ""});
  EXPECT_TRUE(waitFor([&] { return serviceOutput().find("restart: exit status 1190") != std::string::npos; }, 60s))
      << serviceOutput();
  EXPECT_EQ(state(), win::SERVICE_RUNNING);
}

}  // namespace

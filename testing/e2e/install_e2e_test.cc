// Installing end to end: a copy of the built program with an enrollment tag appended, as the
// portal's download hands it out, run as "install quiet" on a stand-in PC against the fake
// portal. It installs itself without the tag, hands the token to the service, which registers
// the PC into the token's account; "uninstall" removes it again, and so does the portal's
// "uninstall" command, whose clean-up removes the folders a minute later (on a fast clock).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/install/enrolltag.h"
#include "platform/standin/standin.h"
#include "platform/win/registry.h"
#include "platform/win/services.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr char kDownloadRel[] = "drives/c/Users/User/Downloads/Quillmoor.exe";
constexpr char kInstalledRel[] = "drives/c/Program Files/ferrowick/Quillmoor.exe";
constexpr char kStateRel[] = "drives/c/ProgramData/ferrowick/state.json";
constexpr char kToken[] = "enrol-e2e-4f1c";

std::string readLinux(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tagOf(const std::string& token) {
  std::string p = base::DumpJSON(base::Json{{"enrollToken", token}});
  std::string out = p;
  uint32_t l = static_cast<uint32_t>(p.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((l >> (8 * i)) & 0xFF);
  return out + std::string(install::kEnrollMagic);
}

class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe = fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor";
    if (!fixtures::Exists(exe)) GTEST_SKIP() << "quillmoor is not built";
    auto portal = fakeportal::Portal::Start({});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
    portal_->AddEnrollToken(kToken, "owner@example.com");
    desc_ = {{"elevated", false},
             {"pingIntervalMs", 20},
             {"environment", {{"QUILLMOOR_PORTAL_URL", portal_->URL()}, {"QUILLMOOR_PORTAL_PIN", portal_->Pin()}}}};
    host_ = std::make_unique<testhost::TempHost>(desc_);
    download_ = readLinux(exe) + tagOf(kToken);
    host_->Write(kDownloadRel, download_);
    ASSERT_EQ(::chmod(host_->Path(kDownloadRel).c_str(), 0755), 0);
  }
  void TearDown() override {
    if (host_) standin::ShutDownServices(host_->host());
    host_.reset();
    if (portal_) portal_->Stop();
  }

  void setElevated(bool on) {
    base::Json j = base::ParseJSON(host_->Read("host.json")).value_or(base::Json::object());
    j["elevated"] = on;
    host_->Write("host.json", base::DumpJSONIndented(j));
    host_->Reload();
  }
  // Runs the download (or another copy) with these arguments; its exit code.
  int run(const std::string& args, const std::string& rel = kDownloadRel) {
    std::string cmd = "QUILLMOOR_HOST='" + host_->folder() + "' '" + host_->Path(rel) + "' " + args + " >>'" +
                      host_->Path("run.out") + "' 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string output() {
    return host_->Read("run.out") + host_->Read("drives/c/Windows/Temp/Quillmoor-install.log") +
           host_->Read("services/Quillmoor.out") + host_->Read("drives/c/ProgramData/ferrowick/logs/service.log");
  }
  win::ServiceStatus status() {
    auto& s = host_->host().services();
    auto m = s.OpenSCManager(win::SC_MANAGER_CONNECT);
    if (!m) return {};
    win::ServiceHandle scm(&s, *m);
    auto h = s.OpenService(scm.get(), "Quillmoor", win::SERVICE_QUERY_STATUS);
    if (!h) return {.current_state = 0};
    win::ServiceHandle svc(&s, *h);
    auto st = s.QueryServiceStatus(svc.get());
    return st ? *st : win::ServiceStatus{.current_state = 0};
  }
  bool serviceExists() { return status().current_state != 0; }
  std::string runValue() {
    auto& reg = host_->host().registry();
    auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", win::KEY_READ);
    if (!k) return "";
    win::KeyHandle key(&reg, *k);
    auto v = win::GetStringValue(reg, key.get(), "QuillmoorTray");
    return v ? *v : "";
  }
  // Installs quietly and elevated; the time until the portal knows the PC.
  std::chrono::milliseconds installAndRegister(size_t devicesBefore) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("install quiet"), 0) << output();
    EXPECT_TRUE(testwait::Until([&] { return portal_->Devices().size() > devicesBefore; }, 60s, "the PC registers",
                                10ms))
        << output();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<testhost::TempHost> host_;
  base::Json desc_;
  std::string download_;
};

TEST_F(InstallE2E, InstallUninstallAndTheRemoteUninstall) {
  // Quiet and not elevated: exit code 5 at once, nothing shown, nothing asked, nothing done.
  EXPECT_EQ(run("install quiet"), 5) << output();
  EXPECT_FALSE(host_->Exists("desktop.log"));
  EXPECT_FALSE(host_->Exists("processes.log"));
  EXPECT_FALSE(host_->Exists(kInstalledRel));

  setElevated(true);
  auto took = installAndRegister(0);
  std::printf("install quiet to the first registration: %lld ms\n", static_cast<long long>(took.count()));
  RecordProperty("installToRegistrationMs", std::to_string(took.count()));

  // The installed copy is the download without its tag.
  std::string installed = host_->Read(kInstalledRel);
  EXPECT_EQ(installed.size() + tagOf(kToken).size(), download_.size());
  EXPECT_EQ(installed, download_.substr(0, installed.size()));
  EXPECT_EQ(install::enrollTag(host_->host().files(), "C:\\Program Files\\ferrowick\\Quillmoor.exe").second, 0u);
  // The token reached the portal through the state: the PC is in the token's account.
  auto devices = portal_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Registration.EnrollToken, kToken);
  EXPECT_EQ(devices[0].Owner, "owner@example.com");
  const std::string firstID = devices[0].ID;
  EXPECT_EQ(host_->Read("drives/c/Windows/Temp/Quillmoor-install.log").find(kToken), std::string::npos)
      << "the token is never logged";

  base::Json svc = standin::ServiceEntry(host_->host(), "Quillmoor");
  EXPECT_EQ(svc["displayName"], "ferrowick Quillmoor");
  EXPECT_EQ(svc["description"], "Backs up this PC's system disk to ferrowick when asked to by the PC's account or its user.");
  EXPECT_EQ(svc["serviceType"], win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(svc["startType"], win::SERVICE_AUTO_START);
  EXPECT_EQ(svc["delayedAutoStart"], true);
  EXPECT_EQ(svc["errorControl"], 0);
  EXPECT_EQ(svc["serviceStartName"], "");
  EXPECT_EQ(svc["binaryPathName"], "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" service");
  EXPECT_EQ(svc["failureActions"], base::Json::parse(R"([{"type":1,"delayMs":10000},{"type":1,"delayMs":30000},
                                                         {"type":1,"delayMs":120000}])"));
  EXPECT_EQ(svc["failureResetSeconds"], 86400);
  EXPECT_EQ(svc["preshutdownTimeoutMs"], 30000);
  EXPECT_EQ(runValue(), "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" tray");
  win::ServiceStatus running = status();
  EXPECT_EQ(running.current_state, win::SERVICE_RUNNING);
  EXPECT_FALSE(host_->Exists("desktop.log")) << "quiet: no box";

  // The command-line uninstall: the service, the Run value and the state go, the folders stay.
  ASSERT_TRUE(testwait::Until([&] { return host_->Exists(kStateRel); }, 10s, "the state file"));
  EXPECT_EQ(run("uninstall"), 0) << output();
  EXPECT_NE(host_->Read("desktop.log").find("Quillmoor was removed from this PC."), std::string::npos)
      << host_->Read("desktop.log");
  EXPECT_FALSE(serviceExists());
  EXPECT_TRUE(testwait::Until([&] { return ::kill(static_cast<pid_t>(running.process_id), 0) != 0; }, 10s,
                              "the service's process ends"));
  EXPECT_EQ(runValue(), "");
  EXPECT_FALSE(host_->Exists(kStateRel));
  EXPECT_TRUE(host_->Exists(kInstalledRel));
  EXPECT_TRUE(host_->Exists("drives/c/ProgramData/ferrowick/logs"));

  // Installed again, the portal asks for the uninstall.
  took = installAndRegister(1);
  std::printf("install quiet over a removed install to the registration: %lld ms\n", static_cast<long long>(took.count()));
  running = status();
  ASSERT_EQ(running.current_state, win::SERVICE_RUNNING) << output();
  // For this device only: the first one's long poll, cut off by its stop, may still wait in the
  // portal and would take a command meant for any device.
  devices = portal_->Devices();
  ASSERT_EQ(devices.size(), 2u);
  const bool secondIsOne = devices[0].ID != firstID;
  const std::string second = secondIsOne ? devices[0].Token : devices[1].Token;
  const std::string secondID = secondIsOne ? devices[0].ID : devices[1].ID;
  // The first collection of drivers and printers follows the registration and wakes the poll at
  // its start and its end. Commands are not acknowledged, so one handed out with a poll that a
  // wake cuts short is gone: the command is queued once the collection has ended and been told.
  size_t pollsBefore = 0;
  ASSERT_TRUE(testwait::Until(
      [&] {
        for (const auto& u : portal_->InventoryUploads()) {
          if (u.Device == secondID) return true;
        }
        pollsBefore = portal_->Polls().size();
        return false;
      },
      30s, "the second registration's inventory"))
      << output();
  ASSERT_TRUE(testwait::Until(
      [&] {
        auto polls = portal_->Polls();
        for (size_t i = pollsBefore; i < polls.size(); ++i) {
          if (polls[i].Status.Task.empty()) return true;
        }
        return false;
      },
      30s, "a poll after the collection"))
      << output();
  portal_->QueueCommand(uploadapi::Command{.ID = "cmd-uninstall", .Type = "uninstall"}, second);
  ASSERT_TRUE(testwait::Until([&] { return !serviceExists(); }, 60s, "the service is removed")) << output();
  EXPECT_TRUE(testwait::Until([&] { return ::kill(static_cast<pid_t>(running.process_id), 0) != 0; }, 30s,
                              "the service's process ends"));
  EXPECT_EQ(runValue(), "");
  // The clean-up outlives the service and removes both folders after its 60 intervals.
  EXPECT_TRUE(testwait::Until([&] { return !host_->Exists("drives/c/Program Files/ferrowick") &&
                                           !host_->Exists("drives/c/ProgramData/ferrowick"); },
                              30s, "the folders are removed"))
      << output();
  base::Json pending = base::ParseJSON(host_->Read("pending-file-operations.json")).value_or(base::Json());
  EXPECT_EQ(pending, base::Json::parse(R"([{"from":"C:\\Program Files\\ferrowick\\Quillmoor.exe","to":"","replace":false},
                                          {"from":"C:\\Program Files\\ferrowick","to":"","replace":false}])"));
  std::string started = host_->Read("processes.log");
  EXPECT_NE(started.find("\"creationFlags\":134218240"), std::string::npos) << started;
  EXPECT_NE(started.find("\"program\":\"C:\\\\Windows\\\\System32\\\\cmd.exe\""), std::string::npos) << started;
}

}  // namespace

// win::Services on the real service control manager: this test program installs itself as a
// service (Helper.Service is its body), starts, stops and removes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/scope.h"
#include "platform/win/host.h"
#include "platform/win/services.h"
#include "platform/win32/testdir.h"
#include "testing/wait/wait.h"

namespace win32 {
namespace {

using namespace std::chrono_literals;

// The argument that marks this program as started by the service test's service.
constexpr const char* kServiceMark = "qm-service-helper";

// Runs only when the service control manager starts this program as the service.
TEST(Helper, Service) {
  auto args = CommandLineArgs();
  if (std::find(args.begin(), args.end(), kServiceMark) == args.end()) {
    GTEST_SKIP() << "the body of the service test; runs only when the service control manager starts it";
  }
  win::Services& s = win::Default().services();
  auto st = s.RunServiceDispatcher("", [](const std::vector<std::string>&, base::Chan<win::ServiceChangeRequest>& requests,
                                          const std::function<void(const win::ServiceStatus&)>& report) {
    win::ServiceStatus running;
    running.current_state = win::SERVICE_RUNNING;
    running.controls_accepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
    report(running);
    while (auto r = requests.Recv()) {
      if (r->cmd == win::SERVICE_CONTROL_STOP || r->cmd == win::SERVICE_CONTROL_SHUTDOWN) break;
    }
    win::ServiceStatus stopping;
    stopping.current_state = win::SERVICE_STOP_PENDING;
    report(stopping);
    return std::pair<bool, uint32_t>{true, 42};
  });
  EXPECT_TRUE(st) << st.error();
}

// Waits until the service reaches `state`.
base::Result<win::ServiceStatus> WaitFor(win::Services& s, win::Handle svc, uint32_t state) {
  base::Result<win::ServiceStatus> q = base::Fail(win::Errno(win::ERROR_TIMEOUT));
  bool done = testwait::Until(
      [&] {
        q = s.QueryServiceStatus(svc);
        return !q || q->current_state == state;
      },
      30s, "the service state", 50ms);
  if (!done) return base::Fail(win::Errno(win::ERROR_TIMEOUT));
  return q;
}

TEST(Services, InstallStartStopRemove) {
  win::Host& h = win::Default();
  win::Services& s = h.services();
  auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
  if (!scm && base::WindowsCode(scm.error()) == win::ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "creating services needs an elevated process";
  }
  ASSERT_TRUE(scm) << scm.error();
  win::ServiceHandle manager(&s, *scm);
  const std::string name = "QuillmoorTest" + std::to_string(h.system().ProcessId());

  win::ServiceConfig config;
  config.start_type = win::SERVICE_DEMAND_START;
  config.binary_path_name = fmt::format("\"{}\" --gtest_filter=Helper.Service {}", *h.system().ExecutablePath(), kServiceMark);
  config.display_name = "Quillmoor test ü " + std::to_string(h.system().ProcessId());
  config.description = "Made and removed by the Win32 layer's tests.";
  auto created = s.CreateService(manager.get(), name, config);
  ASSERT_TRUE(created) << created.error();
  win::ServiceHandle svc(&s, *created);
  // The service goes on every way out of the test (DeleteService waits for it to stop).
  base::ScopeExit remove([&s, &svc] {
    if (svc.get() != win::kInvalidHandle) {
      base::Ignore(s.ControlService(svc.get(), win::SERVICE_CONTROL_STOP));
      base::Ignore(s.DeleteService(svc.get()));
    }
  });
  auto again = s.CreateService(manager.get(), name, config);
  ASSERT_FALSE(again);
  EXPECT_EQ(base::WindowsCode(again.error()), win::ERROR_SERVICE_EXISTS);

  auto read = s.QueryServiceConfig(svc.get());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->binary_path_name, config.binary_path_name);
  EXPECT_EQ(read->display_name, config.display_name);
  EXPECT_EQ(read->description, config.description);
  EXPECT_EQ(read->start_type, win::SERVICE_DEMAND_START);
  // Automatic with a delayed start, then back to on demand (Wine 8 has no delayed start: it
  // refuses the setting with ERROR_INVALID_LEVEL).
  win::ServiceConfig changed = *read;
  changed.start_type = win::SERVICE_AUTO_START;
  changed.delayed_auto_start = true;
  changed.description = "Changed.";
  auto st = s.ChangeServiceConfig(svc.get(), changed);
  if (!st && UnderWine() && base::WindowsCode(st.error()) == 124) {
    changed.delayed_auto_start = false;
    st = s.ChangeServiceConfig(svc.get(), changed);
  }
  ASSERT_TRUE(st) << st.error();
  auto reread = s.QueryServiceConfig(svc.get());
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->start_type, win::SERVICE_AUTO_START);
  EXPECT_EQ(reread->delayed_auto_start, changed.delayed_auto_start);
  EXPECT_EQ(reread->description, "Changed.");
  changed.start_type = win::SERVICE_DEMAND_START;
  changed.delayed_auto_start = false;
  st = s.ChangeServiceConfig(svc.get(), changed);
  ASSERT_TRUE(st) << st.error();
  reread = s.QueryServiceConfig(svc.get());
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->start_type, win::SERVICE_DEMAND_START);
  EXPECT_FALSE(reread->delayed_auto_start);
  EXPECT_TRUE(s.SetFailureActions(svc.get(), {{win::SC_ACTION_RESTART, 60000}, {win::SC_ACTION_NONE, 0}}, 86400));
  ASSERT_TRUE(s.SetPreshutdownTimeout(svc.get(), 30000));
  auto [preshutdown, err] = PreshutdownTimeout(svc.get());
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(preshutdown, 30000u);

  ASSERT_TRUE(s.StartService(svc.get(), {})) << "start";
  auto running = WaitFor(s, svc.get(), win::SERVICE_RUNNING);
  ASSERT_TRUE(running) << running.error();
  EXPECT_GT(running->process_id, 0u);
  auto dup = s.StartService(svc.get(), {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(base::WindowsCode(dup.error()), win::ERROR_SERVICE_ALREADY_RUNNING);

  auto ctl = s.ControlService(svc.get(), win::SERVICE_CONTROL_STOP);
  EXPECT_TRUE(ctl) << ctl.error();
  auto stopped = WaitFor(s, svc.get(), win::SERVICE_STOPPED);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->win32_exit_code, 1066u);  // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ(stopped->service_specific_exit_code, 42u);

  ASSERT_TRUE(s.DeleteService(svc.get()));
  svc.Reset();
  // The entry goes once every handle is closed and the service's process has ended, which may
  // come a moment after it reported that it stopped.
  base::Result<win::Handle> gone = base::Fail("not looked up yet");
  EXPECT_TRUE(testwait::Until(
      [&] {
        gone = s.OpenService(manager.get(), name, win::SERVICE_QUERY_STATUS);
        if (gone) base::Ignore(s.CloseServiceHandle(*gone));  // still there: look again
        return !gone;
      },
      std::chrono::seconds(10), "the deleted service to go"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::WindowsCode(gone.error()), win::ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace win32

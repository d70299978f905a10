#include "internal/install/stopservice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/standin/standin.h"
#include "testing/testhost/testhost.h"

namespace install {
namespace {

using namespace std::chrono_literals;

// A stand-in service run by the service-manager test helper with `args`.
struct TestService {
  testhost::TempHost th;
  win::ServiceHandle scm, svc;

  explicit TestService(const std::string& args) {
    win::Services& s = th.host().services();
    {
      // A stubborn helper is ended 300 ms after the system's shutdown control.
      win::Registry& reg = th.host().registry();
      auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", win::KEY_ALL_ACCESS);
      EXPECT_TRUE(k);
      win::KeyHandle kh(&reg, *k);
      EXPECT_TRUE(reg.SetValue(*k, "WaitToKillServiceTimeout", win::REG_SZ, win::RegStringData("300")));
    }
    auto m = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    EXPECT_TRUE(m);
    scm = win::ServiceHandle(&s, *m);
    std::string helper =
        th.host().Unmap(std::string(std::getenv("QM_BINARY_DIR")) + "/platform/standin/standin_service_helper");
    win::ServiceConfig cfg;
    cfg.binary_path_name = "\"" + helper + "\" service " + args;
    auto c = s.CreateService(scm.get(), "TestSvc", cfg);
    EXPECT_TRUE(c) << c.error();
    svc = win::ServiceHandle(&s, *c);
  }
  ~TestService() { standin::ShutDownServices(th.host()); }

  win::Services& services() { return th.host().services(); }
  uint32_t state() { return services().QueryServiceStatus(svc.get())->current_state; }
  void startAndWait() {
    ASSERT_TRUE(services().StartService(svc.get(), {}));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (state() != win::SERVICE_RUNNING && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(state(), win::SERVICE_RUNNING);
  }
};

TEST(StopService, RunningServiceIsStoppedAndAStoppedOneIsDone) {
  TestService t("");
  // Already stopped: done without a control (which would fail with "not active").
  ASSERT_TRUE(stopService(t.services(), t.svc.get()));
  t.startAndWait();
  auto st = stopService(t.services(), t.svc.get(), {.poll = 20ms, .limit = 10s});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(t.state(), win::SERVICE_STOPPED);
  EXPECT_EQ(t.th.Read("services/TestSvc.out"), "control 1\n");
}

TEST(StopService, AServiceThatDoesNotStopFailsAfterTheLimit) {
  TestService t("deaf");
  t.startAndWait();
  auto begin = std::chrono::steady_clock::now();
  auto st = stopService(t.services(), t.svc.get(), {.poll = 20ms, .limit = 400ms});
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the Quillmoor service did not stop");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(t.state(), win::SERVICE_RUNNING);
}

TEST(StopService, AQueryErrorIsReturned) {
  TestService t("");
  auto st = stopService(t.services(), win::kInvalidHandle);
  ASSERT_FALSE(st);
  EXPECT_NE(base::WindowsCode(st.error()), 0u);
}

}  // namespace
}  // namespace install

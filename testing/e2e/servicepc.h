// One stand-in PC whose Windows service "Quillmoor" is the built program, for the end-to-end
// stories: its host folder, the service's handles, what the service wrote, and its local pipe.
//
//   e2e::ServicePC pc;
//   pc.host = std::make_unique<testhost::TempHost>(description);
//   pc.install(e2e::QuillmoorExe());
//   pc.start();          // running, within 20 s
//   …                    // the destructor stops the service and closes its handles
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/service/pipe.h"
#include "platform/win/services.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace e2e {

// The program's data folder, as a path of the host folder.
inline constexpr char kData[] = "drives/c/ProgramData/ferrowick/";

// The built program; empty when it is not built (the test skips then).
inline std::string QuillmoorExe() {
  std::string exe = fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor";
  return fixtures::Exists(exe) ? exe : "";
}

template <class F>
bool waitFor(F&& f, std::chrono::milliseconds limit, std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  return static_cast<bool>(testwait::Until(f, limit, "the condition", every));
}

struct ServicePC {
  std::unique_ptr<testhost::TempHost> host;
  win::ServiceHandle scm;
  win::Handle svc = win::kInvalidHandle;

  ServicePC() = default;
  ServicePC(const ServicePC&) = delete;
  ServicePC& operator=(const ServicePC&) = delete;
  ~ServicePC() {
    if (!host) return;
    stop();
    if (svc != win::kInvalidHandle) base::Ignore(services().CloseServiceHandle(svc));
    scm.Reset();
    removeClient();
  }

  win::Services& services() { return host->host().services(); }
  uint32_t state() {
    auto st = services().QueryServiceStatus(svc);
    return st ? st->current_state : 0;
  }
  std::string log() { return host->Read(std::string(kData) + "logs/service.log"); }
  // What the service printed and logged, for failure messages.
  std::string output() { return host->Read("services/Quillmoor.out") + log(); }
  // The record of the Windows tools the stand-in answered ("windows-tools.json").
  base::Json tools() {
    auto j = base::ParseJSON(host->Read("windows-tools.json"));
    return j ? *j : base::Json::object();
  }
  base::Json agentState() {
    auto j = base::ParseJSON(host->Read(std::string(kData) + "state.json"));
    return j ? *j : base::Json::object();
  }

  // Creates the service (automatic start) for the program.
  void install(const std::string& exe) {
    auto m = services().OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    scm = win::ServiceHandle(&services(), *m);
    win::ServiceConfig cfg;
    cfg.start_type = win::SERVICE_AUTO_START;
    cfg.binary_path_name = "\"" + host->host().Unmap(exe) + "\" service";
    auto s = services().CreateService(*m, "Quillmoor", cfg);
    ASSERT_TRUE(s) << s.error();
    svc = *s;
  }
  void start() {
    auto st = services().StartService(svc, {});
    ASSERT_TRUE(st) << st.error() << "\n" << output();
    ASSERT_TRUE(waitFor([&] { return state() == win::SERVICE_RUNNING; }, std::chrono::seconds(20))) << output();
  }
  void stop() {
    if (svc == win::kInvalidHandle || state() == win::SERVICE_STOPPED) return;
    base::Ignore(services().ControlService(svc, win::SERVICE_CONTROL_STOP));
    EXPECT_TRUE(waitFor([&] { return state() == win::SERVICE_STOPPED; }, std::chrono::seconds(40)));
  }

  // One request over the local pipe, as the test's own account (an administrator).
  base::Result<service::pipeResponse> ask(const std::string& op, const std::string& instance = "",
                                          const std::string& package = "", const std::string& disk = "") {
    return service::askServiceReq(op, instance, package, disk, std::chrono::seconds(20), host->host());
  }

  // The same through the program "pipe_ask" (testing/e2e) with these arguments, run as a
  // standard user ("nobody") when the test runs as root, from a copy beside the host folder
  // (the build folder may lie where "nobody" cannot reach).
  base::Result<service::pipeResponse> askAsUser(const std::vector<std::string>& args) {
    std::string work = host->folder() + "-client";
    std::string client = work + "/pipe_ask", out = work + "/reply.json";
    std::error_code ec;
    if (!std::filesystem::exists(client)) {
      std::filesystem::create_directories(work, ec);
      std::filesystem::copy_file(fixtures::BinaryDir() + "/testing/e2e/pipe_ask", client, ec);
      if (ec) return base::Fail("copying pipe_ask: {}", ec.message());
      if (::chmod(work.c_str(), 0755) != 0 || ::chmod(client.c_str(), 0755) != 0 || ::chmod(host->folder().c_str(), 0755) != 0)
        return base::Fail("cannot open the client's folders to a standard user");
    }
    std::vector<std::string> argv{client};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QUILLMOOR_HOST", host->folder().c_str(), 1);
      if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(4);
      if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      ::execv(client.c_str(), cargv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 2))
      return base::Fail("pipe_ask failed with {}", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    std::ifstream in(out, std::ios::binary);
    std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return service::parsePipeResponse(reply);
  }
  // Removes what askAsUser made beside the host folder.
  void removeClient() { testhost::RemoveAll(host->folder() + "-client"); }
};

}  // namespace e2e

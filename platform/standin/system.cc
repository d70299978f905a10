// win::System of the stand-in: the environment Windows would give the process, from host.json.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/text.h"
#include "platform/standin/parts.h"

namespace standin {

namespace {

class StandinSystem : public win::System {
 public:
  explicit StandinSystem(Host& host) : host_(host) {
    const base::Json& d = host.description();
    std::string computer = "DESKTOP-STANDIN";
    if (const auto* c = base::Member(d, "computerName"); c && c->is_string()) computer = c->get<std::string>();
    // What a Windows process of an elevated administrator typically finds.
    Set("ALLUSERSPROFILE", "C:\\ProgramData");
    Set("APPDATA", "C:\\Users\\User\\AppData\\Roaming");
    Set("COMPUTERNAME", computer);
    Set("ComSpec", "C:\\Windows\\system32\\cmd.exe");
    Set("LOCALAPPDATA", "C:\\Users\\User\\AppData\\Local");
    Set("NUMBER_OF_PROCESSORS", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    Set("OS", "Windows_NT");
    Set("Path", "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\");
    Set("PROCESSOR_ARCHITECTURE", "AMD64");
    Set("ProgramData", "C:\\ProgramData");
    Set("ProgramFiles", "C:\\Program Files");
    Set("ProgramFiles(x86)", "C:\\Program Files (x86)");
    Set("PUBLIC", "C:\\Users\\Public");
    Set("SystemDrive", "C:");
    Set("SystemRoot", "C:\\Windows");
    Set("TEMP", "C:\\Windows\\Temp");
    Set("TMP", "C:\\Windows\\Temp");
    Set("USERNAME", "User");
    Set("USERPROFILE", "C:\\Users\\User");
    Set("windir", "C:\\Windows");
    if (const auto* env = base::Member(d, "environment"); env && env->is_object()) {
      for (auto it = env->begin(); it != env->end(); ++it) {
        if (it->is_string()) Set(it.key(), it->get<std::string>());
      }
    }
    // The network settings of the real machine reach the program as they would on Windows.
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "https_proxy", "http_proxy", "no_proxy"}) {
      if (const char* v = std::getenv(name)) Set(name, v);
    }
  }

  std::optional<std::string> Getenv(std::string_view name) override {
    for (const auto& [k, v] : env_) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return std::nullopt;
  }

  std::vector<std::string> Environ() override {
    std::vector<std::string> out;
    for (const auto& [k, v] : env_) out.push_back(k + "=" + v);
    return out;
  }

  base::Result<std::string> ExecutablePath() override {
    if (const auto* e = base::Member(host_.description(), "executablePath"); e && e->is_string()) {
      return e->get<std::string>();
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return base::Fail(win::Errno(FromErrno(errno)));
    return host_.Unmap(std::string(buf, static_cast<size_t>(n)));
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(::getpid()); }

 private:
  void Set(std::string_view k, std::string v) {
    for (auto& [name, value] : env_) {
      if (base::EqualFoldASCII(name, k)) {
        value = std::move(v);
        return;
      }
    }
    env_.emplace_back(std::string(k), std::move(v));
  }

  Host& host_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace

std::unique_ptr<win::System> NewSystem(Host& host) { return std::make_unique<StandinSystem>(host); }

}  // namespace standin

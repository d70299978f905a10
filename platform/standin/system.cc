// win::System of the stand-in: the environment Windows would give the process, from host.json;
// the version from the host's registry; the raw SMBIOS table of the machine itself when it can be
// read (/sys/firmware/dmi/tables), else one built from host.json's "firmware" member:
//
//   "firmware": {"manufacturer": "…", "product": "…", "serial": "…", "uuid": "…",
//                "useMachineTable": false}
//
// ("useMachineTable": false keeps the described record even where the real table is readable).
//
// The computer's names: "hostName" is the DNS host name (GetComputerNameExW), "computerName" the
// NetBIOS name (%COMPUTERNAME%). Windows derives the NetBIOS name from the host name, so either
// may be left out: without "hostName" the host name is the computer name in lower case; without
// "computerName" the computer name is the host name in upper case, cut to 15 characters; without
// both they are "desktop-standin" and "DESKTOP-STANDIN".
//
// As on Windows, the names live in the registry (seeded from host.json, registry.cc): the name
// in effect is "Hostname" under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters and
// "ComputerName" under ...\Control\ComputerName\ActiveComputerName; SetComputerNameExW writes
// the names of the next start, "NV Hostname" and ...\ComputerName\ComputerName, and
// RestartComputerNames makes them the names in effect, as a restart does. %COMPUTERNAME% is the
// name in effect when the process started.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/registry.h"

namespace standin {

namespace {

std::optional<std::string> ReadLinuxFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

// "RSMB" data: the 8-byte RawSMBIOSData header (calling method, major, minor, DMI revision,
// 32-bit table length) and the structure table.
std::string RawSMBIOS(uint8_t major, uint8_t minor, std::string_view table) {
  std::string out(8, '\0');
  out[1] = static_cast<char>(major);
  out[2] = static_cast<char>(minor);
  uint32_t n = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(table);
  return out;
}

// The machine's own table, when this process may read it.
std::optional<std::string> MachineSMBIOS() {
  auto table = ReadLinuxFile("/sys/firmware/dmi/tables/DMI");
  if (!table || table->empty()) return std::nullopt;
  uint8_t major = 3, minor = 0;
  if (auto ep = ReadLinuxFile("/sys/firmware/dmi/tables/smbios_entry_point")) {
    if (ep->size() >= 9 && ep->compare(0, 5, "_SM3_") == 0) {
      major = static_cast<uint8_t>((*ep)[7]);
      minor = static_cast<uint8_t>((*ep)[8]);
    } else if (ep->size() >= 8 && ep->compare(0, 4, "_SM_") == 0) {
      major = static_cast<uint8_t>((*ep)[6]);
      minor = static_cast<uint8_t>((*ep)[7]);
    }
  }
  return RawSMBIOS(major, minor, *table);
}

// A table with a System Information structure (type 1) carrying the described record, closed by
// an end-of-table structure (type 127).
std::string DescribedSMBIOS(const FirmwareDescription& fw) {
  std::vector<std::string> strings;
  auto str = [&](std::string s) -> char {
    if (s.empty()) return 0;
    strings.push_back(std::move(s));
    return static_cast<char>(strings.size());
  };
  std::string t1(27, '\0');
  t1[0] = 1;
  t1[1] = 27;
  t1[2] = 0x01;
  t1[4] = str(fw.manufacturer);
  t1[5] = str(fw.product);
  t1[6] = str(fw.version);
  t1[7] = str(fw.serial);
  // The UUID text in SMBIOS 2.6 byte order: the first three fields little-endian.
  std::string uuid = fw.uuid;
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += c;
  }
  if (auto b = base::ParseHex(hex); b && b->size() == 16) {
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) t1[8 + i] = static_cast<char>((*b)[kOrder[i]]);
  }
  t1[24] = 6;  // wake-up type: power switch
  t1[25] = str(fw.sku);
  t1[26] = str(fw.family);
  std::string table = t1;
  for (const auto& s : strings) table += s + '\0';
  if (strings.empty()) table += '\0';
  table += '\0';
  table += std::string("\x7f\x04\xff\xff\0\0", 6);
  return RawSMBIOS(3, 0, table);
}

constexpr std::string_view kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr std::string_view kNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr std::string_view kActiveNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

std::optional<std::string> ReadName(win::Registry& reg, std::string_view key, std::string_view value) {
  auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ);
  if (!k) return std::nullopt;
  win::KeyHandle kh(&reg, *k);
  auto v = win::GetStringValue(reg, *k, value);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

base::Status WriteName(win::Registry& reg, std::string_view key, std::string_view value, std::string_view name) {
  auto k = reg.CreateKey(win::HKEY_LOCAL_MACHINE, key, win::KEY_SET_VALUE);
  if (!k) return base::Fail(k.error());
  win::KeyHandle kh(&reg, *k);
  return win::SetStringValue(reg, *k, value, name);
}

// What SetComputerNameExW accepts as a DNS host name: a label of 1 to 63 letters, digits and
// hyphens, not all digits.
bool ValidHostName(std::string_view n) {
  if (n.empty() || n.size() > 63) return false;
  bool letter = false;
  for (char c : n) {
    bool digit = c >= '0' && c <= '9';
    if (!digit && !(c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    letter = letter || !digit;
  }
  return letter;
}

}  // namespace

std::string NetBIOSName(std::string_view host) {
  std::string out;
  size_t chars = 0;
  for (char c : host) {
    bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    if (!continuation && ++chars > 15) break;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::pair<std::string, std::string> DescribedNames(const HostDescription& d) {
  const std::optional<std::string>& computerName = d.identity.computerName;
  const std::optional<std::string>& hostName = d.identity.hostName;
  std::string host = hostName ? *hostName : computerName ? base::ToLowerASCII(*computerName) : "desktop-standin";
  std::string netbios = computerName ? *computerName : NetBIOSName(host);
  return {host, netbios};
}

void RestartComputerNames(Host& host) {
  win::Registry& reg = host.registry();
  if (auto nv = ReadName(reg, kTcpipKey, "NV Hostname")) base::Ignore(WriteName(reg, kTcpipKey, "Hostname", *nv));
  if (auto nv = ReadName(reg, kTcpipKey, "NV Domain")) base::Ignore(WriteName(reg, kTcpipKey, "Domain", *nv));
  if (auto next = ReadName(reg, kNameKey, "ComputerName")) base::Ignore(WriteName(reg, kActiveNameKey, "ComputerName", *next));
}

namespace {

class StandinSystem : public win::System {
 public:
  explicit StandinSystem(Host& host) : host_(host) {
    const HostDescription& d = host.description();
    std::tie(host_name_, netbios_name_) = DescribedNames(d);
    // What a Windows process of an elevated administrator typically finds.
    Set("ALLUSERSPROFILE", "C:\\ProgramData");
    Set("APPDATA", "C:\\Users\\User\\AppData\\Roaming");
    Set("COMPUTERNAME", netbios_name_);  // the name in effect at the first use (StartEnvironment)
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
    for (const auto& [k, v] : d.process.environment.entries()) Set(k, v);
    // The network settings of the real machine reach the program as they would on Windows.
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "https_proxy", "http_proxy", "no_proxy"}) {
      if (const char* v = std::getenv(name)) Set(name, v);
    }
  }

  std::optional<std::string> Getenv(std::string_view name) override {
    StartEnvironment();
    return env_.Get(name);
  }

  std::vector<std::string> Environ() override {
    StartEnvironment();
    std::vector<std::string> out;
    for (const auto& [k, v] : env_.entries()) out.push_back(k + "=" + v);
    return out;
  }

  base::Result<std::string> ExecutablePath() override {
    if (const auto& e = host_.description().process.executablePath) return *e;
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return base::Fail(win::Errno(FromErrno(errno)));
    return host_.Unmap(std::string(buf, static_cast<size_t>(n)));
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(::getpid()); }

  base::Result<std::string> SystemWindowsDirectory() override {
    if (const auto& e = host_.description().windows.systemRoot) return *e;
    return std::string("C:\\Windows");
  }

  base::Result<std::string> GetSystemDirectory() override { return *SystemWindowsDirectory() + "\\System32"; }

  win::OSVersionInfo RtlGetVersion() override {
    win::OSVersionInfo v;
    v.major = 10;
    v.build = 19045;
    win::Registry& reg = host_.registry();
    auto k = reg.OpenKey(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::KEY_READ);
    if (!k) return v;
    win::KeyHandle key(&reg, *k);
    if (auto x = win::GetDWORDValue(reg, key.get(), "CurrentMajorVersionNumber")) v.major = *x;
    if (auto x = win::GetDWORDValue(reg, key.get(), "CurrentMinorVersionNumber")) v.minor = *x;
    if (auto x = win::GetStringValue(reg, key.get(), "CurrentBuildNumber")) v.build = static_cast<uint32_t>(std::strtoul(x->c_str(), nullptr, 10));
    return v;
  }

  uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t table, std::span<std::byte> buf) override {
    if (provider != win::FIRMWARE_RSMB || table != 0) return 0;
    std::call_once(smbios_once_, [&] {
      const FirmwareDescription& fw = host_.description().firmware;
      std::optional<std::string> real = fw.useMachineTable ? MachineSMBIOS() : std::nullopt;
      smbios_ = real ? *real : DescribedSMBIOS(fw);
    });
    if (buf.size() >= smbios_.size()) std::memcpy(buf.data(), smbios_.data(), smbios_.size());
    return static_cast<uint32_t>(smbios_.size());
  }

  // The INF as the driver store holds it: a path inside DriverStore\FileRepository stays; any
  // other INF (a published "oemN.inf" is looked for in the INF folder) is found in the store by
  // its content.
  // Keeps the requests of each thread, so that a test can see a request held and released.
  uint32_t SetThreadExecutionState(uint32_t flags) override {
    std::lock_guard l(exec_mu_);
    auto id = std::this_thread::get_id();
    uint32_t prev = exec_[id];
    if (prev == 0) prev = win::ES_CONTINUOUS;
    if (flags & win::ES_CONTINUOUS) exec_[id] = flags;
    return prev;
  }
  // Outside a DNS domain: the fully qualified names are the host name.
  base::Result<std::string> GetComputerNameEx(uint32_t format) override {
    switch (format) {
      case win::ComputerNameNetBIOS:
      case win::ComputerNamePhysicalNetBIOS:
        return ActiveNetBIOS();
      case win::ComputerNameDnsHostname:
      case win::ComputerNamePhysicalDnsHostname:
      case win::ComputerNameDnsFullyQualified:
      case win::ComputerNamePhysicalDnsFullyQualified:
        return ReadName(host_.registry(), kTcpipKey, "Hostname").value_or(host_name_);
      case win::ComputerNameDnsDomain:
      case win::ComputerNamePhysicalDnsDomain:
        return std::string();
      default:
        return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    }
  }

  // The names of the next start, where Windows keeps them; the names in effect stay.
  base::Status SetComputerNameEx(uint32_t format, std::string_view name) override {
    if (!host_.elevated()) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    win::Registry& reg = host_.registry();
    switch (format) {
      case win::ComputerNameNetBIOS:
      case win::ComputerNamePhysicalNetBIOS:
        if (!ValidHostName(name) || name.size() > 15) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
        return WriteName(reg, kNameKey, "ComputerName", NetBIOSName(name));
      case win::ComputerNameDnsHostname:
      case win::ComputerNamePhysicalDnsHostname:
        if (!ValidHostName(name)) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
        if (auto st = WriteName(reg, kTcpipKey, "NV Hostname", name); !st) return st;
        return WriteName(reg, kNameKey, "ComputerName", NetBIOSName(name));
      case win::ComputerNameDnsDomain:
      case win::ComputerNamePhysicalDnsDomain:
        return WriteName(reg, kTcpipKey, "NV Domain", name);
      default:
        return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    }
  }

  // "domainJoined": true in host.json makes the PC a domain member.
  base::Result<uint32_t> NetGetJoinInformation() override {
    return host_.description().identity.domainJoined ? win::NetSetupDomainName : win::NetSetupWorkgroupName;
  }

  base::Result<std::string> SetupGetInfDriverStoreLocation(std::string_view inf) override {
    std::string root = *SystemWindowsDirectory();
    std::string path(inf);
    if (path.find_first_of("\\/") == std::string::npos) path = root + "\\INF\\" + path;
    auto m = host_.Map(path);
    if (!m || !m->exists) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    std::string store = root + "\\System32\\DriverStore\\FileRepository";
    auto full = host_.FullPath(path);
    if (full && base::ToLowerASCII(*full).starts_with(base::ToLowerASCII(store) + "\\")) return *full;
    auto content = ReadLinuxFile(m->real);
    auto sm = host_.Map(store);
    if (!content || !sm || !sm->exists) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    DIR* d = ::opendir(sm->real.c_str());
    if (d == nullptr) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    std::vector<std::string> pkgs;
    while (dirent* de = ::readdir(d)) {
      if (de->d_name[0] != '.') pkgs.emplace_back(de->d_name);
    }
    ::closedir(d);
    std::sort(pkgs.begin(), pkgs.end());
    for (const auto& p : pkgs) {
      DIR* pd = ::opendir((sm->real + "/" + p).c_str());
      if (pd == nullptr) continue;
      std::vector<std::string> names;
      while (dirent* de = ::readdir(pd)) names.emplace_back(de->d_name);
      ::closedir(pd);
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        if (!base::ToLowerASCII(n).ends_with(".inf")) continue;
        if (ReadLinuxFile(sm->real + "/" + p + "/" + n) == content) return store + "\\" + p + "\\" + n;
      }
    }
    return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
  }

 private:
  std::mutex exec_mu_;
  std::map<std::thread::id, uint32_t> exec_;

  void Set(std::string_view k, std::string v) { env_.Set(k, std::move(v)); }

  std::string ActiveNetBIOS() { return ReadName(host_.registry(), kActiveNameKey, "ComputerName").value_or(netbios_name_); }

  // %COMPUTERNAME% is the name in effect when the process started; the registry is read at the
  // first use, not while the host is being built. host.json's "environment" still wins.
  void StartEnvironment() {
    std::call_once(env_once_, [&] {
      if (!host_.description().process.environment.Get("COMPUTERNAME")) Set("COMPUTERNAME", ActiveNetBIOS());
    });
  }
  std::once_flag env_once_;

  Host& host_;
  std::string host_name_;
  std::string netbios_name_;
  Environment env_;
  std::once_flag smbios_once_;
  std::string smbios_;
};

}  // namespace

std::unique_ptr<win::System> NewSystem(Host& host) { return std::make_unique<StandinSystem>(host); }

}  // namespace standin

// The live state of the stand-in PC's drivers, devices and printers, and the INF reader (fleet.h).
#include "platform/standin/fleet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/parts.h"

namespace standin {

namespace {

// Keeps the live drivers, devices and printers in one JSON file of the host folder and reads and
// writes the INFs behind them. SeedFleet, UpdateFleet and ReadFleet each take a StateLock first,
// then load the file through ReadStateFile. Without a usable file, ReadFleet and UpdateFleet start
// from the host description as Seeded completes it. A digest of that description travels with the
// state as "seededFrom", which is how SeedFleet notices a changed description. A host without a
// folder has nothing stored: reads give the seeded description, and updates and seeding do
// nothing.
constexpr std::string_view kStateFile = "drivers-printers.json";

// Results outlive the process, in "seededFrom" and in default store folder names. Changing either
// constant would make existing states count as seeded from another description.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed and flip the
    // upper bits too, giving other hashes there.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string StatePath(Host& host) { return host.folder() + "/" + std::string(kStateFile); }

// An flock on the state's lock file, exclusive or shared, held for its lifetime.
class StateLock {
 public:
  StateLock(Host& host, bool exclusive) {
    if (host.folder().empty()) return;
    // Locking a separate file, created on demand, lets the lock be taken before any state file
    // exists.
    fd_ = ::open((StatePath(host) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // flock blocks until the lock is granted; only a wait broken off by a signal is tried again.
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor, releasing the lock while the other object still counts
  // on it.
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// The identity of the host.json members the state was seeded from.
std::string Digest(const FleetDescription& f) {
  std::string all = base::DumpJSON(FleetJson(f));
  for (const auto& p : f.driverPackages) {
    // The size marks where each text ends. Without it, one file "a" holding "x\nb\ny" would hash
    // like two files, "a" holding "x" and "b" holding "y".
    for (const auto& [path, text] : p.files) all += "\n" + path + "\n" + std::to_string(text.size()) + "\n" + text;
  }
  return fmt::format("{:016x}", Fnv(all));
}

// The state file's members, or nothing when it is missing or unreadable.
std::optional<std::pair<FleetDescription, std::string>> ReadStateFile(Host& host) {
  auto text = ReadHostFile(StatePath(host));
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto f = ReadFleetDescription(*j);
  if (!f) return std::nullopt;
  std::string seeded;
  // A state without this member leaves `seeded` empty, which no 16-digit digest equals, so the
  // next SeedFleet seeds anew.
  if (const base::Json* s = base::Member(*j, "seededFrom"); s && s->is_string()) seeded = s->get<std::string>();
  return std::make_pair(std::move(*f), seeded);
}

// The caller must hold the exclusive lock, from before it read the state until this returns, or
// another process's change could be lost.
void WriteStateFile(Host& host, const FleetDescription& f, const std::string& seeded) {
  base::Json doc = FleetJson(f);
  doc["seededFrom"] = seeded;
  ReplaceHostFile(StatePath(host), base::DumpJSONIndented(doc));
}

// The Linux path of a Windows path of the host, or "" when its drive is missing.
std::string Real(Host& host, const std::string& path) {
  auto m = host.Map(path);
  return m ? m->real : "";
}

void WriteFile(const std::string& real, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(real).parent_path(), ec);
  ReplaceHostFile(real, data);
}

// "<inf>_amd64_<16 hex>", as Windows names the store's folders.
std::string DefaultStoreFolder(const DriverPackageDescription& p) {
  // The published name goes into the hash so that two packages with the same INF file name get
  // different folders.
  return fmt::format("{}_amd64_{:016x}", base::ToLowerASCII(p.inf), Fnv(base::ToLowerASCII(p.publishedName) + "|" + p.inf));
}

std::string DefaultClass(const DriverPackageDescription& p) {
  // The choice matters beyond display: InfInfo::PrinterDrivers returns nothing unless the class is
  // Printer, so a package with printer drivers needs that default.
  if (!p.className.empty()) return p.className;
  return p.printerDrivers.empty() ? "System" : "Printer";
}

// Puts a described package on the C: drive (fleet.h, "Seeding").
void PlantPackage(Host& host, const DriverPackageDescription& p) {
  std::string folder = Real(host, StoreFolderPath(host, p));
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  bool infGiven = false;
  for (const auto& [path, text] : p.files) {
    std::string rel = path;
    // "sub\a.dll" has to become "sub/a.dll" to land in a subfolder on Linux.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    WriteFile(folder + "/" + rel, text);
    // The whole relative path is compared, so a file of the INF's name in a subfolder does not
    // count as the package's INF.
    infGiven = infGiven || base::EqualFoldASCII(rel, p.inf);
  }
  std::string inf = Real(host, StoreInfPath(host, p));
  if (!infGiven && !std::filesystem::exists(inf, ec)) WriteFile(inf, DescribedInf(p));
  // Reading the INF back from the store gives the copy the same text whether it was described,
  // planted earlier or generated just now.
  if (auto text = ReadHostFile(inf)) WriteFile(Real(host, InfFolderPath(host) + "\\" + p.publishedName), *text);
}

// The state a description seeds: defaults filled in, short printer-driver INFs made full paths.
FleetDescription Seeded(Host& host, FleetDescription f) {
  for (auto& p : f.driverPackages) {
    p.className = DefaultClass(p);
    if (p.storeFolder.empty()) p.storeFolder = DefaultStoreFolder(p);
  }
  for (auto& [name, inf] : f.printerDrivers) {
    if (inf.find('\\') != std::string::npos) continue;
    for (const auto& p : f.driverPackages) {
      // A match turns `inf` into a full store path; a name no package publishes stays as it is.
      if (base::EqualFoldASCII(p.publishedName, inf)) inf = StoreInfPath(host, p);
    }
  }
  return f;
}

// The state now; the lock is held by the caller.
FleetDescription Current(Host& host) {
  // A missing state is worked out in memory and not written, since ReadFleet holds only a shared
  // lock here.
  if (auto s = ReadStateFile(host)) return std::move(s->first);
  return Seeded(host, host.description().fleet);
}

std::string Unquote(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The text without a comment (";" outside double quotes).
std::string_view Uncommented(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.substr(0, i);
  }
  return line;
}

// The fields of a value, split at commas outside quotes.
std::vector<std::string> Fields(std::string_view v) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  // The loop runs one step past the end to close the last field. So `Install,"X,Y",` gives
  // "Install", "X,Y" and "", and an empty value gives one empty field.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] == '"') quoted = !quoted;
    if (i == v.size() || (v[i] == ',' && !quoted)) {
      out.push_back(Unquote(v.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool InfInfo::printer() const { return base::EqualFoldASCII(className, "Printer"); }

std::vector<std::string> InfInfo::PrinterDrivers() const {
  std::vector<std::string> out;
  if (!printer()) return out;
  for (const auto& m : models) {
    // The first spelling wins, in file order; a driver listed again for another decoration is not
    // repeated.
    if (std::none_of(out.begin(), out.end(), [&](const std::string& d) { return base::EqualFoldASCII(d, m.description); })) {
      out.push_back(m.description);
    }
  }
  return out;
}

const InfInfo::Model* InfInfo::Matching(std::string_view id) const {
  for (const auto& m : models) {
    for (const auto& i : m.ids) {
      // The first listing model wins. The pointer leads into `models`, so it is good only while
      // this InfInfo lives and its models are unchanged.
      if (base::EqualFoldASCII(i, id)) return &m;
    }
  }
  return nullptr;
}

// Works in two passes: first all lines are gathered by section, then they are interpreted. This
// lets [Strings] and the install sections stand after the lines that refer to them.
base::Result<InfInfo> ParseInf(std::string_view raw) {
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::u16string w;
    // Low byte first, so 41 00 becomes "A"; an odd last byte is dropped.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8));
    }
    text = base::FromUTF16(w);
  } else {
    text = raw.starts_with("\xEF\xBB\xBF") ? std::string(raw.substr(3)) : std::string(raw);
  }
  // Sections by lower-case name, each a list of (key, value) lines; a line without "=" has
  // the whole line as its key.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  std::vector<std::pair<std::string, std::string>>* cur = nullptr;
  size_t at = 0;
  while (at <= text.size()) {
    size_t eol = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    // Moving past text.size() ends the loop after a last line that has no newline.
    at = eol == std::string::npos ? text.size() + 1 : eol + 1;
    line = base::TrimSpace(Uncommented(line));
    if (line.empty()) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // In "[Version]" the bracket closes at 8, so 7 characters are taken from 1. Without a
      // closing bracket the rest of the line is the name.
      std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      // A section that appears twice is merged into one list. std::map never moves its elements,
      // so `cur` stays valid as sections are added.
      cur = &sections[name];
      continue;
    }
    if (cur == nullptr) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      cur->emplace_back(Unquote(line), "");
    } else {
      // The value keeps its quotes because Fields needs them later to tell commas inside a quoted
      // string from separators.
      cur->emplace_back(Unquote(line.substr(0, eq)), std::string(base::TrimSpace(line.substr(eq + 1))));
    }
  }
  if (!sections.contains("version")) return base::Fail("no [Version] section");
  std::map<std::string, std::string> strings;
  for (const auto& [k, v] : sections["strings"]) strings[base::ToLowerASCII(k)] = Unquote(v);
  auto resolve = [&](std::string s) {
    // Only a value that is one %token% as a whole is replaced, and a token missing from [Strings]
    // is returned unchanged.
    if (s.size() > 2 && s.front() == '%' && s.back() == '%') {
      if (auto it = strings.find(base::ToLowerASCII(s.substr(1, s.size() - 2))); it != strings.end()) return it->second;
    }
    return s;
  };
  InfInfo info;
  for (const auto& [k, v] : sections["version"]) {
    if (base::EqualFoldASCII(k, "Class")) info.className = resolve(Unquote(v));
    if (base::EqualFoldASCII(k, "Provider")) info.provider = resolve(Unquote(v));
    if (base::EqualFoldASCII(k, "DriverVer")) {
      auto f = Fields(v);
      // Turns "a,b" into "a b", the reverse of the replacement DescribedInf makes in the version.
      info.driverVer = f.empty() ? "" : f[0] + (f.size() > 1 ? " " + f[1] : "");
    }
  }
  auto reboots = [&](const std::string& install) {
    auto it = sections.find(base::ToLowerASCII(install));
    if (it == sections.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [](const auto& kv) {
      // Only a line with no value counts, so "Reboot=1" does not ask for a restart.
      return kv.second.empty() && (base::EqualFoldASCII(kv.first, "Reboot") || base::EqualFoldASCII(kv.first, "Restart"));
    });
  };
  std::vector<std::string> seen;
  for (const auto& [k, v] : sections["manufacturer"]) {
    // A line without "=" was stored wholly as its key, so the fields are taken from there.
    auto f = Fields(v.empty() ? k : v);
    if (f.empty() || f[0].empty()) continue;
    std::vector<std::string> names{f[0]};
    // "Models,NTamd64" yields the section names "Models" and "Models.NTamd64".
    for (size_t i = 1; i < f.size(); ++i) names.push_back(f[0] + "." + f[i]);
    for (const auto& n : names) {
      std::string l = base::ToLowerASCII(n);
      // A section named by several manufacturer lines is read once, so its models are not listed
      // twice.
      if (std::find(seen.begin(), seen.end(), l) != seen.end()) continue;
      seen.push_back(l);
      auto it = sections.find(l);
      if (it == sections.end()) continue;
      for (const auto& [desc, line] : it->second) {
        auto parts = Fields(line);
        if (parts.empty()) continue;
        // The first field names the install section; the others are IDs, with empty ones skipped.
        InfInfo::Model m{resolve(desc), {}, reboots(parts[0])};
        for (size_t i = 1; i < parts.size(); ++i) {
          if (!parts[i].empty()) m.ids.push_back(parts[i]);
        }
        info.models.push_back(std::move(m));
      }
    }
  }
  return info;
}

// The output must stay readable by ParseInf: the sections, %Provider% and the bare restart line
// are what it looks for.
std::string DescribedInf(const DriverPackageDescription& p) {
  std::string cls = DefaultClass(p);
  std::string ver = p.version;
  if (size_t sp = ver.find(' '); sp != std::string::npos) ver[sp] = ',';
  std::string out = fmt::format(
      "; {}\r\n[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass={}\r\nProvider=%Provider%\r\nDriverVer={}\r\n\r\n"
      "[Manufacturer]\r\n%Provider%=Models,NTamd64\r\n\r\n[Models.NTamd64]\r\n",
      p.inf, cls, ver);
  for (const auto& id : p.hardwareIds) out += fmt::format("\"{} device\" = Install, {}\r\n", p.provider, id);
  for (const auto& d : p.printerDrivers) {
    std::string id;
    for (char c : d) {
      // Letters and digits alone go into the ID: "Office Printer 2" becomes
      // WSDPRINT\OfficePrinter2.
      if (std::isalnum(static_cast<unsigned char>(c))) id += c;
    }
    out += fmt::format("\"{}\" = Install, WSDPRINT\\{}\r\n", d, id);
  }
  out += "\r\n[Install]\r\nCopyFiles=Install.Files\r\n";
  // Has to come before the [Strings] header to fall into [Install], which all model lines above
  // name, so it applies to each of them.
  if (p.needsRestart) out += "Reboot\r\n";
  out += fmt::format("\r\n[Strings]\r\nProvider=\"{}\"\r\n", p.provider);
  return out;
}

std::string InfFolderPath(Host& host) { return host.system().SystemWindowsDirectory().value_or("C:\\Windows") + "\\INF"; }

std::string StoreFolderPath(Host& host, const DriverPackageDescription& p) {
  // Uses the same default as Seeded, so the path is the same before and after the folder name is
  // filled in.
  std::string folder = p.storeFolder.empty() ? DefaultStoreFolder(p) : p.storeFolder;
  return host.system().SystemWindowsDirectory().value_or("C:\\Windows") + "\\System32\\DriverStore\\FileRepository\\" + folder;
}

std::string StoreInfPath(Host& host, const DriverPackageDescription& p) { return StoreFolderPath(host, p) + "\\" + p.inf; }

FleetDescription ReadFleet(Host& host) {
  if (host.folder().empty()) return Seeded(host, host.description().fleet);
  StateLock lock(host, false);
  return Current(host);
}

// `change` runs with the exclusive lock held and must not call ReadFleet, UpdateFleet or SeedFleet
// for this host: each opens the lock file anew and would wait forever for the lock held here.
void UpdateFleet(Host& host, const std::function<bool(FleetDescription&)>& change) {
  if (host.folder().empty()) return;
  StateLock lock(host, true);
  auto file = ReadStateFile(host);
  FleetDescription f = file ? std::move(file->first) : Seeded(host, host.description().fleet);
  if (!change(f)) return;
  // An existing digest is kept, because it identifies the description and not the changed state; a
  // new one here would hide a changed description from SeedFleet.
  WriteStateFile(host, f, file ? file->second : Digest(host.description().fleet));
}

void SeedFleet(Host& host) {
  if (host.folder().empty()) return;
  const FleetDescription& desc = host.description().fleet;
  std::string digest = Digest(desc);
  StateLock lock(host, true);
  auto file = ReadStateFile(host);
  // With a state file, equal digests mean nothing to do; without one, only an empty description is
  // skipped. A description emptied since the last seeding therefore still replaces the old state.
  if (file ? file->second == digest : desc.empty()) return;
  FleetDescription f = Seeded(host, desc);
  // Files go first and the digest last, so a run broken off in between is seeded again next time.
  // Files of packages no longer described are left in place.
  for (const auto& p : f.driverPackages) PlantPackage(host, p);
  WriteStateFile(host, f, digest);
}

}  // namespace standin

// The stand-in's pnputil.exe, answering from and changing the PC's live state (fleet.h), in
// pnputil's own words:
//
//   /add-driver <inf> /install   copies the INF's folder (subfolders included) into the driver
//       store as <inf>_amd64_<16 hex of the INF>, publishes it as the next free oemN.inf of the
//       INF folder (the INF's text, so SetupGetInfDriverStoreLocation finds the store's copy) and
//       installs it on every device with problem 28 whose hardware or compatible IDs its models
//       list (fleet.h's INF convention): the device gets the model's description, the INF's
//       class and the published name, and its problem is cleared. An INF already in the store
//       (the same text) keeps its published name. Exit codes: 0 installed on a device, 259
//       (ERROR_NO_MORE_ITEMS) in the store but no device uses it, 3010
//       (ERROR_SUCCESS_REBOOT_REQUIRED) installed and a model's install section says Reboot;
//       2 (ERROR_FILE_NOT_FOUND) no such INF, 0xE0000100 (ERROR_WRONG_INF_STYLE) no [Version]
//       section, 5 (ERROR_ACCESS_DENIED) not elevated, 87 (ERROR_INVALID_PARAMETER) other
//       arguments.
//   /enum-drivers                    the published packages, in the order of their numbers
//   /enum-devices /drivers [/problem]  the devices (only those with a problem) with the driver
//       each uses
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/fleet.h"
#include "platform/standin/parts.h"
#include "platform/standin/tools.h"

namespace standin {

namespace {

constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kRebootRequired = 3010;
constexpr uint32_t kWrongInfStyle = 0xE0000100;
constexpr std::string_view kHeader = "Microsoft PnP Utility\r\n\r\n";

// name is the key FindClass looks up, description is what driver blocks print as the class name,
// and guid is printed by both listings.
struct SetupClass {
  const char* name;
  const char* description;
  const char* guid;
};
// A class missing from this table still lists: DriverBlock prints its raw name, and both listings
// leave out the GUID line.
constexpr SetupClass kClasses[] = {
    {"Net", "Network adapters", "{4d36e972-e325-11ce-bfc1-08002be10318}"},
    {"Printer", "Printers", "{4d36e979-e325-11ce-bfc1-08002be10318}"},
    {"Display", "Display adapters", "{4d36e968-e325-11ce-bfc1-08002be10318}"},
    {"MEDIA", "Sound, video and game controllers", "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
    {"System", "System devices", "{4d36e97d-e325-11ce-bfc1-08002be10318}"},
    {"USB", "Universal Serial Bus controllers", "{36fc9e60-c465-11cf-8056-444553540000}"},
    {"HIDClass", "Human Interface Devices", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}"},
    {"Bluetooth", "Bluetooth", "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}"},
    {"Image", "Imaging devices", "{6bdd1fc6-810f-11d0-bec7-08002be2092f}"},
    {"Camera", "Cameras", "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}"},
    {"Monitor", "Monitors", "{4d36e96e-e325-11ce-bfc1-08002be10318}"},
    {"Ports", "Ports (COM & LPT)", "{4d36e978-e325-11ce-bfc1-08002be10318}"},
    {"SCSIAdapter", "Storage controllers", "{4d36e97b-e325-11ce-bfc1-08002be10318}"},
    {"HDC", "IDE ATA/ATAPI controllers", "{4d36e96a-e325-11ce-bfc1-08002be10318}"},
    {"Keyboard", "Keyboards", "{4d36e96b-e325-11ce-bfc1-08002be10318}"},
    {"Mouse", "Mice and other pointing devices", "{4d36e96f-e325-11ce-bfc1-08002be10318}"},
};

// The match ignores ASCII case, so an INF that says "media" finds "MEDIA". Returns null for an
// unknown or empty class, which callers must check; a found pointer refers to the static table and
// stays valid.
const SetupClass* FindClass(std::string_view name) {
  for (const auto& c : kClasses) {
    if (base::EqualFoldASCII(c.name, name)) return &c;
  }
  return nullptr;
}

// A 64-bit hash that XORs each byte in before multiplying, with the product wrapping modulo 2^64.
// AddDriver builds the store folder's name from it, so changing either constant gives the same INF
// text a different folder.
uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    // The cast keeps bytes of 0x80 and above from being sign-extended into the high bits where
    // char is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The N of "oemN.inf" (a large number for anything else, so those sort last).
uint64_t PublishedNumber(std::string_view name) {
  std::string l = base::ToLowerASCII(name);
  // "oem.inf" is 7 characters and has no digits, hence the lower bound. The upper bound of 16
  // leaves at most 9 digits, so stoull below cannot overflow.
  if (!l.starts_with("oem") || !l.ends_with(".inf") || l.size() <= 7 || l.size() > 16) return UINT64_MAX;
  // Drops the 3 characters of "oem" and the 4 of ".inf": "oem12.inf" has 9 characters, so 2 are
  // taken from position 3, giving "12".
  std::string digits = l.substr(3, l.size() - 7);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return UINT64_MAX;
  return std::stoull(digits);
}

// Pads the label to width so that values line up: "Published Name:" is 15 characters, so width 24
// adds 9 spaces. A label longer than width is not cut; its value then follows without a gap.
std::string Line(std::string_view label, std::string_view value, size_t width) {
  return fmt::format("{:<{}}{}\r\n", label, width, value);
}

// Accepts both separators. A path without one is returned whole, and one that ends in a separator
// gives an empty name.
std::string FileName(std::string_view path) {
  size_t s = path.find_last_of("\\/");
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

// Each command path ends here exactly once, since this overwrites the output instead of appending
// to it.
void Finish(win::ProcessOutput& out, uint32_t code, std::string text) {
  out.exit_code = code;
  out.out = std::string(kHeader) + std::move(text);
}

// The total is fixed at 1 because the command line takes a single INF path; added is 0 or 1.
std::string Totals(int added) { return fmt::format("\r\nTotal driver packages:  1\r\nAdded driver packages:  {}\r\n", added); }

// Copies the INF's folder into the store: everything below it, links left out; only its own
// files when the store lies inside it (an INF at a drive's root).
bool CopyPackage(const std::filesystem::path& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return false;
  std::string src = from.string();
  // The trailing slash makes this a test on whole path components: "/a/b" must not count as the
  // parent of "/a/bc". A source that already ends in a slash does not get a second one.
  bool storeInside = to.starts_with(src.ends_with("/") ? src : src + "/");
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path target = fs::path(to) / it->path().filename();
    // Must come before the is_regular_file and is_directory tests, which follow links and would
    // take a link for its target.
    if (it->is_symlink(ec)) continue;
    if (it->is_regular_file(ec)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    } else if (it->is_directory(ec) && !storeInside) {
      // Skipped when the store lies inside the source, as the recursion would otherwise reach the
      // folder being written. skip_symlinks applies the rule on links to the deeper levels too.
      fs::copy(it->path(), target,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks, ec);
    }
    // Checked inside the loop because the increment reuses ec and would clear a copy error. An
    // error from the increment itself ends the loop and is reported by the last return.
    if (ec) return false;
  }
  return !ec;
}

// text grows step by step and code holds the exit code; both are captured by reference in the
// UpdateFleet callback, so its failures and successes leave through the same Finish at the end.
void AddDriver(Host& host, const std::string& path, win::ProcessOutput& out) {
  std::string text = "Adding driver package:  " + FileName(path) + "\r\n";
  auto fail = [&](uint32_t code, std::string_view why) {
    Finish(out, code, text + "Failed to add driver package: " + std::string(why) + "\r\n" + Totals(0));
  };
  // Elevation is tested before the path, so a caller who isn't elevated gets 5 even for an INF
  // that doesn't exist.
  if (!host.elevated()) return fail(win::ERROR_ACCESS_DENIED, "Access is denied.");
  auto m = host.Map(path);
  std::error_code ec;
  std::optional<std::string> content;
  // The regular-file test makes a directory's path end as "file not found" too.
  if (m && m->exists && std::filesystem::is_regular_file(m->real, ec)) content = ReadHostFile(m->real);
  if (!content) return fail(win::ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.");
  auto inf = ParseInf(*content);
  if (!inf) return fail(kWrongInfStyle, "The style of the INF is different than what was requested.");

  uint32_t code = 0;
  UpdateFleet(host, [&](FleetDescription& f) {
    // The same INF already in the store keeps its published name.
    const DriverPackageDescription* pkg = nullptr;
    for (const auto& p : f.driverPackages) {
      auto sm = host.Map(StoreInfPath(host, p));
      // Compares the whole text, not the file name or the hash, so a renamed copy of a stored INF
      // counts as the same package. If several match, the last one is used.
      if (sm && ReadHostFile(sm->real) == content) pkg = &p;
    }
    if (pkg) {
      text += "Driver package added successfully. (Already exists in the system)\r\n";
    } else {
      DriverPackageDescription p;
      p.inf = FileName(path);
      // The hash is zero-padded to 16 hex digits. "Foo.inf" gives "foo.inf_amd64_" and the hash,
      // so two INFs of the same name but different text normally get separate folders.
      p.storeFolder = fmt::format("{}_amd64_{:016x}", base::ToLowerASCII(p.inf), Fnv(*content));
      p.provider = inf->provider;
      p.className = inf->className;
      p.version = inf->driverVer;
      for (const auto& model : inf->models) {
        for (const auto& id : model.ids) p.hardwareIds.push_back(id);
        // Set if any model asks for a reboot, unlike the exit code below, which counts only models
        // that were bound to a device.
        p.needsRestart = p.needsRestart || model.reboot;
      }
      p.printerDrivers = inf->PrinterDrivers();
      std::string infFolder = InfFolderPath(host);
      for (uint64_t n = 0;; ++n) {
        std::string name = fmt::format("oem{}.inf", n);
        // A name must be free both in the fleet's list and as a file in the INF folder. With
        // oem0.inf listed and oem1.inf only on disk, the result is oem2.inf.
        bool taken = std::any_of(f.driverPackages.begin(), f.driverPackages.end(),
                                 [&](const auto& q) { return base::EqualFoldASCII(q.publishedName, name); });
        auto im = host.Map(infFolder + "\\" + name);
        if (!taken && im && !im->exists) {
          p.publishedName = name;
          break;
        }
      }
      // Both targets are resolved before anything is written, so a path that can't be mapped fails
      // without copying files.
      auto store = host.Map(StoreFolderPath(host, p));
      auto published = host.Map(infFolder + "\\" + p.publishedName);
      if (!store || !published) {
        code = win::ERROR_PATH_NOT_FOUND;
        text += "Failed to add driver package: The system cannot find the path specified.\r\n" + Totals(0);
        return false;
      }
      bool copied = CopyPackage(std::filesystem::path(m->real).parent_path(), store->real);
      std::filesystem::create_directories(std::filesystem::path(published->real).parent_path(), ec);
      if (!copied || !ReplaceHostFile(published->real, *content)) {
        code = win::ERROR_ACCESS_DENIED;
        text += "Failed to add driver package: Access is denied.\r\n" + Totals(0);
        return false;
      }
      // The package is listed only after its files are in place; the failure returns above leave f
      // unchanged.
      f.driverPackages.push_back(std::move(p));
      // Taken after push_back, which may move the elements. The vector must not grow again while
      // pkg is in use.
      pkg = &f.driverPackages.back();
      text += "Driver package added successfully.\r\n";
    }
    text += Line("Published Name:", pkg->publishedName, 24);
    // Installed on every device without a driver that one of its models lists.
    int bound = 0;
    bool reboot = false;
    for (auto& d : f.devices) {
      // Devices that already work, or have another problem, keep their driver even if the INF
      // lists them.
      if (d.problem != 28) continue;
      const InfInfo::Model* model = nullptr;
      // Hardware IDs are tried before compatible IDs, each in list order, and the first match wins
      // because later IDs are skipped once model is set.
      for (const auto* ids : {&d.hardwareIds, &d.compatibleIds}) {
        for (const auto& id : *ids) {
          if (!model) model = inf->Matching(id);
        }
      }
      if (!model) continue;
      d.problem = 0;
      d.inf = pkg->publishedName;
      d.name = model->description;
      // An INF without a class leaves the device's class alone, and the INF's provider only fills
      // in a missing manufacturer.
      if (!inf->className.empty()) d.className = inf->className;
      if (d.manufacturer.empty()) d.manufacturer = inf->provider;
      reboot = reboot || model->reboot;
      ++bound;
    }
    if (bound > 0) {
      text += "Driver package installed on matching devices.\r\n";
      if (reboot) text += "System reboot is needed to complete install operations!\r\n";
    }
    // A package that was already in the store is counted as added too.
    text += Totals(1);
    // Adding a stored INF again once its devices work binds nothing, so it gives 259 although the
    // text reports success.
    code = bound == 0 ? kNoMoreItems : reboot ? kRebootRequired : 0;
    return true;
  });
  Finish(out, code, std::move(text));
}

// The indent counts towards width: "    Driver Name:" is 16 characters, so width 28 adds 12 spaces
// and the values line up with the device's own unindented lines.
std::string DriverBlock(const DriverPackageDescription& p, const std::string& indent, size_t width, bool device) {
  std::string s;
  s += Line(indent + (device ? "Driver Name:" : "Published Name:"), p.publishedName, width);
  s += Line(indent + "Original Name:", p.inf, width);
  s += Line(indent + "Provider Name:", p.provider, width);
  const SetupClass* c = FindClass(p.className);
  s += Line(indent + "Class Name:", c ? c->description : p.className, width);
  if (c) s += Line(indent + "Class GUID:", c->guid, width);
  s += Line(indent + "Driver Version:", p.version, width);
  s += Line(indent + "Signer Name:", p.signer, width);
  return s;
}

void EnumDrivers(Host& host, win::ProcessOutput& out) {
  FleetDescription f = ReadFleet(host);
  std::vector<const DriverPackageDescription*> list;
  for (const auto& p : f.driverPackages) list.push_back(&p);
  // Sorting by number puts oem2.inf before oem10.inf, which sorting by text would not. Names
  // without a number tie, and the stable sort keeps them in list order.
  std::stable_sort(list.begin(), list.end(),
                   [](auto* a, auto* b) { return PublishedNumber(a->publishedName) < PublishedNumber(b->publishedName); });
  std::string text;
  for (const auto* p : list) text += DriverBlock(*p, "", 20, false) + "\r\n";
  Finish(out, 0, std::move(text));
}

void EnumDevices(Host& host, bool problemOnly, win::ProcessOutput& out) {
  FleetDescription f = ReadFleet(host);
  std::string text;
  for (const auto& d : f.devices) {
    if (problemOnly && d.problem == 0) continue;
    text += Line("Instance ID:", d.instanceId, 28);
    text += Line("Device Description:", d.name, 28);
    if (!d.className.empty()) text += Line("Class Name:", d.className, 28);
    if (const SetupClass* c = FindClass(d.className)) text += Line("Class GUID:", c->guid, 28);
    text += Line("Manufacturer Name:", d.manufacturer, 28);
    if (d.problem != 0) {
      text += Line("Status:", "Problem", 28);
      // Problem 28 prints as "28 (0x1C) [CM_PROB_FAILED_INSTALL]"; other codes get only the
      // decimal and hex forms.
      text += Line("Problem Code:", fmt::format("{} (0x{:X}){}", d.problem, d.problem, d.problem == 28 ? " [CM_PROB_FAILED_INSTALL]" : ""), 28);
    } else {
      text += Line("Status:", "Started", 28);
    }
    if (!d.inf.empty()) {
      text += Line("Driver Name:", d.inf, 28);
      text += "Matching Drivers:\r\n";
      DriverPackageDescription inbox;
      // p points at inbox until a published package matches. An INF name that no package carries
      // is then shown as a Microsoft driver, with the device's own class.
      const DriverPackageDescription* p = &inbox;
      for (const auto& q : f.driverPackages) {
        if (base::EqualFoldASCII(q.publishedName, d.inf)) p = &q;
      }
      if (p == &inbox) {
        inbox.publishedName = inbox.inf = d.inf;
        inbox.provider = "Microsoft";
        inbox.className = d.className;
        inbox.signer = "Microsoft Windows";
        inbox.version = "06/21/2006 10.0.22621.1";
      }
      text += DriverBlock(*p, "    ", 28, true);
      text += Line("    Driver Rank:", "00FF0000", 28);
      text += Line("    Driver Status:", "Best Ranked / Installed", 28);
    }
    text += "\r\n";
  }
  // Covers both a fleet without devices and a /problem listing in which no device has one; the
  // exit code is 0 either way.
  if (text.empty()) text = "No devices were found on the system.\r\n";
  Finish(out, 0, std::move(text));
}

// Lets a dash stand for the slash, so "-Enum-Drivers" matches "/enum-drivers", while a lone "-"
// does not. b must not be empty, as its first character is cut off.
bool Is(const std::string& a, std::string_view b) {
  return base::EqualFoldASCII(a, b) || (a.size() > 1 && a[0] == '-' && base::EqualFoldASCII(a.substr(1), b.substr(1)));
}

// Argument counts are matched exactly, so a surplus argument ends in the syntax error. The tool's
// own failures are reported through out.exit_code, while the returned Status is the default one in
// each case.
base::Status Pnputil(Host& host, const base::Context&, const win::ProcessSpec& spec, win::ProcessOutput& out) {
  auto a = ToolArgs(spec);
  if (a.size() == 3 && Is(a[0], "/add-driver") && Is(a[2], "/install")) {
    AddDriver(host, a[1], out);
  } else if (a.size() == 1 && Is(a[0], "/enum-drivers")) {
    EnumDrivers(host, out);
  } else if ((a.size() == 2 || a.size() == 3) && Is(a[0], "/enum-devices") && Is(a[1], "/drivers") &&
             (a.size() == 2 || Is(a[2], "/problem"))) {
    // Three arguments can only mean that the last was /problem, as the condition above has checked
    // it.
    EnumDevices(host, a.size() == 3, out);
  } else {
    Finish(out, win::ERROR_INVALID_PARAMETER, "Invalid command line syntax. Run 'pnputil /?' for the commands it knows.\r\n");
  }
  return {};
}

}  // namespace

void AddPnputil(std::vector<std::pair<std::string, ToolHandler>>& table) { table.emplace_back("pnputil.exe", Pnputil); }

}  // namespace standin

/*
 * Builds a throwaway folder that describes a PC and loads a host object from it. The description
 * lives in host.json, and the methods that add drivers, devices and printers all edit it through
 * Describe, which reads the file, changes the parsed document, writes it back and loads the host
 * again. Each load replaces the host object, so a reference taken from host() earlier must not be
 * used after such a call.
 */
#include "testing/testhost/testhost.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testhost {

// mkdtemp overwrites the six X characters in place, so it needs the string's own writable buffer,
// and the returned string then holds the real name.
std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The error_code overload reports failures through `ec` instead of throwing, and the result is
// dropped; the destructor of TempHost relies on this.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

TempHost::TempHost(const base::Json& extra) : folder_(MakeTempDir("qm-host-")) {
  base::Json desc = {{"computerName", "TESTPC"}, {"elevated", true}};
  // Members replace defaults by top-level key: {"elevated": false} overrides the default, and a
  // nested object is replaced whole, not merged.
  for (auto it = extra.begin(); it != extra.end(); ++it) desc[it.key()] = it.value();
  for (const char* d : {"drives/c/Windows/System32", "drives/c/ProgramData", "drives/c/Program Files",
                        "drives/c/Users/User", "drives/c/Windows/Temp", "drives/d"}) {
    std::filesystem::create_directories(folder_ + "/" + d);
  }
  Write("host.json", desc.dump(2));
  Reload();
}

TempHost::~TempHost() {
  // The host goes first, while its folder still exists. Setting QM_KEEP_TEST_HOSTS to any value,
  // even an empty one, keeps the folder for inspection.
  host_.reset();
  if (std::getenv("QM_KEEP_TEST_HOSTS") == nullptr) RemoveAll(folder_);
}

void TempHost::Reload() {
  auto h = standin::Host::Load(folder_);
  if (!h) throw std::runtime_error(h.error().Text());
  // Reached only after a successful load, so a description that is refused throws and leaves the
  // previous host in place.
  host_ = std::move(*h);
}

void TempHost::Write(const std::string& rel, const std::string& data) const {
  std::filesystem::path p = folder_ + "/" + rel;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // a following Reload reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string TempHost::Read(const std::string& rel) const {
  std::ifstream in(folder_ + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TempHost::Describe(const std::function<void(base::Json&)>& edit) {
  auto doc = base::ParseJSON(Read("host.json"));
  if (!doc) throw std::runtime_error(doc.error().Text());
  edit(*doc);
  Write("host.json", doc->dump(2));
  Reload();
}

namespace {

// Returns the array inside `doc` itself, so pushing to it changes the document. A missing member,
// or one that is not an array, is first replaced by an empty array.
base::Json& ListMember(base::Json& doc, const char* name) {
  if (!doc.contains(name) || !doc[name].is_array()) doc[name] = base::Json::array();
  return doc[name];
}

}  // namespace

void TempHost::AddDriverPackage(const std::string& published, const std::string& inf,
                                const std::map<std::string, std::string>& files, const std::vector<std::string>& hardwareIds,
                                const std::vector<std::string>& printerDrivers) {
  Describe([&](base::Json& doc) {
    base::Json f = base::Json::object();
    for (const auto& [path, text] : files) f[path] = text;
    ListMember(doc, "driverPackages")
        .push_back({{"publishedName", published}, {"inf", inf}, {"files", f}, {"hardwareIds", hardwareIds},
                    {"printerDrivers", printerDrivers}});
  });
}

void TempHost::AddDevice(const std::string& instanceId, const std::string& name, const std::string& cls,
                         const std::vector<std::string>& hardwareIds, const std::vector<std::string>& compatibleIds,
                         const std::string& driver) {
  Describe([&](base::Json& doc) {
    ListMember(doc, "devices")
        .push_back({{"instanceId", instanceId}, {"name", name}, {"class", cls}, {"hardwareIds", hardwareIds},
                    {"compatibleIds", compatibleIds}, {"problem", driver.empty() ? 28 : 0}, {"inf", driver}});
  });
}

void TempHost::AddPrinter(const std::string& name, const std::string& driver, const base::Json& port, const base::Json& extra,
                          const std::string& driverInf) {
  Describe([&](base::Json& doc) {
    std::string portName = port.value("name", "");
    base::Json& ports = ListMember(doc, "printerPorts");
    bool known = false;
    for (const auto& p : ports) known = known || p.value("name", "") == portName;
    // Ports are matched by name alone: if the name is already described, the earlier entry stays
    // and the other members of `port` are ignored.
    if (!known) ports.push_back(port);
    base::Json p = {{"name", name}, {"driver", driver}, {"port", portName}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    ListMember(doc, "printers").push_back(p);
    if (!doc.contains("printerDrivers") || !doc["printerDrivers"].is_object()) doc["printerDrivers"] = base::Json::object();
    // A given INF always replaces the recorded one; without one, the default is filled in only for
    // a driver not yet listed, so a second printer on the same driver keeps its INF.
    if (!driverInf.empty() || !doc["printerDrivers"].contains(driver)) {
      doc["printerDrivers"][driver] = driverInf.empty() ? "C:\\Windows\\INF\\ntprint.inf" : driverInf;
    }
  });
}

void TempHost::AddPrinterDriver(const std::string& name, const std::string& inf) {
  Describe([&](base::Json& doc) {
    if (!doc.contains("printerDrivers") || !doc["printerDrivers"].is_object()) doc["printerDrivers"] = base::Json::object();
    // Unlike AddPrinter, this overwrites an existing entry unconditionally.
    doc["printerDrivers"][name] = inf;
  });
}

bool TempHost::Exists(const std::string& rel) const { return std::filesystem::exists(folder_ + "/" + rel); }

}  // namespace testhost

#include "platform/standin/hostdesc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace standin {

const char* const kBusNames[kMaxBusType + 1] = {
    "",     "SCSI",    "ATAPI",          "ATA",  "IEEE 1394", "SSA",     "Fibre",
    "USB",  "RAID",    "iSCSI",          "SAS",  "SATA",      "SD",      "MMC",
    "Virtual", "File-backed virtual", "Storage Spaces", "NVMe", "SCM", "UFS"};

void Environment::Set(std::string_view name, std::string value) {
  auto [it, added] = index_.try_emplace(base::ToLowerASCII(name), entries_.size());
  if (added) {
    entries_.emplace_back(std::string(name), std::move(value));
  } else {
    entries_[it->second].second = std::move(value);
  }
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  auto it = index_.find(base::ToLowerASCII(name));
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

namespace {

// What a wrong value was, for "must be …, not …": scalars as written, containers by kind.
std::string Shown(const base::Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "a list";
  std::string s = base::DumpJSON(v);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// Reads the members of one object; `path` is the object's own ("disks[0]"; "" for the document).
#define QM_TRY(expr)                                   \
  do {                                                 \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

class Reader {
 public:
  Reader(const base::Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  std::string Path(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }
  base::Error Bad(std::string_view key, std::string_view what) const { return base::Error(fmt::format("{}: {}", Path(key), what)); }
  base::Error Wrong(std::string_view key, std::string_view want, const base::Json& v) const {
    return Bad(key, fmt::format("must be {}, not {}", want, Shown(v)));
  }

  // The member, or nullptr when it is absent or null.
  const base::Json* Get(std::string_view key) const {
    const base::Json* v = base::Member(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }

  base::Status Text(std::string_view key, std::string& out) const {
    if (const auto* v = Get(key)) {
      if (!v->is_string()) return base::Fail(Wrong(key, "a text", *v));
      out = v->get<std::string>();
    }
    return {};
  }
  base::Status Text(std::string_view key, std::optional<std::string>& out) const {
    if (const auto* v = Get(key)) {
      if (!v->is_string()) return base::Fail(Wrong(key, "a text", *v));
      out = v->get<std::string>();
    }
    return {};
  }
  base::Status Bool(std::string_view key, bool& out) const {
    if (const auto* v = Get(key)) {
      if (!v->is_boolean()) return base::Fail(Wrong(key, "true or false", *v));
      out = v->get<bool>();
    }
    return {};
  }
  // A whole number from `lo` to `hi`, written as such (4096.0 is not one).
  base::Status Number(std::string_view key, uint32_t& out, uint64_t lo = 0, uint64_t hi = UINT32_MAX) const {
    if (const auto* v = Get(key)) {
      if (!v->is_number_unsigned() || v->get<uint64_t>() < lo || v->get<uint64_t>() > hi) {
        return base::Fail(Wrong(key, fmt::format("a whole number from {} to {}", lo, hi), *v));
      }
      out = static_cast<uint32_t>(v->get<uint64_t>());
    }
    return {};
  }
  base::Status Number(std::string_view key, std::optional<uint32_t>& out, uint64_t lo = 0,
                      uint64_t hi = UINT32_MAX) const {
    uint32_t n = 0;
    if (!Get(key)) return {};
    QM_TRY(Number(key, n, lo, hi));
    out = n;
    return {};
  }
  // A byte count or offset: a whole number from 0 to 2^62.
  base::Status Bytes(std::string_view key, int64_t& out) const {
    if (const auto* v = Get(key)) {
      if (!v->is_number_unsigned() || v->get<uint64_t>() > (uint64_t{1} << 62)) {
        return base::Fail(Wrong(key, "a whole number of bytes", *v));
      }
      out = static_cast<int64_t>(v->get<uint64_t>());
    }
    return {};
  }
  // The member as an object (nullptr when absent).
  base::Result<const base::Json*> Object(std::string_view key) const {
    const auto* v = Get(key);
    if (v && !v->is_object()) return base::Fail(Wrong(key, "an object", *v));
    return v;
  }
  base::Result<const base::Json*> List(std::string_view key) const {
    const auto* v = Get(key);
    if (v && !v->is_array()) return base::Fail(Wrong(key, "a list", *v));
    return v;
  }

 private:
  const base::Json& obj_;
  std::string path_;
};

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<DiskDescription> ReadDisk(const base::Json& j, const std::string& path) {
  if (!j.is_object()) return base::Fail("{}: must be an object, not {}", path, Shown(j));
  Reader r(j, path);
  DiskDescription d;
  QM_TRY(r.Text("image", d.image));
  if (d.image.empty()) return base::Fail(r.Bad("image", "must name the disk's image file"));
  QM_TRY(r.Text("vendor", d.vendor));
  QM_TRY(r.Text("model", d.model));
  QM_TRY(r.Text("serial", d.serial));
  QM_TRY(r.Text("revision", d.revision));
  if (const auto* b = r.Get("bus")) {
    if (b->is_string()) {
      const std::string& name = b->get_ref<const std::string&>();
      auto it = std::find_if(std::begin(kBusNames) + 1, std::end(kBusNames),
                             [&](const char* x) { return base::EqualFoldASCII(x, name); });
      if (it == std::end(kBusNames)) return base::Fail(r.Bad("bus", fmt::format("unknown bus {}", base::Quote(name))));
      d.bus = static_cast<uint32_t>(it - std::begin(kBusNames));
    } else if (b->is_number_unsigned() && b->get<uint64_t>() <= kMaxBusType) {
      d.bus = static_cast<uint32_t>(b->get<uint64_t>());
    } else {
      return base::Fail(r.Wrong("bus", fmt::format("a bus name or a number from 0 to {}", kMaxBusType), *b));
    }
  }
  QM_TRY(r.Bool("removable", d.removable));
  if (const auto* s = r.Get("sectorSize")) {
    if (!s->is_number_unsigned() || (s->get<uint64_t>() != 512 && s->get<uint64_t>() != 4096)) {
      return base::Fail(r.Wrong("sectorSize", "512 or 4096", *s));
    }
    d.sectorSize = static_cast<uint32_t>(s->get<uint64_t>());
  }
  d.physicalSectorSize = d.sectorSize;
  if (const auto* s = r.Get("physicalSectorSize")) {
    uint64_t n = s->is_number_unsigned() ? s->get<uint64_t>() : 0;
    if (n < d.sectorSize || n > UINT32_MAX || (n & (n - 1)) != 0) {
      return base::Fail(
          r.Wrong("physicalSectorSize", fmt::format("a power of two no smaller than the sector size {}", d.sectorSize), *s));
    }
    d.physicalSectorSize = static_cast<uint32_t>(n);
  }
  auto m = r.Object("mounts");
  if (!m) return base::Fail(m.error());
  if (*m) {
    for (auto it = (*m)->begin(); it != (*m)->end(); ++it) {
      std::string key = r.Path("mounts") + "." + it.key();
      if (!IsDecimal(it.key()) || std::stoul(it.key()) == 0) {
        return base::Fail("{}: {} is not a partition number", r.Path("mounts"), base::Quote(it.key()));
      }
      if (!it->is_array()) return base::Fail("{}: must be a list of mount paths, not {}", key, Shown(*it));
      auto& paths = d.mounts[static_cast<uint32_t>(std::stoul(it.key()))];
      for (size_t i = 0; i < it->size(); ++i) {
        const base::Json& p = (*it)[i];
        if (!p.is_string()) return base::Fail("{}[{}]: must be a text, not {}", key, i, Shown(p));
        paths.push_back(p.get<std::string>());
      }
    }
  }
  QM_TRY(r.Number("number", d.number, 0, 1000));
  QM_TRY(r.Text("plugFile", d.plugFile));
  auto spans = r.Object("spans");
  if (!spans) return base::Fail(spans.error());
  if (*spans) {
    for (auto it = (*spans)->begin(); it != (*spans)->end(); ++it) {
      if (!IsDecimal(it.key()) || std::stoul(it.key()) == 0) {
        return base::Fail("{}: {} is not a partition number", r.Path("spans"), base::Quote(it.key()));
      }
      if (!it->is_object()) return base::Fail("{}.{}: must be an object, not {}", r.Path("spans"), it.key(), Shown(*it));
      Reader sr(*it, r.Path("spans") + "." + it.key());
      DiskDescription::Span sp;
      QM_TRY(sr.Number("disk", sp.disk, 0, 1000));
      QM_TRY(sr.Bytes("offset", sp.offset));
      QM_TRY(sr.Bytes("length", sp.length));
      d.spans[static_cast<uint32_t>(std::stoul(it.key()))] = sp;
    }
  }
  auto faults = r.Object("faults");
  if (!faults) return base::Fail(faults.error());
  if (*faults) {
    Reader fr(**faults, r.Path("faults"));
    auto& f = d.faults;
    if (fr.Get("staleBlock")) {
      int64_t off = 0;
      QM_TRY(fr.Bytes("staleBlock", off));
      f.staleBlock = off;
    }
    QM_TRY(fr.Number("failWritesAfterMiB", f.failWritesAfterMiB));
    QM_TRY(fr.Number("vanishAfterMiB", f.vanishAfterMiB));
    QM_TRY(fr.Number("zeroWriteAt", f.zeroWriteAt));
    QM_TRY(fr.Number("zeroWriteEvery", f.zeroWriteEvery));
    QM_TRY(fr.Bool("diskpartDenied", f.diskpartDenied));
    QM_TRY(fr.Number("ioDelayMs", f.ioDelayMs));
  }
  return d;
}

base::Status ReadFirmware(const base::Json& j, FirmwareDescription& f) {
  Reader r(j, "firmware");
  QM_TRY(r.Bool("useMachineTable", f.useMachineTable));
  QM_TRY(r.Text("manufacturer", f.manufacturer));
  QM_TRY(r.Text("product", f.product));
  QM_TRY(r.Text("version", f.version));
  QM_TRY(r.Text("serial", f.serial));
  QM_TRY(r.Text("uuid", f.uuid));
  std::string hex;
  for (char c : f.uuid) {
    if (c != '-') hex += c;
  }
  if (auto b = base::ParseHex(hex); !b || b->size() != 16) {
    return base::Fail(r.Bad("uuid", fmt::format("must be a UUID of 32 hexadecimal digits, not {}", base::Quote(f.uuid))));
  }
  QM_TRY(r.Text("sku", f.sku));
  QM_TRY(r.Text("family", f.family));
  return {};
}

base::Status ReadWindows(const Reader& doc, WindowsDescription& w) {
  QM_TRY(doc.Text("systemRoot", w.systemRoot));
  auto obj = doc.Object("windows");
  if (!obj) return base::Fail(obj.error());
  if (!*obj) return {};
  Reader r(**obj, "windows");
  QM_TRY(r.Text("productName", w.productName));
  QM_TRY(r.Text("editionId", w.editionId));
  QM_TRY(r.Text("displayVersion", w.displayVersion));
  QM_TRY(r.Number("major", w.major));
  QM_TRY(r.Number("minor", w.minor));
  QM_TRY(r.Number("build", w.build));
  QM_TRY(r.Number("ubr", w.ubr));
  return {};
}

base::Status ReadIdentity(const Reader& doc, IdentityDescription& id) {
  QM_TRY(doc.Text("computerName", id.computerName));
  QM_TRY(doc.Text("hostName", id.hostName));
  QM_TRY(doc.Bool("domainJoined", id.domainJoined));
  return {};
}

base::Status ReadProcess(const Reader& doc, ProcessDescription& p) {
  QM_TRY(doc.Bool("elevated", p.elevated));
  QM_TRY(doc.Bool("declineElevation", p.declineElevation));
  QM_TRY(doc.Text("currentDirectory", p.currentDirectory));
  QM_TRY(doc.Text("executablePath", p.executablePath));
  auto env = doc.Object("environment");
  if (!env) return base::Fail(env.error());
  if (*env) {
    for (auto it = (*env)->begin(); it != (*env)->end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_string()) return base::Fail("environment.{}: must be a text, not {}", it.key(), Shown(*it));
      p.environment.Set(it.key(), it->get<std::string>());
    }
  }
  return {};
}

base::Status ReadStorage(const Reader& doc, StorageDescription& st) {
  auto drives = doc.Object("drives");
  if (!drives) return base::Fail(drives.error());
  if (*drives) {
    for (auto it = (*drives)->begin(); it != (*drives)->end(); ++it) {
      const std::string& k = it.key();
      if (k.empty() || !std::isalpha(static_cast<unsigned char>(k[0])) || (k.size() > 1 && k != std::string(1, k[0]) + ":")) {
        return base::Fail("drives: {} is not a drive letter", base::Quote(k));
      }
      if (!it->is_string()) return base::Fail("drives.{}: must be a text naming a folder, not {}", k, Shown(*it));
      st.drives[static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])))] = it->get<std::string>();
    }
  }
  auto disks = doc.List("disks");
  if (!disks) return base::Fail(disks.error());
  if (*disks) {
    for (size_t n = 0; n < (*disks)->size(); ++n) {
      auto d = ReadDisk((**disks)[n], fmt::format("disks[{}]", n));
      if (!d) return base::Fail(d.error());
      st.disks.push_back(std::move(*d));
    }
  }
  return {};
}

base::Status ReadShadowCopy(const Reader& doc, ShadowCopyDescription& sc) {
  auto obj = doc.Object("shadowCopy");
  if (!obj) return base::Fail(obj.error());
  if (!*obj) return {};
  Reader s(**obj, "shadowCopy");
  QM_TRY(s.Number("createReturnValue", sc.createReturnValue));
  QM_TRY(s.Bool("createAfterKill", sc.createAfterKill));
  return {};
}

base::Status ReadTools(const Reader& doc, ToolsDescription& t) {
  QM_TRY(doc.Text("windowsRE", t.windowsRE));
  QM_TRY(doc.Number("pingIntervalMs", t.pingIntervalMs, 0, 60000));
  auto boot = doc.List("firmwareBootEntries");
  if (!boot) return base::Fail(boot.error());
  if (*boot) {
    t.firmwareBootEntries.emplace();
    for (size_t n = 0; n < (*boot)->size(); ++n) {
      const base::Json& e = (**boot)[n];
      std::string path = fmt::format("firmwareBootEntries[{}]", n);
      if (!e.is_object()) return base::Fail("{}: must be an object, not {}", path, Shown(e));
      Reader b(e, path);
      BootEntryDescription be;
      QM_TRY(b.Text("identifier", be.identifier));
      if (be.identifier.empty()) return base::Fail(b.Bad("identifier", "must name the entry"));
      QM_TRY(b.Text("description", be.description));
      t.firmwareBootEntries->push_back(std::move(be));
    }
  }
  return {};
}

// A list of texts.
base::Status TextList(const Reader& r, std::string_view key, std::vector<std::string>& out) {
  auto l = r.List(key);
  if (!l) return base::Fail(l.error());
  if (!*l) return {};
  for (size_t i = 0; i < (*l)->size(); ++i) {
    const base::Json& v = (**l)[i];
    if (!v.is_string()) return base::Fail("{}[{}]: must be a text, not {}", r.Path(key), i, Shown(v));
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Reads every object of the list member `key` with `one`.
template <class T, class F>
base::Status Objects(const Reader& doc, std::string_view key, std::vector<T>& out, F one) {
  auto l = doc.List(key);
  if (!l) return base::Fail(l.error());
  if (!*l) return {};
  for (size_t n = 0; n < (*l)->size(); ++n) {
    const base::Json& e = (**l)[n];
    std::string path = fmt::format("{}[{}]", doc.Path(key), n);
    if (!e.is_object()) return base::Fail("{}: must be an object, not {}", path, Shown(e));
    Reader r(e, path);
    T item;
    QM_TRY(one(r, item));
    out.push_back(std::move(item));
  }
  return {};
}

// A published INF name as Windows gives them: "oem" and a number, ".inf".
bool PublishedName(std::string_view n) {
  std::string l = base::ToLowerASCII(n);
  return l.size() > 7 && l.starts_with("oem") && l.ends_with(".inf") && IsDecimal(std::string_view(l).substr(3, l.size() - 7));
}

// A plain file or folder name (no path, nothing Windows forbids in names).
bool PlainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

base::Status ReadPackage(const Reader& r, DriverPackageDescription& p) {
  QM_TRY(r.Text("publishedName", p.publishedName));
  if (!PublishedName(p.publishedName)) {
    return base::Fail(r.Bad("publishedName", fmt::format("must be a published INF name such as \"oem3.inf\", not {}",
                                                          base::Quote(p.publishedName))));
  }
  QM_TRY(r.Text("inf", p.inf));
  if (!PlainName(p.inf) || !base::ToLowerASCII(p.inf).ends_with(".inf")) {
    return base::Fail(r.Bad("inf", fmt::format("must be an INF file name, not {}", base::Quote(p.inf))));
  }
  QM_TRY(r.Text("storeFolder", p.storeFolder));
  if (!p.storeFolder.empty() && !PlainName(p.storeFolder)) {
    return base::Fail(r.Bad("storeFolder", fmt::format("must be a folder name, not {}", base::Quote(p.storeFolder))));
  }
  QM_TRY(r.Text("provider", p.provider));
  QM_TRY(r.Text("className", p.className));
  QM_TRY(r.Text("version", p.version));
  QM_TRY(r.Text("signer", p.signer));
  QM_TRY(TextList(r, "hardwareIds", p.hardwareIds));
  QM_TRY(TextList(r, "printerDrivers", p.printerDrivers));
  QM_TRY(r.Bool("needsRestart", p.needsRestart));
  auto files = r.Object("files");
  if (!files) return base::Fail(files.error());
  if (*files) {
    for (auto it = (*files)->begin(); it != (*files)->end(); ++it) {
      std::string_view k = it.key();
      bool ok = !k.empty() && k.find_first_of(":*?\"<>|") == std::string_view::npos && k[0] != '/' && k[0] != '\\';
      for (size_t a = 0; ok && a <= k.size();) {
        size_t b = k.find_first_of("/\\", a);
        if (b == std::string_view::npos) b = k.size();
        std::string_view part = k.substr(a, b - a);
        ok = !part.empty() && part != "." && part != "..";
        a = b + 1;
      }
      if (!ok) return base::Fail("{}: {} is not a path inside the package", r.Path("files"), base::Quote(k));
      if (!it->is_string()) return base::Fail("{}.{}: must be a text, not {}", r.Path("files"), k, Shown(*it));
      p.files.emplace_back(std::string(k), it->get<std::string>());
    }
  }
  return {};
}

base::Status ReadDevice(const Reader& r, DeviceDescription& d) {
  QM_TRY(r.Text("instanceId", d.instanceId));
  if (d.instanceId.empty()) return base::Fail(r.Bad("instanceId", "must name the device instance"));
  QM_TRY(r.Text("name", d.name));
  QM_TRY(r.Text("class", d.className));
  QM_TRY(r.Text("manufacturer", d.manufacturer));
  QM_TRY(TextList(r, "hardwareIds", d.hardwareIds));
  QM_TRY(TextList(r, "compatibleIds", d.compatibleIds));
  QM_TRY(r.Number("problem", d.problem, 0, 99));
  QM_TRY(r.Text("inf", d.inf));
  if (d.problem == 28 && !d.inf.empty()) return base::Fail(r.Bad("inf", "must be empty for a device without a driver (problem 28)"));
  return {};
}

base::Status ReadPort(const Reader& r, PrinterPortDescription& p) {
  QM_TRY(r.Text("name", p.name));
  if (p.name.empty()) return base::Fail(r.Bad("name", "must name the port"));
  QM_TRY(r.Text("class", p.className));
  if (p.className.empty()) return base::Fail(r.Bad("class", "must be a CIM class name such as \"MSFT_TcpIpPrinterPort\""));
  QM_TRY(r.Text("hostAddress", p.hostAddress));
  QM_TRY(r.Text("hostIp", p.hostIp));
  QM_TRY(r.Number("portNumber", p.portNumber, 0, 65535));
  QM_TRY(r.Text("protocol", p.protocol));
  if (p.protocol != "raw" && p.protocol != "lpr") return base::Fail(r.Wrong("protocol", "\"raw\" or \"lpr\"", base::Json(p.protocol)));
  QM_TRY(r.Text("queue", p.queue));
  QM_TRY(r.Bool("byteCounting", p.byteCounting));
  QM_TRY(r.Bool("snmpEnabled", p.snmpEnabled));
  QM_TRY(r.Text("snmpCommunity", p.snmpCommunity));
  QM_TRY(r.Number("snmpIndex", p.snmpIndex));
  return {};
}

base::Status ReadPrinter(const Reader& r, PrinterDescription& p) {
  QM_TRY(r.Text("name", p.name));
  if (p.name.empty()) return base::Fail(r.Bad("name", "must name the printer"));
  QM_TRY(r.Text("driver", p.driver));
  if (p.driver.empty()) return base::Fail(r.Bad("driver", "must name the printer driver"));
  QM_TRY(r.Text("type", p.type));
  if (p.type != "Local" && p.type != "Connection") return base::Fail(r.Wrong("type", "\"Local\" or \"Connection\"", base::Json(p.type)));
  QM_TRY(r.Text("port", p.port));
  if (p.port.empty()) return base::Fail(r.Bad("port", "must name a port of printerPorts"));
  QM_TRY(r.Text("location", p.location));
  QM_TRY(r.Text("comment", p.comment));
  QM_TRY(r.Text("ticket", p.ticket));
  QM_TRY(r.Bool("refuseTickets", p.refuseTickets));
  return {};
}

}  // namespace

base::Result<FleetDescription> ReadFleetDescription(const base::Json& doc) {
  if (!doc.is_object()) return base::Fail("must be a JSON object, not {}", Shown(doc));
  Reader r(doc, "");
  FleetDescription f;
  QM_TRY(Objects(r, "driverPackages", f.driverPackages, ReadPackage));
  for (size_t i = 0; i < f.driverPackages.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (base::EqualFoldASCII(f.driverPackages[i].publishedName, f.driverPackages[j].publishedName)) {
        return base::Fail("driverPackages[{}].publishedName: {} is published twice", i, base::Quote(f.driverPackages[i].publishedName));
      }
    }
  }
  QM_TRY(Objects(r, "devices", f.devices, ReadDevice));
  QM_TRY(Objects(r, "printerPorts", f.printerPorts, ReadPort));
  QM_TRY(Objects(r, "printers", f.printers, ReadPrinter));
  for (size_t i = 0; i < f.printers.size(); ++i) {
    const auto& p = f.printers[i];
    if (std::none_of(f.printerPorts.begin(), f.printerPorts.end(), [&](const auto& q) { return base::EqualFoldASCII(q.name, p.port); })) {
      return base::Fail("printers[{}].port: {} is not a port of printerPorts", i, base::Quote(p.port));
    }
  }
  auto drivers = r.Object("printerDrivers");
  if (!drivers) return base::Fail(drivers.error());
  if (*drivers) {
    for (auto it = (*drivers)->begin(); it != (*drivers)->end(); ++it) {
      if (!it->is_string()) return base::Fail("printerDrivers.{}: must be a text naming the driver's INF, not {}", it.key(), Shown(*it));
      std::string inf = it->get<std::string>();
      if (inf.find('\\') == std::string::npos &&
          std::none_of(f.driverPackages.begin(), f.driverPackages.end(), [&](const auto& p) { return base::EqualFoldASCII(p.publishedName, inf); })) {
        return base::Fail("printerDrivers.{}: {} is neither an INF's full path nor a package of driverPackages", it.key(), base::Quote(inf));
      }
      f.printerDrivers.emplace_back(it.key(), std::move(inf));
    }
  }
  return f;
}

base::Json FleetJson(const FleetDescription& f) {
  base::Json doc = base::Json::object();
  base::Json pk = base::Json::array(), dv = base::Json::array(), pr = base::Json::array(), po = base::Json::array();
  for (const auto& p : f.driverPackages) {
    pk.push_back({{"publishedName", p.publishedName}, {"inf", p.inf}, {"storeFolder", p.storeFolder}, {"provider", p.provider},
                  {"className", p.className}, {"version", p.version}, {"signer", p.signer}, {"hardwareIds", p.hardwareIds},
                  {"printerDrivers", p.printerDrivers}, {"needsRestart", p.needsRestart}});
  }
  for (const auto& d : f.devices) {
    dv.push_back({{"instanceId", d.instanceId}, {"name", d.name}, {"class", d.className}, {"manufacturer", d.manufacturer},
                  {"hardwareIds", d.hardwareIds}, {"compatibleIds", d.compatibleIds}, {"problem", d.problem}, {"inf", d.inf}});
  }
  for (const auto& p : f.printerPorts) {
    po.push_back({{"name", p.name}, {"class", p.className}, {"hostAddress", p.hostAddress}, {"hostIp", p.hostIp},
                  {"portNumber", p.portNumber}, {"protocol", p.protocol}, {"queue", p.queue}, {"byteCounting", p.byteCounting},
                  {"snmpEnabled", p.snmpEnabled}, {"snmpCommunity", p.snmpCommunity}, {"snmpIndex", p.snmpIndex}});
  }
  for (const auto& p : f.printers) {
    pr.push_back({{"name", p.name}, {"driver", p.driver}, {"type", p.type}, {"port", p.port}, {"location", p.location},
                  {"comment", p.comment}, {"ticket", p.ticket}, {"refuseTickets", p.refuseTickets}});
  }
  base::Json drivers = base::Json::object();
  for (const auto& [n, inf] : f.printerDrivers) drivers[n] = inf;
  doc["driverPackages"] = std::move(pk);
  doc["devices"] = std::move(dv);
  doc["printerPorts"] = std::move(po);
  doc["printers"] = std::move(pr);
  doc["printerDrivers"] = std::move(drivers);
  return doc;
}

base::Result<HostDescription> ReadHostDescription(const base::Json& doc) {
  if (!doc.is_object()) return base::Fail("must be a JSON object, not {}", Shown(doc));
  Reader r(doc, "");
  HostDescription h;
  QM_TRY(ReadIdentity(r, h.identity));
  QM_TRY(ReadProcess(r, h.process));
  QM_TRY(ReadWindows(r, h.windows));
  QM_TRY(ReadStorage(r, h.storage));
  auto fw = r.Object("firmware");
  if (!fw) return base::Fail(fw.error());
  if (*fw) QM_TRY(ReadFirmware(**fw, h.firmware));
  QM_TRY(ReadShadowCopy(r, h.shadowCopy));
  QM_TRY(ReadTools(r, h.tools));
  auto fleet = ReadFleetDescription(doc);
  if (!fleet) return base::Fail(fleet.error());
  h.fleet = std::move(*fleet);
  auto reg = r.Object("registry");
  if (!reg) return base::Fail(reg.error());
  if (*reg) h.registry = **reg;
  return h;
}

base::Result<HostDescription> ReadHostDescriptionFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail("{}: {}", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return base::Fail("{}: is a folder, not a file", path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail("{}: {}", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return base::Fail("{}: {}", path, std::strerror(err));
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail("{}: {}", path, j.error());
  auto desc = ReadHostDescription(*j);
  if (!desc) return base::Fail("{}: {}", path, desc.error());
  return desc;
}

}  // namespace standin

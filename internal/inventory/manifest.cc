#include "internal/inventory/manifest.h"

#include "base/record.h"

namespace inventory {

namespace {

constexpr base::Field<BoundDevice> kBoundDevice[] = {
    base::F<&BoundDevice::Name>("name"),
    base::F<&BoundDevice::HardwareID>("hardwareId", base::kOmitEmpty),
    base::F<&BoundDevice::Class>("class", base::kOmitEmpty)};

constexpr base::Field<Driver> kDriver[] = {
    base::F<&Driver::PublishedName>("publishedName"),
    base::F<&Driver::Dir>("dir"),
    base::F<&Driver::Inf>("inf"),
    base::F<&Driver::Devices>("devices", base::kOmitEmpty)};

constexpr base::Field<Manifest> kManifest[] = {
    base::F<&Manifest::Computer>("computer"),
    base::F<&Manifest::OS>("os"),
    base::F<&Manifest::Arch>("arch"),
    base::F<&Manifest::ClientVersion>("clientVersion"),
    base::F<&Manifest::CollectedAt>("collectedAt"),
    base::F<&Manifest::Drivers>("drivers"),
    base::F<&Manifest::Printers>("printers"),
    base::F<&Manifest::Warnings>("warnings", base::kOmitEmpty)};

}  // namespace

QM_JSON_RECORD(BoundDevice, kBoundDevice)
QM_JSON_RECORD(Driver, kDriver)
QM_JSON_RECORD(Manifest, kManifest)

std::string ManifestText(const Manifest& m) { return base::DumpJSONIndented(ToJson(m)); }

base::Status Validate(const Printer& p) {
  if (p.Name.empty() || p.DriverName.empty() || p.Port.Host.empty()) {
    return base::Fail("printer without a name, driver or address");
  }
  if (p.Port.Protocol != "raw" && p.Port.Protocol != "lpr") {
    return base::Fail("printer {}: unknown port protocol {}", base::Quote(p.Name), base::Quote(p.Port.Protocol));
  }
  if (p.Port.Protocol == "raw" && (p.Port.PortNumber < 1 || p.Port.PortNumber > 65535)) {
    return base::Fail("printer {}: bad port number", base::Quote(p.Name));
  }
  return {};
}

std::string Address(const Port& p) {
  if (p.Protocol == "lpr") return p.Host + " (LPR queue " + p.Queue + ")";
  return p.Host + ":" + std::to_string(p.PortNumber);
}

}  // namespace inventory

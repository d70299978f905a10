#include "internal/inventory/missing.h"

#include "base/record.h"
#include "base/text.h"
#include "internal/app/powershell.h"
#include "internal/winsys/powershell.h"

namespace inventory {

// A device's hardware IDs come before its compatible IDs; either list may be absent.
const std::string_view kMissingDevicesScript = R"ps(# quillmoor: missing-devices

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$devices = @(Get-CimInstance -ClassName Win32_PnPEntity -Filter 'ConfigManagerErrorCode = 28' | ForEach-Object {
  $device = $_
  $ids = @()
  if ($device.HardwareID) { $ids += @($device.HardwareID | ForEach-Object { [string]$_ }) }
  if ($device.CompatibleID) { $ids += @($device.CompatibleID | ForEach-Object { [string]$_ }) }
  [ordered]@{ InstanceID = [string]$device.PNPDeviceID; Name = [string]$device.Name; Class = [string]$device.PNPClass; IDs = $ids }
})
'JSON ' + (ConvertTo-Json -InputObject ([ordered]@{ Devices = $devices }) -Depth 3 -Compress)
)ps";

// The query's reply, matched by field name.
struct psMissing {
  std::string InstanceID;
  std::string Name;
  std::string Class;
  std::vector<std::string> IDs;
};
struct psMissingReply {
  std::vector<psMissing> Devices;
};

namespace {
constexpr base::Field<psMissing> kPsMissing[] = {
    base::F<&psMissing::InstanceID>("InstanceID"), base::F<&psMissing::Name>("Name"),
    base::F<&psMissing::Class>("Class"), base::F<&psMissing::IDs>("IDs")};
constexpr base::Field<psMissingReply> kPsMissingReply[] = {base::F<&psMissingReply::Devices>("Devices")};
}  // namespace

QM_JSON_RECORD(psMissing, kPsMissing)
QM_JSON_RECORD(psMissingReply, kPsMissingReply)

base::Result<std::vector<uploadapi::MissingDevice>> readMissingReply(std::string_view output) {
  std::string line = winsys::ReplyLine(output, {"JSON "});
  if (line.empty()) return base::Fail("no reply from the device query: {}", base::TrimSpace(output));
  auto j = base::ParseJSON(std::string_view(line).substr(5));
  psMissingReply r;
  base::Status st = j ? FromJson(*j, r) : base::Status(base::Fail(j.error()));
  if (st && !j->is_object()) st = base::Fail("json: expected an object");
  if (!st) return base::Fail(base::Errorf("reading the device query's reply: {}", st.error()));
  std::vector<uploadapi::MissingDevice> out;
  for (auto& d : r.Devices) {
    if (d.InstanceID.empty() || d.IDs.empty()) continue;
    out.push_back({.InstanceID = d.InstanceID,
                   .Name = d.Name.empty() ? "Unknown device" : d.Name,
                   .Class = d.Class,
                   .HardwareIDs = std::move(d.IDs)});
  }
  return out;
}

base::Result<std::vector<uploadapi::MissingDevice>> findMissing(const base::Context& ctx, win::Host& host,
                                                                base::Duration limit) {
  auto out = app::runPowerShell(ctx, kMissingDevicesScript, limit, host);
  if (!out) return base::Fail(out.error());
  return readMissingReply(*out);
}

}  // namespace inventory

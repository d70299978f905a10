#include "internal/uploadapi/device.h"

#include <algorithm>

namespace uploadapi {

using jsonio::Put;
using jsonio::Reader;

namespace {
base::Json object() { return base::Json::object(); }

Reader& readDeviceInfo(Reader& r, DeviceInfo& d) {
  return r("computer", d.Computer)("os", d.OS)("disk", d.Disk)("clientVersion", d.ClientVersion)(
      "arch", d.Arch)("pendingName", d.PendingName)("hardware", d.Hardware)("setup", d.Setup)(
      "joined", d.Joined)("machineUuid", d.MachineUUID)("serial", d.Serial);
}

Reader& readManifest(Reader& r, ReleaseManifest& m) {
  return r("version", m.Version)("arch", m.Arch)("sha256", m.SHA256)("size", m.Size)("published", m.Published)(
      "signature", m.Signature);
}
}  // namespace

void AddMembers(base::Json& o, const DeviceInfo& d) {
  Put(o, "computer", d.Computer);
  Put(o, "os", d.OS);
  Put(o, "disk", d.Disk);
  Put(o, "clientVersion", d.ClientVersion);
  Put(o, "arch", d.Arch, Omit::Empty);
  Put(o, "pendingName", d.PendingName, Omit::Empty);
  Put(o, "hardware", d.Hardware, Omit::Empty);
  Put(o, "setup", d.Setup, Omit::Empty);
  Put(o, "joined", d.Joined, Omit::Empty);
  Put(o, "machineUuid", d.MachineUUID, Omit::Empty);
  Put(o, "serial", d.Serial, Omit::Empty);
}

void AddMembers(base::Json& o, const ReleaseManifest& m) {
  Put(o, "version", m.Version);
  Put(o, "arch", m.Arch);
  Put(o, "sha256", m.SHA256);
  Put(o, "size", m.Size);
  Put(o, "published", m.Published);
  Put(o, "signature", m.Signature);
}

base::Json ToJson(const DeviceInfo& r) {
  base::Json o = object();
  AddMembers(o, r);
  return o;
}
base::Status FromJson(const base::Json& j, DeviceInfo& d) {
  Reader r(j);
  return readDeviceInfo(r, d).Status();
}

base::Json ToJson(const RegisterRequest& r) {
  base::Json o = object();
  AddMembers(o, r.Info);
  Put(o, "app", r.App, Omit::Empty);
  Put(o, "enrollToken", r.EnrollToken, Omit::Empty);
  Put(o, "restoredFrom", r.RestoredFrom, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, RegisterRequest& x) {
  Reader r(j);
  return readDeviceInfo(r, x.Info)("app", x.App)("enrollToken", x.EnrollToken)("restoredFrom", x.RestoredFrom).Status();
}

base::Json ToJson(const RegisterResponse& r) {
  base::Json o = object();
  Put(o, "id", r.ID);
  Put(o, "token", r.Token);
  Put(o, "code", r.Code);
  Put(o, "codeDisplay", r.CodeDisplay);
  Put(o, "statusUrl", r.StatusURL);
  Put(o, "owner", r.Owner, Omit::Empty);
  Put(o, "warning", r.Warning, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, RegisterResponse& x) {
  return Reader(j)("id", x.ID)("token", x.Token)("code", x.Code)("codeDisplay", x.CodeDisplay)("statusUrl", x.StatusURL)(
             "owner", x.Owner)("warning", x.Warning)
      .Status();
}

base::Json ToJson(const EnrollRequest& r) {
  base::Json o = object();
  Put(o, "token", r.Token);
  return o;
}
base::Status FromJson(const base::Json& j, EnrollRequest& x) { return Reader(j)("token", x.Token).Status(); }

base::Json ToJson(const LastBackup& r) {
  base::Json o = object();
  Put(o, "finished", r.Finished);
  Put(o, "ok", r.OK);
  Put(o, "message", r.Message, Omit::Empty);
  Put(o, "size", r.Size, Omit::Empty);
  Put(o, "origin", r.Origin, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, LastBackup& x) {
  return Reader(j)("finished", x.Finished)("ok", x.OK)("message", x.Message)("size", x.Size)("origin", x.Origin).Status();
}

base::Json ToJson(const USBStick& r) {
  base::Json o = object();
  Put(o, "id", r.ID);
  Put(o, "name", r.Name);
  Put(o, "refused", r.Refused, Omit::Empty);
  Put(o, "size", r.Size, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, USBStick& x) {
  return Reader(j)("id", x.ID)("name", x.Name)("refused", x.Refused)("size", x.Size).Status();
}

base::Json ToJson(const USBWrite& r) {
  base::Json o = object();
  Put(o, "state", r.State);
  Put(o, "disk", r.Disk, Omit::Empty);
  Put(o, "step", r.Step, Omit::Empty);
  Put(o, "backup", r.Backup, Omit::Empty);
  Put(o, "done", r.Done, Omit::Empty);
  Put(o, "total", r.Total, Omit::Empty);
  Put(o, "error", r.Error, Omit::Empty);
  Put(o, "at", r.At, Omit::Zero);
  Put(o, "rate", r.Rate, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, USBWrite& x) {
  return Reader(j)("state", x.State)("disk", x.Disk)("step", x.Step)("backup", x.Backup)("done", x.Done)(
             "total", x.Total)("error", x.Error)("at", x.At)("rate", x.Rate)
      .Status();
}

int USBWrite::Percent() const {
  if (Total <= 0 || Done <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(100, Done * 100 / Total));
}

bool USBWrite::Running() const {
  return State == "downloading" || State == "writing" || State == "verifying";
}

bool USBWrite::Recent(const base::Time& now, std::chrono::nanoseconds window) const {
  if (At.IsZero()) return false;
  return now.utc - At.utc < window;
}

base::Json ToJson(const DeviceStatus& r) {
  base::Json o = object();
  Put(o, "state", r.State);
  Put(o, "phase", r.Phase, Omit::Empty);
  Put(o, "busy", r.Busy, Omit::Empty);
  Put(o, "done", r.Done, Omit::Empty);
  Put(o, "total", r.Total, Omit::Empty);
  Put(o, "uploadId", r.UploadID, Omit::Empty);
  Put(o, "origin", r.Origin, Omit::Empty);
  Put(o, "startedAt", r.StartedAt, Omit::Zero);
  Put(o, "waitingClaim", r.WaitingClaim, Omit::Empty);
  Put(o, "last", r.Last, Omit::Empty);
  Put(o, "task", r.Task, Omit::Empty);
  Put(o, "updating", r.Updating, Omit::Empty);
  Put(o, "updateError", r.UpdateError, Omit::Empty);
  Put(o, "usb", r.USB, Omit::Empty);
  Put(o, "usbWrite", r.USBWrite, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, DeviceStatus& x) {
  return Reader(j)("state", x.State)("phase", x.Phase)("busy", x.Busy)("done", x.Done)("total", x.Total)(
             "uploadId", x.UploadID)("origin", x.Origin)("startedAt", x.StartedAt)("waitingClaim", x.WaitingClaim)(
             "last", x.Last)("task", x.Task)("updating", x.Updating)("updateError", x.UpdateError)("usb", x.USB)(
             "usbWrite", x.USBWrite)
      .Status();
}

base::Json ToJson(const PollRequest& r) {
  base::Json o = object();
  o["status"] = ToJson(r.Status);
  Put(o, "info", r.Info, Omit::Empty);
  Put(o, "wait", r.Wait);
  return o;
}
base::Status FromJson(const base::Json& j, PollRequest& x) {
  return Reader(j)("status", x.Status)("info", x.Info)("wait", x.Wait).Status();
}

base::Json ToJson(const Command& r) {
  base::Json o = object();
  Put(o, "id", r.ID);
  Put(o, "type", r.Type);
  Put(o, "arg", r.Arg, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, Command& x) {
  return Reader(j)("id", x.ID)("type", x.Type)("arg", x.Arg).Status();
}

base::Json ToJson(const ReleaseManifest& r) {
  base::Json o = object();
  AddMembers(o, r);
  return o;
}
base::Status FromJson(const base::Json& j, ReleaseManifest& x) {
  Reader r(j);
  return readManifest(r, x).Status();
}

base::Json ToJson(const UpgradeOffer& r) {
  base::Json o = object();
  AddMembers(o, r.Manifest);
  Put(o, "url", r.URL);
  return o;
}
base::Status FromJson(const base::Json& j, UpgradeOffer& x) {
  Reader r(j);
  return readManifest(r, x.Manifest)("url", x.URL).Status();
}

base::Json ToJson(const DriverDownload& r) {
  base::Json o = object();
  Put(o, "id", r.ID);
  Put(o, "name", r.Name);
  Put(o, "inf", r.Inf);
  Put(o, "url", r.URL);
  Put(o, "sha256", r.SHA256);
  Put(o, "size", r.Size);
  return o;
}
base::Status FromJson(const base::Json& j, DriverDownload& x) {
  return Reader(j)("id", x.ID)("name", x.Name)("inf", x.Inf)("url", x.URL)("sha256", x.SHA256)("size", x.Size).Status();
}

base::Json ToJson(const Port& r) {
  base::Json o = object();
  Put(o, "name", r.Name);
  Put(o, "host", r.Host);
  Put(o, "portNumber", r.PortNumber, Omit::Empty);
  Put(o, "protocol", r.Protocol);
  Put(o, "queue", r.Queue, Omit::Empty);
  Put(o, "lprByteCounting", r.LprByteCounting, Omit::Empty);
  Put(o, "snmpEnabled", r.SNMPEnabled, Omit::Empty);
  Put(o, "snmpCommunity", r.SNMPCommunity, Omit::Empty);
  Put(o, "snmpIndex", r.SNMPIndex, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, Port& x) {
  return Reader(j)("name", x.Name)("host", x.Host)("portNumber", x.PortNumber)("protocol", x.Protocol)("queue", x.Queue)(
             "lprByteCounting", x.LprByteCounting)("snmpEnabled", x.SNMPEnabled)("snmpCommunity", x.SNMPCommunity)(
             "snmpIndex", x.SNMPIndex)
      .Status();
}

base::Json ToJson(const Printer& r) {
  base::Json o = object();
  Put(o, "name", r.Name);
  Put(o, "driverName", r.DriverName);
  Put(o, "driverPackage", r.DriverPackage, Omit::Empty);
  o["port"] = ToJson(r.Port);
  Put(o, "location", r.Location, Omit::Empty);
  Put(o, "comment", r.Comment, Omit::Empty);
  Put(o, "settings", r.Settings, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, Printer& x) {
  return Reader(j)("name", x.Name)("driverName", x.DriverName)("driverPackage", x.DriverPackage)("port", x.Port)(
             "location", x.Location)("comment", x.Comment)("settings", x.Settings)
      .Status();
}

base::Json ToJson(const Assignment& r) {
  base::Json o = object();
  Put(o, "id", r.ID);
  Put(o, "kind", r.Kind);
  Put(o, "driver", r.Driver, Omit::Empty);
  Put(o, "printer", r.Printer, Omit::Empty);
  Put(o, "settingsUrl", r.SettingsURL, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, Assignment& x) {
  return Reader(j)("id", x.ID)("kind", x.Kind)("driver", x.Driver)("printer", x.Printer)("settingsUrl", x.SettingsURL)
      .Status();
}

base::Json ToJson(const AssignmentResult& r) {
  base::Json o = object();
  Put(o, "ok", r.OK);
  Put(o, "message", r.Message, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, AssignmentResult& x) {
  return Reader(j)("ok", x.OK)("message", x.Message).Status();
}

base::Json ToJson(const Diagnostic& r) {
  base::Json o = object();
  Put(o, "id", r.ID);
  Put(o, "kind", r.Kind);
  Put(o, "path", r.Path, Omit::Empty);
  Put(o, "pattern", r.Pattern, Omit::Empty);
  Put(o, "tail", r.Tail, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, Diagnostic& x) {
  return Reader(j)("id", x.ID)("kind", x.Kind)("path", x.Path)("pattern", x.Pattern)("tail", x.Tail).Status();
}

base::Json ToJson(const DiagnosticResult& r) {
  base::Json o = object();
  Put(o, "ok", r.OK);
  Put(o, "output", r.Output);
  Put(o, "truncated", r.Truncated, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, DiagnosticResult& x) {
  return Reader(j)("ok", x.OK)("output", x.Output)("truncated", x.Truncated).Status();
}

base::Json ToJson(const PollResponse& r) {
  base::Json o = object();
  Put(o, "owner", r.Owner, Omit::Empty);
  Put(o, "command", r.Command, Omit::Empty);
  Put(o, "upgrade", r.Upgrade, Omit::Empty);
  Put(o, "assignments", r.Assignments, Omit::Empty);
  Put(o, "diagnostics", r.Diagnostics, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, PollResponse& x) {
  return Reader(j)("owner", x.Owner)("command", x.Command)("upgrade", x.Upgrade)("assignments", x.Assignments)(
             "diagnostics", x.Diagnostics)
      .Status();
}

base::Json ToJson(const MissingDevice& r) {
  base::Json o = object();
  Put(o, "instanceId", r.InstanceID);
  Put(o, "name", r.Name);
  Put(o, "class", r.Class, Omit::Empty);
  Put(o, "hardwareIds", r.HardwareIDs);
  return o;
}
base::Status FromJson(const base::Json& j, MissingDevice& x) {
  return Reader(j)("instanceId", x.InstanceID)("name", x.Name)("class", x.Class)("hardwareIds", x.HardwareIDs).Status();
}

base::Json ToJson(const MissingReport& r) {
  base::Json o = object();
  Put(o, "devices", r.Devices, Omit::Never, EmptyList::Array);
  return o;
}
base::Status FromJson(const base::Json& j, MissingReport& x) { return Reader(j)("devices", x.Devices).Status(); }

base::Json ToJson(const DriverSuggestion& r) {
  base::Json o = object();
  Put(o, "instanceId", r.InstanceID);
  Put(o, "deviceName", r.DeviceName);
  Put(o, "packageId", r.PackageID);
  Put(o, "packageName", r.PackageName);
  Put(o, "version", r.Version, Omit::Empty);
  Put(o, "provider", r.Provider, Omit::Empty);
  Put(o, "pending", r.Pending, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, DriverSuggestion& x) {
  return Reader(j)("instanceId", x.InstanceID)("deviceName", x.DeviceName)("packageId", x.PackageID)(
             "packageName", x.PackageName)("version", x.Version)("provider", x.Provider)("pending", x.Pending)
      .Status();
}

base::Json ToJson(const MissingResponse& r) {
  base::Json o = object();
  Put(o, "suggestions", r.Suggestions);
  return o;
}
base::Status FromJson(const base::Json& j, MissingResponse& x) {
  return Reader(j)("suggestions", x.Suggestions).Status();
}

base::Json ToJson(const InstallRequest& r) {
  base::Json o = object();
  Put(o, "instanceId", r.InstanceID);
  Put(o, "packageId", r.PackageID);
  Put(o, "user", r.User, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, InstallRequest& x) {
  return Reader(j)("instanceId", x.InstanceID)("packageId", x.PackageID)("user", x.User).Status();
}

base::Json ToJson(const ScanDevice& r) {
  base::Json o = object();
  Put(o, "instanceId", r.InstanceID);
  Put(o, "name", r.Name);
  Put(o, "class", r.Class, Omit::Empty);
  Put(o, "hardwareIds", r.HardwareIDs);
  Put(o, "compatibleIds", r.CompatibleIDs, Omit::Empty);
  Put(o, "inf", r.Inf, Omit::Empty);
  Put(o, "provider", r.Provider, Omit::Empty);
  Put(o, "version", r.Version, Omit::Empty);
  Put(o, "date", r.Date, Omit::Empty);
  Put(o, "problem", r.Problem, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, ScanDevice& x) {
  return Reader(j)("instanceId", x.InstanceID)("name", x.Name)("class", x.Class)("hardwareIds", x.HardwareIDs)(
             "compatibleIds", x.CompatibleIDs)("inf", x.Inf)("provider", x.Provider)("version", x.Version)(
             "date", x.Date)("problem", x.Problem)
      .Status();
}

base::Json ToJson(const ScanReport& r) {
  base::Json o = object();
  Put(o, "devices", r.Devices, Omit::Never, EmptyList::Array);
  return o;
}
base::Status FromJson(const base::Json& j, ScanReport& x) { return Reader(j)("devices", x.Devices).Status(); }

base::Json ToJson(const ScanResponse& r) {
  base::Json o = object();
  Put(o, "missing", r.Missing);
  Put(o, "updates", r.Updates);
  return o;
}
base::Status FromJson(const base::Json& j, ScanResponse& x) {
  return Reader(j)("missing", x.Missing)("updates", x.Updates).Status();
}

}  // namespace uploadapi

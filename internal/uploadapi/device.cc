/*
 * Maps the device API's plain structs to and from their JSON keys and answers three questions
 * about a restore-USB job. Each record has a constexpr table that ties member pointers to key
 * names and flags, and a QM_JSON_RECORD line that takes the type and that table. Tables refer to
 * one another through member types: a poll answer holds assignments, which hold a printer, which
 * holds its port. The USBWrite methods at the end read the struct's own members and change
 * nothing.
 */
#include "internal/uploadapi/device.h"

#include <algorithm>

#include "base/record.h"

namespace uploadapi {

// The key is a literal separate from the member name, so renaming a member leaves the JSON alone,
// while changing the literal changes what the other side has to read. A member added to the struct
// but not listed here still compiles and still counts in operator==, yet never reaches the JSON.
constexpr base::Field<DeviceInfo> kDeviceInfo[] = {
    base::F<&DeviceInfo::Computer>("computer"),
    base::F<&DeviceInfo::OS>("os"),
    base::F<&DeviceInfo::Disk>("disk"),
    base::F<&DeviceInfo::ClientVersion>("clientVersion"),
    base::F<&DeviceInfo::Arch>("arch", base::kOmitEmpty),
    base::F<&DeviceInfo::PendingName>("pendingName", base::kOmitEmpty),
    base::F<&DeviceInfo::Hardware>("hardware", base::kOmitEmpty),
    base::F<&DeviceInfo::Setup>("setup", base::kOmitEmpty),
    base::F<&DeviceInfo::Joined>("joined", base::kOmitEmpty),
    base::F<&DeviceInfo::MachineUUID>("machineUuid", base::kOmitEmpty),
    base::F<&DeviceInfo::Serial>("serial", base::kOmitEmpty)};
// Pairs with QM_UPLOADAPI_RECORD(DeviceInfo) in the header; a new record needs both lines as well
// as its table.
QM_JSON_RECORD(DeviceInfo, kDeviceInfo)

constexpr base::Field<ReleaseManifest> kReleaseManifest[] = {
    base::F<&ReleaseManifest::Version>("version"),
    base::F<&ReleaseManifest::Arch>("arch"),
    base::F<&ReleaseManifest::SHA256>("sha256"),
    base::F<&ReleaseManifest::Size>("size"),
    base::F<&ReleaseManifest::Published>("published"),
    base::F<&ReleaseManifest::Signature>("signature")};
// No entry has kOmitEmpty, so a size of 0 or an empty signature is still written under its key.
QM_JSON_RECORD(ReleaseManifest, kReleaseManifest)

constexpr base::Field<RegisterRequest> kRegisterRequest[] = {
    base::Embed<&RegisterRequest::Info>(),
    base::F<&RegisterRequest::App>("app", base::kOmitEmpty),
    base::F<&RegisterRequest::EnrollToken>("enrollToken", base::kOmitEmpty),
    base::F<&RegisterRequest::RestoredFrom>("restoredFrom", base::kOmitEmpty)};
// Embed puts the DeviceInfo keys on the same level as "app", not under a key of their own:
// {"computer": ..., "os": ..., "app": ...}. A new DeviceInfo key must therefore not clash with
// "app", "enrollToken" or "restoredFrom".
QM_JSON_RECORD(RegisterRequest, kRegisterRequest)

constexpr base::Field<RegisterResponse> kRegisterResponse[] = {
    base::F<&RegisterResponse::ID>("id"),
    base::F<&RegisterResponse::Token>("token"),
    base::F<&RegisterResponse::Code>("code"),
    base::F<&RegisterResponse::CodeDisplay>("codeDisplay"),
    base::F<&RegisterResponse::StatusURL>("statusUrl"),
    base::F<&RegisterResponse::Owner>("owner", base::kOmitEmpty),
    base::F<&RegisterResponse::Warning>("warning", base::kOmitEmpty)};
QM_JSON_RECORD(RegisterResponse, kRegisterResponse)

constexpr base::Field<EnrollRequest> kEnrollRequest[] = {base::F<&EnrollRequest::Token>("token")};
QM_JSON_RECORD(EnrollRequest, kEnrollRequest)

constexpr base::Field<LastBackup> kLastBackup[] = {
    base::F<&LastBackup::Finished>("finished"),
    base::F<&LastBackup::OK>("ok"),
    base::F<&LastBackup::Message>("message", base::kOmitEmpty),
    base::F<&LastBackup::Size>("size", base::kOmitEmpty),
    base::F<&LastBackup::Origin>("origin", base::kOmitEmpty)};
// "ok" has no kOmitEmpty, so a failed backup says false outright. A Size of 0 is left out and
// looks the same as a size that was never set.
QM_JSON_RECORD(LastBackup, kLastBackup)

constexpr base::Field<USBStick> kUSBStick[] = {
    base::F<&USBStick::ID>("id"),
    base::F<&USBStick::Name>("name"),
    base::F<&USBStick::Refused>("refused", base::kOmitEmpty),
    base::F<&USBStick::Size>("size", base::kOmitEmpty)};
QM_JSON_RECORD(USBStick, kUSBStick)

constexpr base::Field<USBWrite> kUSBWrite[] = {
    base::F<&USBWrite::State>("state"),
    base::F<&USBWrite::Disk>("disk", base::kOmitEmpty),
    base::F<&USBWrite::Step>("step", base::kOmitEmpty),
    base::F<&USBWrite::Backup>("backup", base::kOmitEmpty),
    base::F<&USBWrite::Done>("done", base::kOmitEmpty),
    base::F<&USBWrite::Total>("total", base::kOmitEmpty),
    base::F<&USBWrite::Error>("error", base::kOmitEmpty),
    base::F<&USBWrite::At>("at", base::kOmitEmpty),
    base::F<&USBWrite::Rate>("rate", base::kOmitEmpty)};
// Zero counts disappear: a job with Done 0 and Total 500 writes "total" but no "done", so a reader
// has to take a missing count as 0. "state" is written even when empty.
QM_JSON_RECORD(USBWrite, kUSBWrite)

constexpr base::Field<DeviceStatus> kDeviceStatus[] = {
    base::F<&DeviceStatus::State>("state"),
    base::F<&DeviceStatus::Phase>("phase", base::kOmitEmpty),
    base::F<&DeviceStatus::Busy>("busy", base::kOmitEmpty),
    base::F<&DeviceStatus::Done>("done", base::kOmitEmpty),
    base::F<&DeviceStatus::Total>("total", base::kOmitEmpty),
    base::F<&DeviceStatus::UploadID>("uploadId", base::kOmitEmpty),
    base::F<&DeviceStatus::Origin>("origin", base::kOmitEmpty),
    base::F<&DeviceStatus::StartedAt>("startedAt", base::kOmitEmpty),
    base::F<&DeviceStatus::WaitingClaim>("waitingClaim", base::kOmitEmpty),
    base::F<&DeviceStatus::Last>("last", base::kOmitEmpty),
    base::F<&DeviceStatus::Task>("task", base::kOmitEmpty),
    base::F<&DeviceStatus::Updating>("updating", base::kOmitEmpty),
    base::F<&DeviceStatus::UpdateError>("updateError", base::kOmitEmpty),
    base::F<&DeviceStatus::USB>("usb", base::kOmitEmpty),
    base::F<&DeviceStatus::USBWrite>("usbWrite", base::kOmitEmpty)};
// Two kinds of absence meet here: "last" and "usbWrite" are optionals and vanish when unset, while
// "busy" and "waitingClaim" vanish when false. An empty stick list also drops its "usb" key.
QM_JSON_RECORD(DeviceStatus, kDeviceStatus)

constexpr base::Field<PollRequest> kPollRequest[] = {
    base::F<&PollRequest::Status>("status"),
    base::F<&PollRequest::Info>("info", base::kOmitEmpty),
    base::F<&PollRequest::Wait>("wait")};
// Here DeviceInfo is nested under "info" and may be absent, unlike in RegisterRequest, where its
// keys are embedded. A wait of 0 is still sent.
QM_JSON_RECORD(PollRequest, kPollRequest)

constexpr base::Field<Command> kCommand[] = {
    base::F<&Command::ID>("id"),
    base::F<&Command::Type>("type"),
    base::F<&Command::Arg>("arg", base::kOmitEmpty)};
QM_JSON_RECORD(Command, kCommand)

constexpr base::Field<UpgradeOffer> kUpgradeOffer[] = {
    base::Embed<&UpgradeOffer::Manifest>(),
    base::F<&UpgradeOffer::URL>("url")};
// The manifest's keys stand beside "url", so ReleaseManifest cannot gain a "url" key of its own
// without a clash.
QM_JSON_RECORD(UpgradeOffer, kUpgradeOffer)

constexpr base::Field<DriverDownload> kDriverDownload[] = {
    base::F<&DriverDownload::ID>("id"),
    base::F<&DriverDownload::Name>("name"),
    base::F<&DriverDownload::Inf>("inf"),
    base::F<&DriverDownload::URL>("url"),
    base::F<&DriverDownload::SHA256>("sha256"),
    base::F<&DriverDownload::Size>("size")};
QM_JSON_RECORD(DriverDownload, kDriverDownload)

constexpr base::Field<Port> kPort[] = {
    base::F<&Port::Name>("name"),
    base::F<&Port::Host>("host"),
    base::F<&Port::PortNumber>("portNumber", base::kOmitEmpty),
    base::F<&Port::Protocol>("protocol"),
    base::F<&Port::Queue>("queue", base::kOmitEmpty),
    base::F<&Port::LprByteCounting>("lprByteCounting", base::kOmitEmpty),
    base::F<&Port::SNMPEnabled>("snmpEnabled", base::kOmitEmpty),
    base::F<&Port::SNMPCommunity>("snmpCommunity", base::kOmitEmpty),
    base::F<&Port::SNMPIndex>("snmpIndex", base::kOmitEmpty)};
QM_JSON_RECORD(Port, kPort)

constexpr base::Field<Printer> kPrinter[] = {
    base::F<&Printer::Name>("name"),
    base::F<&Printer::DriverName>("driverName"),
    base::F<&Printer::DriverPackage>("driverPackage", base::kOmitEmpty),
    base::F<&Printer::Port>("port"),
    base::F<&Printer::Location>("location", base::kOmitEmpty),
    base::F<&Printer::Comment>("comment", base::kOmitEmpty),
    base::F<&Printer::Settings>("settings", base::kOmitEmpty)};
// "port" has no kOmitEmpty, so the nested Port object is written even when its members are empty.
QM_JSON_RECORD(Printer, kPrinter)

constexpr base::Field<Assignment> kAssignment[] = {
    base::F<&Assignment::ID>("id"),
    base::F<&Assignment::Kind>("kind"),
    base::F<&Assignment::Driver>("driver", base::kOmitEmpty),
    base::F<&Assignment::Printer>("printer", base::kOmitEmpty),
    base::F<&Assignment::SettingsURL>("settingsUrl", base::kOmitEmpty)};
// Nothing here ties "kind" to "driver" or "printer". Both are optionals and may be unset, so test
// the one you need before using it.
QM_JSON_RECORD(Assignment, kAssignment)

constexpr base::Field<AssignmentResult> kAssignmentResult[] = {
    base::F<&AssignmentResult::OK>("ok"),
    base::F<&AssignmentResult::Message>("message", base::kOmitEmpty)};
QM_JSON_RECORD(AssignmentResult, kAssignmentResult)

constexpr base::Field<Diagnostic> kDiagnostic[] = {
    base::F<&Diagnostic::ID>("id"),
    base::F<&Diagnostic::Kind>("kind"),
    base::F<&Diagnostic::Path>("path", base::kOmitEmpty),
    base::F<&Diagnostic::Pattern>("pattern", base::kOmitEmpty),
    base::F<&Diagnostic::Tail>("tail", base::kOmitEmpty)};
QM_JSON_RECORD(Diagnostic, kDiagnostic)

constexpr base::Field<DiagnosticResult> kDiagnosticResult[] = {
    base::F<&DiagnosticResult::OK>("ok"),
    base::F<&DiagnosticResult::Output>("output"),
    base::F<&DiagnosticResult::Truncated>("truncated", base::kOmitEmpty)};
// "output" stays in the JSON when a diagnostic produced no text; a missing "truncated" means
// false.
QM_JSON_RECORD(DiagnosticResult, kDiagnosticResult)

constexpr base::Field<PollResponse> kPollResponse[] = {
    base::F<&PollResponse::Owner>("owner", base::kOmitEmpty),
    base::F<&PollResponse::Command>("command", base::kOmitEmpty),
    base::F<&PollResponse::Upgrade>("upgrade", base::kOmitEmpty),
    base::F<&PollResponse::Assignments>("assignments", base::kOmitEmpty),
    base::F<&PollResponse::Diagnostics>("diagnostics", base::kOmitEmpty)};
// Every key can be left out, so an answer with nothing to hand over carries none of them. Empty
// assignment and diagnostic lists are dropped, not sent as [].
QM_JSON_RECORD(PollResponse, kPollResponse)

constexpr base::Field<MissingDevice> kMissingDevice[] = {
    base::F<&MissingDevice::InstanceID>("instanceId"),
    base::F<&MissingDevice::Name>("name"),
    base::F<&MissingDevice::Class>("class", base::kOmitEmpty),
    base::F<&MissingDevice::HardwareIDs>("hardwareIds")};
QM_JSON_RECORD(MissingDevice, kMissingDevice)

constexpr base::Field<MissingReport> kMissingReport[] = {
    base::F<&MissingReport::Devices>("devices", base::kEmptyArray)};
// kEmptyArray makes a report without devices write "devices": [], so an empty report still shows
// its list.
QM_JSON_RECORD(MissingReport, kMissingReport)

constexpr base::Field<DriverSuggestion> kDriverSuggestion[] = {
    base::F<&DriverSuggestion::InstanceID>("instanceId"),
    base::F<&DriverSuggestion::DeviceName>("deviceName"),
    base::F<&DriverSuggestion::PackageID>("packageId"),
    base::F<&DriverSuggestion::PackageName>("packageName"),
    base::F<&DriverSuggestion::Version>("version", base::kOmitEmpty),
    base::F<&DriverSuggestion::Provider>("provider", base::kOmitEmpty),
    base::F<&DriverSuggestion::Pending>("pending", base::kOmitEmpty)};
QM_JSON_RECORD(DriverSuggestion, kDriverSuggestion)

constexpr base::Field<MissingResponse> kMissingResponse[] = {base::F<&MissingResponse::Suggestions>("suggestions")};
QM_JSON_RECORD(MissingResponse, kMissingResponse)

constexpr base::Field<InstallRequest> kInstallRequest[] = {
    base::F<&InstallRequest::InstanceID>("instanceId"),
    base::F<&InstallRequest::PackageID>("packageId"),
    base::F<&InstallRequest::User>("user", base::kOmitEmpty)};
// "instanceId" and "packageId" are spelled as in DriverSuggestion, so the two values of a
// suggestion can be carried over unchanged.
QM_JSON_RECORD(InstallRequest, kInstallRequest)

constexpr base::Field<ScanDevice> kScanDevice[] = {
    base::F<&ScanDevice::InstanceID>("instanceId"),
    base::F<&ScanDevice::Name>("name"),
    base::F<&ScanDevice::Class>("class", base::kOmitEmpty),
    base::F<&ScanDevice::HardwareIDs>("hardwareIds"),
    base::F<&ScanDevice::CompatibleIDs>("compatibleIds", base::kOmitEmpty),
    base::F<&ScanDevice::Inf>("inf", base::kOmitEmpty),
    base::F<&ScanDevice::Provider>("provider", base::kOmitEmpty),
    base::F<&ScanDevice::Version>("version", base::kOmitEmpty),
    base::F<&ScanDevice::Date>("date", base::kOmitEmpty),
    base::F<&ScanDevice::Problem>("problem", base::kOmitEmpty)};
// The first four keys match MissingDevice, including the optional "class". A Problem of 0 is left
// out.
QM_JSON_RECORD(ScanDevice, kScanDevice)

constexpr base::Field<ScanReport> kScanReport[] = {base::F<&ScanReport::Devices>("devices", base::kEmptyArray)};
QM_JSON_RECORD(ScanReport, kScanReport)

constexpr base::Field<ScanResponse> kScanResponse[] = {
    base::F<&ScanResponse::Missing>("missing"),
    base::F<&ScanResponse::Updates>("updates")};
// Both counts are written even at 0, so a scan that found nothing still gives two numbers.
QM_JSON_RECORD(ScanResponse, kScanResponse)

int USBWrite::Percent() const {
  // Guards the division against a zero Total and turns negative counts into 0.
  if (Total <= 0 || Done <= 0) return 0;
  // Multiplying first keeps the fraction that integer division would drop: 1 of 3 gives 100 / 3 =
  // 33, while 1 / 3 * 100 would give 0. The result rounds down, so 999 of 1000 is 99, and min
  // holds a Done beyond Total at 100. Done * 100 has to fit in int64_t, which allows a Done of up
  // to about 9.2e16.
  return static_cast<int>(std::min<int64_t>(100, Done * 100 / Total));
}

// Compares exact, case-sensitive strings, so an empty or unknown state counts as not running.
// DeviceStatus::USBBusy relies on this, and a new working state has to be added here for the
// device to count as busy.
bool USBWrite::Running() const { return State == "downloading" || State == "writing" || State == "verifying"; }

bool USBWrite::Recent(const base::Time& now, std::chrono::nanoseconds window) const {
  // Without this test an unset time would go into the subtraction below as if it were a real
  // moment.
  if (At.IsZero()) return false;
  // The limit is exclusive: with a 10 s window, an age of 9 s is recent and exactly 10 s is not.
  // An At later than `now` gives a negative age, which counts as recent for any window of zero or
  // more.
  return now.utc - At.utc < window;
}

}  // namespace uploadapi

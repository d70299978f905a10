// The device API's records: what a PC tells the portal about itself when it registers and
// long-polls, what the portal answers (commands, upgrade offers, driver and printer assignments,
// diagnostics), and the PC's reports of results, devices without drivers and device scans.
// Plain values; each has one list of fields in device.cc that gives its JSON form (base/record.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/uploadapi/jsonio.h"

namespace uploadapi {

// --- device description and registration ----------------------------------------------------

struct DeviceInfo {
  std::string Computer;       // "computer"
  std::string OS;             // "os"
  std::string Disk;           // "disk"
  std::string ClientVersion;  // "clientVersion"
  std::string Arch;           // "arch", left out when empty
  std::string PendingName;    // "pendingName", left out when empty
  std::string Hardware;       // "hardware", left out when empty
  std::string Setup;          // "setup", left out when empty
  std::string Joined;         // "joined", left out when empty
  std::string MachineUUID;    // "machineUuid", left out when empty
  std::string Serial;         // "serial", left out when empty
  bool operator==(const DeviceInfo&) const = default;
};

struct RegisterRequest {
  DeviceInfo Info;           // embedded: its members come first
  std::string App;           // "app", left out when empty
  std::string EnrollToken;   // "enrollToken", left out when empty
  std::string RestoredFrom;  // "restoredFrom", left out when empty
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterResponse {
  std::string ID;           // "id"
  std::string Token;        // "token"
  std::string Code;         // "code"
  std::string CodeDisplay;  // "codeDisplay"
  std::string StatusURL;    // "statusUrl"
  std::string Owner;        // "owner", left out when empty
  std::string Warning;      // "warning", left out when empty
  bool operator==(const RegisterResponse&) const = default;
};

struct EnrollRequest {
  std::string Token;  // "token"
  bool operator==(const EnrollRequest&) const = default;
};

// --- status --------------------------------------------------------------------------------

struct LastBackup {
  base::Time Finished;  // "finished", always written
  bool OK = false;      // "ok"
  std::string Message;  // "message", left out when empty
  int64_t Size = 0;     // "size", left out when empty
  std::string Origin;   // "origin", left out when empty
  bool operator==(const LastBackup&) const = default;
};

struct USBStick {
  std::string ID;       // "id"
  std::string Name;     // "name"
  std::string Refused;  // "refused", left out when empty
  int64_t Size = 0;     // "size", left out when empty
  bool operator==(const USBStick&) const = default;
};

struct USBWrite {
  std::string State;  // "state"
  std::string Disk;   // "disk", left out when empty
  std::string Step;   // "step", left out when empty
  bool Backup = false;  // "backup", left out when empty
  int64_t Done = 0;     // "done", left out when empty
  int64_t Total = 0;    // "total", left out when empty
  std::string Error;    // "error", left out when empty
  base::Time At;        // "at", omitzero
  int64_t Rate = 0;     // "rate", left out when empty
  bool operator==(const USBWrite&) const = default;

  // Whole per cent of Done in Total (0 without a total, at most 100).
  int Percent() const;
  // The job is still at work: "downloading", "writing" or "verifying" (not "done", "failed" or
  // "cancelled").
  bool Running() const;
  // The state is younger than `window` at `now` (a state without a time is not recent).
  bool Recent(const base::Time& now, std::chrono::nanoseconds window) const;
};

struct DeviceStatus {
  std::string State;        // "state": "idle" or "imaging"
  std::string Phase;        // "phase", left out when empty
  bool Busy = false;        // "busy", left out when empty
  int64_t Done = 0;         // "done", left out when empty
  int64_t Total = 0;        // "total", left out when empty
  std::string UploadID;     // "uploadId", left out when empty
  std::string Origin;       // "origin", left out when empty
  base::Time StartedAt;     // "startedAt", omitzero
  bool WaitingClaim = false;  // "waitingClaim", left out when empty
  std::optional<LastBackup> Last;  // "last", left out when empty
  std::string Task;         // "task", left out when empty
  std::string Updating;     // "updating", left out when empty
  std::string UpdateError;  // "updateError", left out when empty
  std::vector<USBStick> USB;        // "usb", left out when empty
  std::optional<uploadapi::USBWrite> USBWrite;  // "usbWrite", left out when empty
  bool operator==(const DeviceStatus&) const = default;

  // A restore-USB job is at work.
  bool USBBusy() const { return USBWrite && USBWrite->Running(); }
};

// --- long poll and commands ----------------------------------------------------------------

struct PollRequest {
  DeviceStatus Status;              // "status"
  std::optional<DeviceInfo> Info;   // "info", left out when empty
  int64_t Wait = 0;                 // "wait", always written
  bool operator==(const PollRequest&) const = default;
};

struct Command {
  std::string ID;    // "id"
  std::string Type;  // "type"
  std::string Arg;   // "arg", left out when empty
  bool operator==(const Command&) const = default;
};

// The signed release manifest an upgrade offer carries. Its signed message and its signature
// check belong to the release rules.
struct ReleaseManifest {
  std::string Version;   // "version"
  std::string Arch;      // "arch"
  std::string SHA256;    // "sha256"
  int64_t Size = 0;      // "size"
  base::Time Published;  // "published"
  std::string Signature; // "signature"
  bool operator==(const ReleaseManifest&) const = default;
};

struct UpgradeOffer {
  ReleaseManifest Manifest;  // embedded
  std::string URL;           // "url": path on the portal of the executable
  bool operator==(const UpgradeOffer&) const = default;
};

// --- assignments and diagnostics -----------------------------------------------------------

struct DriverDownload {
  std::string ID;      // "id"
  std::string Name;    // "name"
  std::string Inf;     // "inf"
  std::string URL;     // "url": path on the portal
  std::string SHA256;  // "sha256"
  int64_t Size = 0;    // "size"
  bool operator==(const DriverDownload&) const = default;
};

// A printer's TCP/IP port as the inventory records it.
struct Port {
  std::string Name;              // "name"
  std::string Host;              // "host"
  int64_t PortNumber = 0;        // "portNumber", left out when empty
  std::string Protocol;          // "protocol": "raw" or "lpr"
  std::string Queue;             // "queue", left out when empty
  bool LprByteCounting = false;  // "lprByteCounting", left out when empty
  bool SNMPEnabled = false;      // "snmpEnabled", left out when empty
  std::string SNMPCommunity;     // "snmpCommunity", left out when empty
  int64_t SNMPIndex = 0;         // "snmpIndex", left out when empty
  bool operator==(const Port&) const = default;
};

// A printer as the inventory records it and an assignment hands it out.
struct Printer {
  std::string Name;           // "name"
  std::string DriverName;     // "driverName"
  std::string DriverPackage;  // "driverPackage", left out when empty
  uploadapi::Port Port;       // "port"
  std::string Location;       // "location", left out when empty
  std::string Comment;        // "comment", left out when empty
  std::string Settings;       // "settings", left out when empty
  bool operator==(const Printer&) const = default;
};

struct Assignment {
  std::string ID;                        // "id"
  std::string Kind;                      // "kind"
  std::optional<DriverDownload> Driver;  // "driver", left out when empty
  std::optional<uploadapi::Printer> Printer;  // "printer", left out when empty
  std::string SettingsURL;               // "settingsUrl", left out when empty
  bool operator==(const Assignment&) const = default;
};

struct AssignmentResult {
  bool OK = false;      // "ok"
  std::string Message;  // "message", left out when empty
  bool operator==(const AssignmentResult&) const = default;
};

struct Diagnostic {
  std::string ID;       // "id"
  std::string Kind;     // "kind"
  std::string Path;     // "path", left out when empty
  std::string Pattern;  // "pattern", left out when empty
  int64_t Tail = 0;     // "tail", left out when empty
  bool operator==(const Diagnostic&) const = default;
};

struct DiagnosticResult {
  bool OK = false;         // "ok"
  std::string Output;      // "output", always written
  bool Truncated = false;  // "truncated", left out when empty
  bool operator==(const DiagnosticResult&) const = default;
};

struct PollResponse {
  std::string Owner;                    // "owner", left out when empty
  std::optional<uploadapi::Command> Command;  // "command", left out when empty
  std::optional<UpgradeOffer> Upgrade;  // "upgrade", left out when empty
  std::vector<Assignment> Assignments;  // "assignments", left out when empty
  std::vector<Diagnostic> Diagnostics;  // "diagnostics", left out when empty
  bool operator==(const PollResponse&) const = default;
};

// --- devices without drivers and device scans ----------------------------------------------

struct MissingDevice {
  std::string InstanceID;                // "instanceId"
  std::string Name;                      // "name"
  std::string Class;                     // "class", left out when empty
  std::vector<std::string> HardwareIDs;  // "hardwareIds", always written
  bool operator==(const MissingDevice&) const = default;
};

struct MissingReport {
  std::vector<MissingDevice> Devices;  // "devices", always written, [] when empty
  bool operator==(const MissingReport&) const = default;
};

struct DriverSuggestion {
  std::string InstanceID;   // "instanceId"
  std::string DeviceName;   // "deviceName"
  std::string PackageID;    // "packageId"
  std::string PackageName;  // "packageName"
  std::string Version;      // "version", left out when empty
  std::string Provider;     // "provider", left out when empty
  bool Pending = false;     // "pending", left out when empty
  bool operator==(const DriverSuggestion&) const = default;
};

struct MissingResponse {
  std::vector<DriverSuggestion> Suggestions;  // "suggestions"
  bool operator==(const MissingResponse&) const = default;
};

struct InstallRequest {
  std::string InstanceID;  // "instanceId"
  std::string PackageID;   // "packageId"
  std::string User;        // "user", left out when empty
  bool operator==(const InstallRequest&) const = default;
};

struct ScanDevice {
  std::string InstanceID;                  // "instanceId"
  std::string Name;                        // "name"
  std::string Class;                       // "class", left out when empty
  std::vector<std::string> HardwareIDs;    // "hardwareIds", always written
  std::vector<std::string> CompatibleIDs;  // "compatibleIds", left out when empty
  std::string Inf;                         // "inf", left out when empty
  std::string Provider;                    // "provider", left out when empty
  std::string Version;                     // "version", left out when empty
  std::string Date;                        // "date", left out when empty
  int64_t Problem = 0;                     // "problem", left out when empty
  bool operator==(const ScanDevice&) const = default;
};

struct ScanReport {
  std::vector<ScanDevice> Devices;  // "devices", always written, [] when empty
  bool operator==(const ScanReport&) const = default;
};

struct ScanResponse {
  int64_t Missing = 0;  // "missing"
  int64_t Updates = 0;  // "updates"
  bool operator==(const ScanResponse&) const = default;
};

// --- JSON ----------------------------------------------------------------------------------

QM_UPLOADAPI_RECORD(DeviceInfo)
QM_UPLOADAPI_RECORD(RegisterRequest)
QM_UPLOADAPI_RECORD(RegisterResponse)
QM_UPLOADAPI_RECORD(EnrollRequest)
QM_UPLOADAPI_RECORD(LastBackup)
QM_UPLOADAPI_RECORD(USBStick)
QM_UPLOADAPI_RECORD(USBWrite)
QM_UPLOADAPI_RECORD(DeviceStatus)
QM_UPLOADAPI_RECORD(PollRequest)
QM_UPLOADAPI_RECORD(Command)
QM_UPLOADAPI_RECORD(ReleaseManifest)
QM_UPLOADAPI_RECORD(UpgradeOffer)
QM_UPLOADAPI_RECORD(DriverDownload)
QM_UPLOADAPI_RECORD(Port)
QM_UPLOADAPI_RECORD(Printer)
QM_UPLOADAPI_RECORD(Assignment)
QM_UPLOADAPI_RECORD(AssignmentResult)
QM_UPLOADAPI_RECORD(Diagnostic)
QM_UPLOADAPI_RECORD(DiagnosticResult)
QM_UPLOADAPI_RECORD(PollResponse)
QM_UPLOADAPI_RECORD(MissingDevice)
QM_UPLOADAPI_RECORD(MissingReport)
QM_UPLOADAPI_RECORD(DriverSuggestion)
QM_UPLOADAPI_RECORD(MissingResponse)
QM_UPLOADAPI_RECORD(InstallRequest)
QM_UPLOADAPI_RECORD(ScanDevice)
QM_UPLOADAPI_RECORD(ScanReport)
QM_UPLOADAPI_RECORD(ScanResponse)

}  // namespace uploadapi

// The agent's memory: "state.json" in the data folder, which survives restarts. Besides the
// agent, the installer (enrolment token) and the upgrade helper (healthy version, failed upgrade)
// load the whole file, change their member and save it the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/uploadapi/device.h"
#include "platform/win/files.h"

namespace agent {

// The backup in progress.
struct RunningBackup {
  std::string Origin;  // "origin": who started it
  base::Time Started;  // "started"
  bool operator==(const RunningBackup&) const = default;
};

// The last failed self-upgrade.
struct Failed {
  std::string Version;  // "version"
  base::Time At;        // "at"
  std::string Reason;   // "reason": the error's text
  bool operator==(const Failed&) const = default;
};

struct State {
  std::string DeviceID;     // "deviceId", left out when empty: empty means not registered
  std::string Token;        // "token", left out when empty: the device token
  std::string Code;         // "code", left out when empty
  std::string CodeDisplay;  // "codeDisplay", left out when empty
  std::string StatusURL;    // "statusUrl", left out when empty
  std::string Owner;        // "owner", left out when empty
  std::string EnrollToken;  // "enrollToken", left out when empty: written at installation, not used yet
  bool InitialDone = false;  // "initialDone", left out when empty: the first backup was started or is not needed
  bool Collected = false;    // "collected", left out when empty: the first inventory has been queued
  std::optional<uploadapi::LastBackup> Last;  // "last", left out when empty
  std::optional<RunningBackup> Running;       // "running", left out when empty
  std::string HealthyVersion;  // "healthyVersion", left out when empty: the last version that completed a poll
  base::Time HealthyAt;        // "healthyAt", omitzero
  std::optional<Failed> FailedUpgrade;  // "failedUpgrade", left out when empty
  std::string MachineID;     // "machineId", left out when empty
  std::string DiskID;        // "diskId", left out when empty
  std::string RestoredFrom;  // "restoredFrom", left out when empty: the old device token, until the next registration
  bool operator==(const State&) const = default;
};

base::Json ToJson(const RunningBackup& r);
base::Status FromJson(const base::Json& j, RunningBackup& r);
base::Json ToJson(const Failed& r);
base::Status FromJson(const base::Json& j, Failed& r);
base::Json ToJson(const State& s);
base::Status FromJson(const base::Json& j, State& s);

// Reads the state file. A missing file gives an empty state and no error. A file that does not
// decode gives what could be read together with the decoding error.
std::pair<State, std::optional<base::Error>> LoadState(win::Files& files, std::string_view path);
// Writes the state indented by two spaces to path + ".tmp" and renames it over path.
base::Status SaveState(win::Files& files, std::string_view path, const State& s);

}  // namespace agent

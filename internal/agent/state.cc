/*
 * Turns the agent's state into JSON and back, and reads and writes the file that holds it. The
 * field tables tie each member to its key, and the conversions used by LoadState and SaveState
 * rest on them. The keys are therefore the file format: after a rename, values saved under the old
 * key are no longer found. Nothing here is locked or cached, so callers must order their own loads
 * and saves.
 */
#include "internal/agent/state.h"

#include "base/record.h"

namespace agent {

constexpr base::Field<RunningBackup> kRunningBackup[] = {
    base::F<&RunningBackup::Origin>("origin"),
    base::F<&RunningBackup::Started>("started")};
QM_JSON_RECORD(RunningBackup, kRunningBackup)

constexpr base::Field<Failed> kFailed[] = {
    base::F<&Failed::Version>("version"),
    base::F<&Failed::At>("at"),
    base::F<&Failed::Reason>("reason")};
QM_JSON_RECORD(Failed, kFailed)

// Every member of the state file is left out when empty.
constexpr base::Field<State> kState[] = {
    base::F<&State::DeviceID>("deviceId", base::kOmitEmpty),
    base::F<&State::Token>("token", base::kOmitEmpty),
    base::F<&State::Code>("code", base::kOmitEmpty),
    base::F<&State::CodeDisplay>("codeDisplay", base::kOmitEmpty),
    base::F<&State::StatusURL>("statusUrl", base::kOmitEmpty),
    base::F<&State::Owner>("owner", base::kOmitEmpty),
    base::F<&State::EnrollToken>("enrollToken", base::kOmitEmpty),
    base::F<&State::InitialDone>("initialDone", base::kOmitEmpty),
    base::F<&State::Collected>("collected", base::kOmitEmpty),
    base::F<&State::Last>("last", base::kOmitEmpty),
    base::F<&State::Running>("running", base::kOmitEmpty),
    base::F<&State::HealthyVersion>("healthyVersion", base::kOmitEmpty),
    base::F<&State::HealthyAt>("healthyAt", base::kOmitEmpty),
    base::F<&State::FailedUpgrade>("failedUpgrade", base::kOmitEmpty),
    base::F<&State::MachineID>("machineId", base::kOmitEmpty),
    base::F<&State::DiskID>("diskId", base::kOmitEmpty),
    base::F<&State::RestoredFrom>("restoredFrom", base::kOmitEmpty)};
// A new member of State needs an entry in the table above, or it is lost at the next save and
// load.
QM_JSON_RECORD(State, kState)

std::pair<State, std::optional<base::Error>> LoadState(win::Files& files, std::string_view path) {
  State s;
  auto data = win::ReadWholeFile(files, path);
  if (!data) {
    uint32_t code = base::WindowsCode(data.error());
    // No file or no folder yet is the normal first start; other read errors are passed on, so the
    // caller can tell them from an empty state.
    if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND) return {s, std::nullopt};
    return {s, data.error()};
  }
  auto j = base::ParseJSON(*data);
  if (!j) return {s, j.error()};
  if (auto st = FromJson(*j, s); !st) return {s, st.error()};
  return {s, std::nullopt};
}

base::Status SaveState(win::Files& files, std::string_view path, const State& s) {
  return win::WriteFileAtomic(files, path, base::DumpJSONIndented(ToJson(s)));
}

}  // namespace agent

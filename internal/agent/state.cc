#include "internal/agent/state.h"

#include "internal/uploadapi/jsonio.h"

namespace agent {

using uploadapi::Omit;
using uploadapi::jsonio::Put;
using uploadapi::jsonio::Reader;

base::Json ToJson(const RunningBackup& r) {
  base::Json o = base::Json::object();
  Put(o, "origin", r.Origin);
  Put(o, "started", r.Started);
  return o;
}

base::Status FromJson(const base::Json& j, RunningBackup& r) {
  return Reader(j)("origin", r.Origin)("started", r.Started).Status();
}

base::Json ToJson(const Failed& r) {
  base::Json o = base::Json::object();
  Put(o, "version", r.Version);
  Put(o, "at", r.At);
  Put(o, "reason", r.Reason);
  return o;
}

base::Status FromJson(const base::Json& j, Failed& r) {
  return Reader(j)("version", r.Version)("at", r.At)("reason", r.Reason).Status();
}

base::Json ToJson(const State& s) {
  using uploadapi::ToJson;
  base::Json o = base::Json::object();
  Put(o, "deviceId", s.DeviceID, Omit::Empty);
  Put(o, "token", s.Token, Omit::Empty);
  Put(o, "code", s.Code, Omit::Empty);
  Put(o, "codeDisplay", s.CodeDisplay, Omit::Empty);
  Put(o, "statusUrl", s.StatusURL, Omit::Empty);
  Put(o, "owner", s.Owner, Omit::Empty);
  Put(o, "enrollToken", s.EnrollToken, Omit::Empty);
  Put(o, "initialDone", s.InitialDone, Omit::Empty);
  Put(o, "collected", s.Collected, Omit::Empty);
  if (s.Last) o["last"] = ToJson(*s.Last);
  if (s.Running) o["running"] = agent::ToJson(*s.Running);
  Put(o, "healthyVersion", s.HealthyVersion, Omit::Empty);
  Put(o, "healthyAt", s.HealthyAt, Omit::Zero);
  if (s.FailedUpgrade) o["failedUpgrade"] = agent::ToJson(*s.FailedUpgrade);
  Put(o, "machineId", s.MachineID, Omit::Empty);
  Put(o, "diskId", s.DiskID, Omit::Empty);
  Put(o, "restoredFrom", s.RestoredFrom, Omit::Empty);
  return o;
}

base::Status FromJson(const base::Json& j, State& s) {
  return Reader(j)("deviceId", s.DeviceID)("token", s.Token)("code", s.Code)("codeDisplay", s.CodeDisplay)(
             "statusUrl", s.StatusURL)("owner", s.Owner)("enrollToken", s.EnrollToken)(
             "initialDone", s.InitialDone)("collected", s.Collected)("last", s.Last)("running", s.Running)(
             "healthyVersion", s.HealthyVersion)("healthyAt", s.HealthyAt)("failedUpgrade", s.FailedUpgrade)(
             "machineId", s.MachineID)("diskId", s.DiskID)("restoredFrom", s.RestoredFrom)
      .Status();
}

std::pair<State, std::optional<base::Error>> LoadState(win::Files& files, std::string_view path) {
  State s;
  auto data = win::ReadWholeFile(files, path);
  if (!data) {
    uint32_t code = base::WindowsCode(data.error());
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

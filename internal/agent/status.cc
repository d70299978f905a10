// The local status as JSON, for the pipe.
#include "internal/agent/agent.h"
#include "internal/uploadapi/jsonio.h"

namespace agent {

using uploadapi::EmptyList;
using uploadapi::Omit;
using uploadapi::jsonio::Put;
using uploadapi::jsonio::Reader;

base::Json ToJson(const LocalStatus& s) {
  using uploadapi::ToJson;
  base::Json o = base::Json::object();
  Put(o, "registered", s.Registered);
  Put(o, "connected", s.Connected);
  Put(o, "error", s.Error, Omit::Empty);
  Put(o, "code", s.Code, Omit::Empty);
  Put(o, "codeDisplay", s.CodeDisplay, Omit::Empty);
  Put(o, "statusUrl", s.StatusURL, Omit::Empty);
  Put(o, "owner", s.Owner, Omit::Empty);
  Put(o, "deviceId", s.DeviceID, Omit::Empty);
  o["status"] = ToJson(s.Status);
  Put(o, "suggestions", s.Suggestions, Omit::Empty);
  Put(o, "scan", s.Scan, Omit::Empty);
  Put(o, "scannedAt", s.ScannedAt, Omit::Zero);
  Put(o, "gathered", s.Gathered, Omit::Empty);
  Put(o, "gatherErr", s.GatherErr, Omit::Empty);
  return o;
}

base::Status FromJson(const base::Json& j, LocalStatus& s) {
  return Reader(j)("registered", s.Registered)("connected", s.Connected)("error", s.Error)("code", s.Code)(
             "codeDisplay", s.CodeDisplay)("statusUrl", s.StatusURL)("owner", s.Owner)("deviceId", s.DeviceID)(
             "status", s.Status)("suggestions", s.Suggestions)("scan", s.Scan)("scannedAt", s.ScannedAt)(
             "gathered", s.Gathered)("gatherErr", s.GatherErr)
      .Status();
}

}  // namespace agent

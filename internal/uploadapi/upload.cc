#include "internal/uploadapi/upload.h"

namespace uploadapi {

using jsonio::Put;
using jsonio::Reader;

base::Json ToJson(const CreateRequest& r) {
  base::Json o = base::Json::object();
  Put(o, "computer", r.Computer);
  Put(o, "os", r.OS);
  Put(o, "disk", r.Disk);
  Put(o, "clientVersion", r.ClientVersion);
  Put(o, "parent", r.Parent, Omit::Empty);
  Put(o, "parentSha256", r.ParentSHA256, Omit::Empty);
  Put(o, "gold", r.Gold, Omit::Empty);
  Put(o, "setup", r.Setup, Omit::Empty);
  Put(o, "joined", r.Joined, Omit::Empty);
  Put(o, "hardware", r.Hardware, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, CreateRequest& x) {
  return Reader(j)("computer", x.Computer)("os", x.OS)("disk", x.Disk)("clientVersion", x.ClientVersion)(
             "parent", x.Parent)("parentSha256", x.ParentSHA256)("gold", x.Gold)("setup", x.Setup)("joined", x.Joined)(
             "hardware", x.Hardware)
      .Status();
}

base::Json ToJson(const CreateResponse& r) {
  base::Json o = base::Json::object();
  Put(o, "id", r.ID);
  Put(o, "code", r.Code);
  Put(o, "codeDisplay", r.CodeDisplay);
  Put(o, "claimUrl", r.ClaimURL);
  Put(o, "token", r.Token);
  Put(o, "expiresAt", r.ExpiresAt);
  Put(o, "anonymousLimitBytes", r.AnonymousLimitBytes);
  Put(o, "incremental", r.Incremental, Omit::Empty);
  Put(o, "parent", r.Parent, Omit::Empty);
  Put(o, "chainLength", r.ChainLength, Omit::Empty);
  Put(o, "fullReason", r.FullReason, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, CreateResponse& x) {
  return Reader(j)("id", x.ID)("code", x.Code)("codeDisplay", x.CodeDisplay)("claimUrl", x.ClaimURL)("token", x.Token)(
             "expiresAt", x.ExpiresAt)("anonymousLimitBytes", x.AnonymousLimitBytes)("incremental", x.Incremental)(
             "parent", x.Parent)("chainLength", x.ChainLength)("fullReason", x.FullReason)
      .Status();
}

base::Json ToJson(const BeginRequest& r) {
  base::Json o = base::Json::object();
  Put(o, "plannedBytes", r.PlannedBytes);
  return o;
}
base::Status FromJson(const base::Json& j, BeginRequest& x) {
  return Reader(j)("plannedBytes", x.PlannedBytes).Status();
}

base::Json ToJson(const BeginResponse& r) {
  base::Json o = base::Json::object();
  Put(o, "partSize", r.PartSize);
  Put(o, "storage", r.Storage);
  return o;
}
base::Status FromJson(const base::Json& j, BeginResponse& x) {
  return Reader(j)("partSize", x.PartSize)("storage", x.Storage).Status();
}

base::Json ToJson(const PartRequest& r) {
  base::Json o = base::Json::object();
  Put(o, "part", r.Part);
  Put(o, "size", r.Size);
  Put(o, "md5", r.MD5);
  return o;
}
base::Status FromJson(const base::Json& j, PartRequest& x) {
  return Reader(j)("part", x.Part)("size", x.Size)("md5", x.MD5).Status();
}

base::Json ToJson(const PartResponse& r) {
  base::Json o = base::Json::object();
  Put(o, "url", r.URL);
  Put(o, "headers", r.Headers);
  return o;
}
base::Status FromJson(const base::Json& j, PartResponse& x) {
  return Reader(j)("url", x.URL)("headers", x.Headers).Status();
}

base::Json ToJson(const CompleteRequest& r) {
  base::Json o = base::Json::object();
  Put(o, "parts", r.Parts);
  Put(o, "size", r.Size);
  return o;
}
base::Status FromJson(const base::Json& j, CompleteRequest& x) {
  return Reader(j)("parts", x.Parts)("size", x.Size).Status();
}

base::Json ToJson(const StatusResponse& r) {
  base::Json o = base::Json::object();
  Put(o, "status", r.Status);
  Put(o, "claimed", r.Claimed);
  Put(o, "claimedBy", r.ClaimedBy, Omit::Empty);
  Put(o, "expiresAt", r.ExpiresAt, Omit::Zero);
  Put(o, "bytesUploaded", r.BytesUploaded);
  Put(o, "size", r.Size);
  Put(o, "records", r.Records);
  Put(o, "capturedBytes", r.CapturedBytes);
  Put(o, "error", r.Error, Omit::Empty);
  return o;
}
base::Status FromJson(const base::Json& j, StatusResponse& x) {
  return Reader(j)("status", x.Status)("claimed", x.Claimed)("claimedBy", x.ClaimedBy)("expiresAt", x.ExpiresAt)(
             "bytesUploaded", x.BytesUploaded)("size", x.Size)("records", x.Records)("capturedBytes", x.CapturedBytes)(
             "error", x.Error)
      .Status();
}

base::Json ToJson(const ErrorResponse& r) {
  base::Json o = base::Json::object();
  Put(o, "error", r.Error);
  Put(o, "code", r.Code);
  return o;
}
base::Status FromJson(const base::Json& j, ErrorResponse& x) {
  return Reader(j)("error", x.Error)("code", x.Code).Status();
}

}  // namespace uploadapi

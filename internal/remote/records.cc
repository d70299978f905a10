// The JSON of the image server's replies.
#include "internal/remote/remote.h"
#include "internal/uploadapi/jsonio.h"

namespace remote {

namespace jsonio = uploadapi::jsonio;

base::Json ToJson(const PingInfo& p) {
  base::Json o = base::Json::object();
  jsonio::Put(o, "server", p.Server);
  jsonio::Put(o, "version", p.Version);
  jsonio::Put(o, "freeBytes", p.FreeBytes);
  return o;
}

base::Json ToJson(const UploadResult& r) {
  base::Json o = base::Json::object();
  jsonio::Put(o, "name", r.Name);
  jsonio::Put(o, "size", r.Size);
  jsonio::Put(o, "records", r.Records);
  jsonio::Put(o, "capturedBytes", r.CapturedBytes);
  return o;
}

base::Json ToJson(const errorReply& e) {
  base::Json o = base::Json::object();
  jsonio::Put(o, "error", e.Error);
  return o;
}

namespace {

// A reply body must be a JSON object; its members are read without regard to case.
template <class R, class F>
base::Result<R> decode(std::string_view body, F&& read) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("json: expected an object");
  R r{};
  jsonio::Reader rd(*j);
  read(rd, r);
  if (auto st = rd.Status(); !st) return base::Fail(st.error());
  return r;
}

}  // namespace

base::Result<PingInfo> DecodePingInfo(std::string_view body) {
  return decode<PingInfo>(body, [](jsonio::Reader& rd, PingInfo& p) {
    rd("server", p.Server)("version", p.Version)("freeBytes", p.FreeBytes);
  });
}

base::Result<UploadResult> DecodeUploadResult(std::string_view body) {
  return decode<UploadResult>(body, [](jsonio::Reader& rd, UploadResult& r) {
    rd("name", r.Name)("size", r.Size)("records", r.Records)("capturedBytes", r.CapturedBytes);
  });
}

base::Result<errorReply> DecodeErrorReply(std::string_view body) {
  return decode<errorReply>(body, [](jsonio::Reader& rd, errorReply& e) { rd("error", e.Error); });
}

}  // namespace remote

// The JSON of the image server's replies.
#include "base/record.h"
#include "internal/remote/remote.h"

namespace remote {

constexpr base::Field<PingInfo> kPingInfo[] = {base::F<&PingInfo::Server>("server"),
                                               base::F<&PingInfo::Version>("version"),
                                               base::F<&PingInfo::FreeBytes>("freeBytes")};
QM_JSON_RECORD(PingInfo, kPingInfo)

constexpr base::Field<UploadResult> kUploadResult[] = {
    base::F<&UploadResult::Name>("name"), base::F<&UploadResult::Size>("size"),
    base::F<&UploadResult::Records>("records"), base::F<&UploadResult::CapturedBytes>("capturedBytes")};
QM_JSON_RECORD(UploadResult, kUploadResult)

constexpr base::Field<errorReply> kErrorReply[] = {base::F<&errorReply::Error>("error")};
QM_JSON_RECORD(errorReply, kErrorReply)

namespace {

// A reply body must be a JSON object (null is no reply).
template <class R>
base::Result<R> decode(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("json: expected an object");
  R r{};
  if (auto st = FromJson(*j, r); !st) return base::Fail(st.error());
  return r;
}

}  // namespace

base::Result<PingInfo> DecodePingInfo(std::string_view body) { return decode<PingInfo>(body); }
base::Result<UploadResult> DecodeUploadResult(std::string_view body) { return decode<UploadResult>(body); }
base::Result<errorReply> DecodeErrorReply(std::string_view body) { return decode<errorReply>(body); }

}  // namespace remote

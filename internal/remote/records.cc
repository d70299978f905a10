// The JSON of the image server's replies.
#include "base/record.h"
#include "internal/remote/remote.h"

namespace remote {

// These names are the wire format shared with the image server. Reading skips unknown members, so
// a name changed on one side only would not be filled in on the other.
constexpr base::Field<PingInfo> kPingInfo[] = {
    base::F<&PingInfo::Server>("server"),
    base::F<&PingInfo::Version>("version"),
    base::F<&PingInfo::FreeBytes>("freeBytes")};
QM_JSON_RECORD(PingInfo, kPingInfo)

constexpr base::Field<UploadResult> kUploadResult[] = {
    base::F<&UploadResult::Name>("name"),
    base::F<&UploadResult::Size>("size"),
    base::F<&UploadResult::Records>("records"),
    base::F<&UploadResult::CapturedBytes>("capturedBytes")};
QM_JSON_RECORD(UploadResult, kUploadResult)

constexpr base::Field<LogResult> kLogResult[] = {base::F<&LogResult::Name>("name"),
                                                 base::F<&LogResult::Size>("size")};
// LogResult has no Decode function beside the others below, as UploadLog returns only a status.
QM_JSON_RECORD(LogResult, kLogResult)

constexpr base::Field<errorReply> kErrorReply[] = {base::F<&errorReply::Error>("error")};
// From {"error":"no room"} Error becomes "no room", which the user sees as "server: no room".
QM_JSON_RECORD(errorReply, kErrorReply)

base::Result<PingInfo> DecodePingInfo(std::string_view body) { return base::ParseRecord<PingInfo>(body); }
base::Result<UploadResult> DecodeUploadResult(std::string_view body) { return base::ParseRecord<UploadResult>(body); }
base::Result<errorReply> DecodeErrorReply(std::string_view body) { return base::ParseRecord<errorReply>(body); }

}  // namespace remote

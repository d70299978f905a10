/*
 * Lays down the JSON member names, their order and the omit rules of the upload records, one
 * constant table per record. QM_JSON_RECORD ties a table to its record's ToJson and FromJson,
 * which Encode and Decode call for whole bodies. One table serves both directions, so renaming a
 * key changes what is written and what is read together. Members marked kOmitEmpty vanish from the
 * output at their zero value; the others are written even when empty or 0.
 */
#include "internal/uploadapi/upload.h"

#include "base/record.h"

namespace uploadapi {

// The order here is the order on the wire, so moving an entry changes the encoded text. The four
// unmarked members are written even when empty, while a false Gold is left out, which a reader
// sees as false again.
constexpr base::Field<CreateRequest> kCreateRequest[] = {
    base::F<&CreateRequest::Computer>("computer"),
    base::F<&CreateRequest::OS>("os"),
    base::F<&CreateRequest::Disk>("disk"),
    base::F<&CreateRequest::ClientVersion>("clientVersion"),
    base::F<&CreateRequest::Parent>("parent", base::kOmitEmpty),
    base::F<&CreateRequest::ParentSHA256>("parentSha256", base::kOmitEmpty),
    base::F<&CreateRequest::Gold>("gold", base::kOmitEmpty),
    base::F<&CreateRequest::Setup>("setup", base::kOmitEmpty),
    base::F<&CreateRequest::Joined>("joined", base::kOmitEmpty),
    base::F<&CreateRequest::Hardware>("hardware", base::kOmitEmpty)};
QM_JSON_RECORD(CreateRequest, kCreateRequest)

constexpr base::Field<CreateResponse> kCreateResponse[] = {
    base::F<&CreateResponse::ID>("id"),
    base::F<&CreateResponse::Code>("code"),
    base::F<&CreateResponse::CodeDisplay>("codeDisplay"),
    base::F<&CreateResponse::ClaimURL>("claimUrl"),
    base::F<&CreateResponse::Token>("token"),
    base::F<&CreateResponse::ExpiresAt>("expiresAt"),
    base::F<&CreateResponse::AnonymousLimitBytes>("anonymousLimitBytes"),
    base::F<&CreateResponse::Incremental>("incremental", base::kOmitEmpty),
    base::F<&CreateResponse::Parent>("parent", base::kOmitEmpty),
    base::F<&CreateResponse::ChainLength>("chainLength", base::kOmitEmpty),
    base::F<&CreateResponse::FullReason>("fullReason", base::kOmitEmpty)};
// expiresAt carries no omit mark, so the reply for an account's upload still spells out the zero
// time as 0001-01-01T00:00:00Z next to a limit of 0.
QM_JSON_RECORD(CreateResponse, kCreateResponse)

constexpr base::Field<BeginRequest> kBeginRequest[] = {base::F<&BeginRequest::PlannedBytes>("plannedBytes")};
QM_JSON_RECORD(BeginRequest, kBeginRequest)

constexpr base::Field<BeginResponse> kBeginResponse[] = {
    base::F<&BeginResponse::PartSize>("partSize"),
    base::F<&BeginResponse::Storage>("storage")};
// A partSize that is not an integer, such as 1.5 or "big", makes reading fail with an error that
// names the member.
QM_JSON_RECORD(BeginResponse, kBeginResponse)

constexpr base::Field<PartRequest> kPartRequest[] = {
    base::F<&PartRequest::Part>("part"),
    base::F<&PartRequest::Size>("size"),
    base::F<&PartRequest::MD5>("md5")};
QM_JSON_RECORD(PartRequest, kPartRequest)

constexpr base::Field<PartResponse> kPartResponse[] = {
    base::F<&PartResponse::URL>("url"),
    base::F<&PartResponse::Headers>("headers")};
QM_JSON_RECORD(PartResponse, kPartResponse)

constexpr base::Field<CompleteRequest> kCompleteRequest[] = {
    base::F<&CompleteRequest::Parts>("parts"),
    base::F<&CompleteRequest::Size>("size")};
QM_JSON_RECORD(CompleteRequest, kCompleteRequest)

constexpr base::Field<StatusResponse> kStatusResponse[] = {
    base::F<&StatusResponse::Status>("status"),
    base::F<&StatusResponse::Claimed>("claimed"),
    base::F<&StatusResponse::ClaimedBy>("claimedBy", base::kOmitEmpty),
    base::F<&StatusResponse::ExpiresAt>("expiresAt", base::kOmitEmpty),
    base::F<&StatusResponse::BytesUploaded>("bytesUploaded"),
    base::F<&StatusResponse::Size>("size"),
    base::F<&StatusResponse::Records>("records"),
    base::F<&StatusResponse::CapturedBytes>("capturedBytes"),
    base::F<&StatusResponse::Error>("error", base::kOmitEmpty)};
// Unlike in CreateResponse, a zero ExpiresAt is left out here. The counters and claimed have no
// mark, so 0 and false are sent as values.
QM_JSON_RECORD(StatusResponse, kStatusResponse)

constexpr base::Field<ErrorResponse> kErrorResponse[] = {
    base::F<&ErrorResponse::Error>("error"),
    base::F<&ErrorResponse::Code>("code")};
QM_JSON_RECORD(ErrorResponse, kErrorResponse)

}  // namespace uploadapi

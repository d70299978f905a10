// The upload API's records: asking for an upload slot, beginning it, announcing each part,
// completing it and asking for its check. Plain values; each has one list of fields
// in upload.cc that gives its JSON form (base/record.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/uploadapi/jsonio.h"

namespace uploadapi {

struct CreateRequest {
  std::string Computer;       // "computer"
  std::string OS;             // "os"
  std::string Disk;           // "disk"
  std::string ClientVersion;  // "clientVersion"
  std::string Parent;         // "parent", left out when empty
  std::string ParentSHA256;   // "parentSha256", left out when empty
  bool Gold = false;          // "gold", left out when empty
  std::string Setup;          // "setup", left out when empty
  std::string Joined;         // "joined", left out when empty
  std::string Hardware;       // "hardware", left out when empty
  bool operator==(const CreateRequest&) const = default;
};

struct CreateResponse {
  std::string ID;                   // "id"
  std::string Code;                 // "code": the claim code
  std::string CodeDisplay;          // "codeDisplay"
  std::string ClaimURL;             // "claimUrl"
  std::string Token;                // "token": authorises every later call on this upload
  base::Time ExpiresAt;             // "expiresAt"; zero when the upload belongs to an account
  int64_t AnonymousLimitBytes = 0;  // "anonymousLimitBytes"
  bool Incremental = false;         // "incremental", left out when empty
  std::string Parent;               // "parent", left out when empty
  int64_t ChainLength = 0;          // "chainLength", left out when empty
  std::string FullReason;           // "fullReason", left out when empty
  bool operator==(const CreateResponse&) const = default;
};

struct BeginRequest {
  int64_t PlannedBytes = 0;  // "plannedBytes"
  bool operator==(const BeginRequest&) const = default;
};

struct BeginResponse {
  int64_t PartSize = 0;  // "partSize": bytes of every part but the last
  std::string Storage;   // "storage": where the parts go, for the log
  bool operator==(const BeginResponse&) const = default;
};

struct PartRequest {
  int64_t Part = 0;  // "part", from 1
  int64_t Size = 0;  // "size"
  std::string MD5;   // "md5": standard base64 with padding
  bool operator==(const PartRequest&) const = default;
};

struct PartResponse {
  std::string URL;                             // "url": absolute, for one PUT
  std::map<std::string, std::string> Headers;  // "headers": to send with that PUT
  bool operator==(const PartResponse&) const = default;
};

struct CompleteRequest {
  int64_t Parts = 0;  // "parts"
  int64_t Size = 0;   // "size"
  bool operator==(const CompleteRequest&) const = default;
};

struct StatusResponse {
  std::string Status;         // "status": "verifying", "ready", or a rejection
  bool Claimed = false;       // "claimed"
  std::string ClaimedBy;      // "claimedBy", left out when empty
  base::Time ExpiresAt;       // "expiresAt", omitzero
  int64_t BytesUploaded = 0;  // "bytesUploaded"
  int64_t Size = 0;           // "size"
  int64_t Records = 0;        // "records"
  int64_t CapturedBytes = 0;  // "capturedBytes"
  std::string Error;          // "error", left out when empty
  bool operator==(const StatusResponse&) const = default;
};

// A refusal's body as the portal sends it.
struct ErrorResponse {
  std::string Error;  // "error": the message
  std::string Code;   // "code": the reason, such as "claim_required"
  bool operator==(const ErrorResponse&) const = default;
};

QM_UPLOADAPI_RECORD(CreateRequest)
QM_UPLOADAPI_RECORD(CreateResponse)
QM_UPLOADAPI_RECORD(BeginRequest)
QM_UPLOADAPI_RECORD(BeginResponse)
QM_UPLOADAPI_RECORD(PartRequest)
QM_UPLOADAPI_RECORD(PartResponse)
QM_UPLOADAPI_RECORD(CompleteRequest)
QM_UPLOADAPI_RECORD(StatusResponse)
QM_UPLOADAPI_RECORD(ErrorResponse)

}  // namespace uploadapi

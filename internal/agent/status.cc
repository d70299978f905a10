// The local status as JSON, for the pipe.
#include "base/record.h"
#include "internal/agent/agent.h"

namespace agent {

constexpr base::Field<LocalStatus> kLocalStatus[] = {
    base::F<&LocalStatus::Registered>("registered"),
    base::F<&LocalStatus::Connected>("connected"),
    base::F<&LocalStatus::Error>("error", base::kOmitEmpty),
    base::F<&LocalStatus::Code>("code", base::kOmitEmpty),
    base::F<&LocalStatus::CodeDisplay>("codeDisplay", base::kOmitEmpty),
    base::F<&LocalStatus::StatusURL>("statusUrl", base::kOmitEmpty),
    base::F<&LocalStatus::Owner>("owner", base::kOmitEmpty),
    base::F<&LocalStatus::DeviceID>("deviceId", base::kOmitEmpty),
    base::F<&LocalStatus::Status>("status"),
    base::F<&LocalStatus::Suggestions>("suggestions", base::kOmitEmpty),
    base::F<&LocalStatus::Scan>("scan", base::kOmitEmpty),
    base::F<&LocalStatus::ScannedAt>("scannedAt", base::kOmitEmpty),
    base::F<&LocalStatus::Gathered>("gathered", base::kOmitEmpty),
    base::F<&LocalStatus::GatherErr>("gatherErr", base::kOmitEmpty)};
QM_JSON_RECORD(LocalStatus, kLocalStatus)

}  // namespace agent

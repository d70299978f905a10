// win::System: facts about the running system and process — environment variables, the
// executable's own path; later the version, firmware tables, computer name, execution state,
// domain join and driver store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/win/types.h"

namespace win {

class System {
 public:
  virtual ~System() = default;

  // GetEnvironmentVariableW: the value, or std::nullopt when it is not set. Names ignore case.
  virtual std::optional<std::string> Getenv(std::string_view name) = 0;
  // GetEnvironmentStringsW: every "NAME=value" entry of the process.
  virtual std::vector<std::string> Environ() = 0;
  // GetModuleFileNameW(NULL): the full Windows path of the running executable.
  virtual base::Result<std::string> ExecutablePath() = 0;
  // GetCurrentProcessId.
  virtual uint32_t ProcessId() = 0;
};

}  // namespace win

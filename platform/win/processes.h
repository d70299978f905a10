// win::Processes: hidden child processes with environment and creation flags, killed when a context ends; ShellExecuteW.
// Calls are added here as the modules that need them are built; each says which Windows
// function it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/win/types.h"

namespace win {

class Processes {
 public:
  virtual ~Processes() = default;
};

}  // namespace win

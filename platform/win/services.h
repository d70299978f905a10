// win::Services: the service control manager and the service dispatcher.
// Calls are added here as the modules that need them are built; each says which Windows
// function it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/win/types.h"

namespace win {

class Services {
 public:
  virtual ~Services() = default;
};

}  // namespace win

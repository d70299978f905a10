// win::Pipes: named pipes, the client's identity, the server's process id.
// Calls are added here as the modules that need them are built; each says which Windows
// function it stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/win/types.h"

namespace win {

class Pipes {
 public:
  virtual ~Pipes() = default;
};

}  // namespace win

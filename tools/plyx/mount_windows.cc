// plyx mount needs FUSE, which Windows does not have.
#include <fmt/format.h>

#include "tools/plyx/commands.h"

namespace plyxtool {

int Mount(win::Files&, const std::vector<std::string>&) {
  fmt::print(stderr, "plyx: mount is not available on Windows (it needs FUSE); restore the image with plyx restore\n");
  return 1;
}

}  // namespace plyxtool

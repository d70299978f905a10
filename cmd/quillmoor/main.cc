// Quillmoor.exe: one executable whose first argument chooses its role.
#include <string>
#include <vector>

#include "cmd/quillmoor/cli.h"
#include "platform/win/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = win::Arguments(argc, argv);
  return quillmoor::dispatch(args, win::Default());
}

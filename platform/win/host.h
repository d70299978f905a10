// win::Host bundles one implementation of each seam interface. win::Default() is the
// platform's: the real Windows calls in the Windows build, the stand-in host on Linux (chosen at
// link time). Only the programs' `main` functions call Default(); every component is handed the
// host, or just the interfaces it uses, so a test passes a fake of just what it touches.
#pragma once

#include <string>
#include <vector>

#include "platform/win/desktop.h"
#include "platform/win/files.h"
#include "platform/win/pipes.h"
#include "platform/win/processes.h"
#include "platform/win/registry.h"
#include "platform/win/security.h"
#include "platform/win/services.h"
#include "platform/win/system.h"
#include "platform/win/volumes.h"

namespace win {

class Host {
 public:
  virtual ~Host() = default;
  virtual Files& files() = 0;
  virtual Volumes& volumes() = 0;
  virtual Registry& registry() = 0;
  virtual Services& services() = 0;
  virtual Pipes& pipes() = 0;
  virtual Security& security() = 0;
  virtual Processes& processes() = 0;
  virtual System& system() = 0;
  virtual Desktop& desktop() = 0;
};

// The platform's host. On Linux it is the stand-in host of the folder named by QUILLMOOR_HOST
// (an empty host when unset); a host folder that cannot be loaded ends the process with a
// message naming the file and the problem.
Host& Default();

// The program's arguments after its name, in UTF-8; only the programs' `main` functions call it,
// with their own argc and argv. On Windows argv holds the arguments in the ANSI code page, which
// loses every character outside it, so there they are read from the UTF-16 command line
// (GetCommandLineW, split by CommandLineToArgvW, the rules by which programs quote arguments);
// elsewhere they are argv's.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace win

// A fresh stand-in host folder per test, removed when the test is done, so tests never share
// state.
//
//   testhost::TempHost h;                        // drives C: (Windows, ProgramData …) and D:
//   h.Write("drives/c/ProgramData/x.txt", "…");  // plant files by their host-folder path
//   win::Files& f = h.host().files();
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "platform/standin/standin.h"

namespace testhost {

class TempHost {
 public:
  // `extra` members are merged into the default host.json (computer name "TESTPC", elevated,
  // drives C: and D:).
  explicit TempHost(const base::Json& extra = base::Json::object());
  ~TempHost();
  TempHost(const TempHost&) = delete;
  TempHost& operator=(const TempHost&) = delete;

  const std::string& folder() const { return folder_; }
  standin::Host& host() { return *host_; }
  // Reloads host.json after a test changed it.
  void Reload();
  // Writes a file given by its path relative to the host folder (folders are made as needed).
  void Write(const std::string& rel, const std::string& data) const;
  // Reads a file given by its path relative to the host folder ("" when it is missing).
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;
  // The Linux path of a path relative to the host folder.
  std::string Path(const std::string& rel) const { return folder_ + "/" + rel; }

 private:
  std::string folder_;
  std::unique_ptr<standin::Host> host_;
};

// A new empty temporary folder (removed by the caller, or by RemoveAll).
std::string MakeTempDir(const std::string& prefix = "qm-test-");
void RemoveAll(const std::string& path);

}  // namespace testhost

#include "testing/testhost/testhost.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testhost {

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

TempHost::TempHost(const base::Json& extra) : folder_(MakeTempDir("qm-host-")) {
  base::Json desc = {{"computerName", "TESTPC"}, {"elevated", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) desc[it.key()] = it.value();
  for (const char* d : {"drives/c/Windows/System32", "drives/c/ProgramData", "drives/c/Program Files",
                        "drives/c/Users/User", "drives/c/Windows/Temp", "drives/d"}) {
    std::filesystem::create_directories(folder_ + "/" + d);
  }
  Write("host.json", desc.dump(2));
  Reload();
}

TempHost::~TempHost() {
  host_.reset();
  if (std::getenv("QM_KEEP_TEST_HOSTS") == nullptr) RemoveAll(folder_);
}

void TempHost::Reload() {
  auto h = standin::Host::Load(folder_);
  if (!h) throw std::runtime_error(h.error().Text());
  host_ = std::move(*h);
}

void TempHost::Write(const std::string& rel, const std::string& data) const {
  std::filesystem::path p = folder_ + "/" + rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string TempHost::Read(const std::string& rel) const {
  std::ifstream in(folder_ + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempHost::Exists(const std::string& rel) const { return std::filesystem::exists(folder_ + "/" + rel); }

}  // namespace testhost

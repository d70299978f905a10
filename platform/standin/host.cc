#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/standin/fleet.h"
#include "platform/standin/parts.h"
#include "platform/win/types.h"

namespace standin {

base::Result<size_t> Object::ReadAt(std::span<std::byte>, uint64_t) { return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION)); }
base::Result<size_t> Object::WriteAt(std::span<const std::byte>, uint64_t) {
  return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
}
base::Result<size_t> Object::DeviceIoControl(uint32_t, std::span<const std::byte>, std::span<std::byte>, size_t*) {
  return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION));
}
base::Status Object::Flush() { return {}; }
base::Result<uint64_t> Object::Size() { return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION)); }
base::Status Object::SetEndOfFile(uint64_t) { return base::Fail(win::Errno(win::ERROR_INVALID_FUNCTION)); }

win::Handle HandleTable::Add(std::shared_ptr<Object> obj) {
  std::lock_guard l(mu_);
  win::Handle h = next_;
  next_ += 4;
  objects_.emplace(h, std::move(obj));
  return h;
}
std::shared_ptr<Object> HandleTable::Get(win::Handle h) const {
  std::lock_guard l(mu_);
  auto it = objects_.find(h);
  return it == objects_.end() ? nullptr : it->second;
}
bool HandleTable::Remove(win::Handle h) {
  std::lock_guard l(mu_);
  return objects_.erase(h) > 0;
}
size_t HandleTable::Count() const {
  std::lock_guard l(mu_);
  return objects_.size();
}

struct Host::Parts {
  std::unique_ptr<win::Files> files;
  std::unique_ptr<win::Volumes> volumes;
  std::unique_ptr<win::Registry> registry;
  std::unique_ptr<win::Services> services;
  std::unique_ptr<win::Pipes> pipes;
  std::unique_ptr<win::Security> security;
  std::unique_ptr<win::Processes> processes;
  std::unique_ptr<win::System> system;
  std::unique_ptr<win::Desktop> desktop;
};

Host::Host() = default;
Host::~Host() = default;

win::Files& Host::files() { return *parts_->files; }
win::Volumes& Host::volumes() { return *parts_->volumes; }
win::Registry& Host::registry() { return *parts_->registry; }
win::Services& Host::services() { return *parts_->services; }
win::Pipes& Host::pipes() { return *parts_->pipes; }
win::Security& Host::security() { return *parts_->security; }
win::Processes& Host::processes() { return *parts_->processes; }
win::System& Host::system() { return *parts_->system; }
win::Desktop& Host::desktop() { return *parts_->desktop; }

std::optional<base::Result<std::vector<win::FileInfo>>> Host::ListDevice(std::string_view path) {
  for (auto& p : providers_) {
    if (auto r = p->List(path)) return r;
  }
  return std::nullopt;
}

void Host::AddDeviceProvider(std::unique_ptr<DeviceProvider> p) { providers_.push_back(std::move(p)); }

std::optional<base::Result<std::shared_ptr<Object>>> Host::OpenDevice(std::string_view path, uint32_t access,
                                                                      uint32_t share, uint32_t flags) {
  for (auto& p : providers_) {
    if (auto r = p->OpenShared(path, access, share, flags)) return r;
  }
  return std::nullopt;
}

base::Status Host::Init(std::string folder, HostDescription desc) {
  folder_ = std::move(folder);
  desc_ = std::move(desc);
  elevated_ = desc_.process.elevated;
  cwd_ = desc_.process.currentDirectory;
  // Drive letters: every folder drives/<letter>, then the "drives" member (letter -> folder,
  // relative to the host folder or absolute), and Z: for the Linux root.
  if (!folder_.empty()) {
    for (char c = 'a'; c <= 'z'; ++c) {
      std::string d = folder_ + "/drives/" + c;
      if (access(d.c_str(), F_OK) == 0) drives_[static_cast<char>(c - 'a' + 'A')] = d;
    }
  }
  for (const auto& [letter, dir] : desc_.storage.drives) {
    std::string f = dir;
    if (!f.empty() && f[0] != '/') f = folder_ + "/" + f;
    drives_[letter] = std::move(f);
  }
  drives_.insert_or_assign('Z', std::string(1, '/'));

  auto disks = Disks::Load(*this);
  if (!disks) return base::Fail(disks.error());
  disks_ = std::move(*disks);
  AddDeviceProvider(NewDiskDevices(*this));

  parts_ = std::make_unique<Parts>();
  parts_->files = NewFiles(*this);
  parts_->registry = NewRegistry(*this);  // before the system, whose computer names it holds
  parts_->system = NewSystem(*this);
  parts_->volumes = NewVolumes(*this);
  parts_->services = NewServices(*this);
  parts_->pipes = NewPipes(*this);
  parts_->security = NewSecurity(*this);
  parts_->processes = NewProcesses(*this);
  parts_->desktop = NewDesktop(*this);
  SeedFleet(*this);
  return {};
}

base::Result<std::unique_ptr<Host>> Host::Load(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  auto desc = ReadHostDescriptionFile(folder + "/host.json");
  if (!desc) return base::Fail(desc.error());
  return Load(std::move(folder), std::move(*desc));
}

base::Result<std::unique_ptr<Host>> Host::Load(std::string folder, HostDescription desc) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::unique_ptr<Host> h(new Host());
  if (auto st = h->Init(std::move(folder), std::move(desc)); !st) return base::Fail(st.error());
  return h;
}

std::unique_ptr<Host> Host::Empty() {
  std::unique_ptr<Host> h(new Host());
  base::Ignore(h->Init("", HostDescription()));  // an empty host has nothing to load
  return h;
}

}  // namespace standin

namespace win {

Host& Default() {
  static Host* host = [] {
    const char* dir = std::getenv("QUILLMOOR_HOST");
    if (dir == nullptr || *dir == 0) return static_cast<Host*>(standin::Host::Empty().release());
    auto h = standin::Host::Load(dir);
    if (!h) {
      std::fprintf(stderr, "stand-in host: %s\n", h.error().Text().c_str());
      std::exit(2);
    }
    return static_cast<Host*>(h->release());
  }();
  return *host;
}

// The stand-in speaks Windows' English messages from the table.
std::string ErrorText(uint32_t code) { return TableErrorText(code); }

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace win

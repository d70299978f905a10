#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "platform/standin/disks.h"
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

std::optional<base::Result<std::shared_ptr<Object>>> Host::OpenDevice(std::string_view path, uint32_t access) {
  for (auto& p : providers_) {
    if (auto r = p->Open(path, access)) return r;
  }
  return std::nullopt;
}

base::Status Host::Init(std::string folder, base::Json desc) {
  folder_ = std::move(folder);
  desc_ = std::move(desc);
  std::string file = folder_.empty() ? "host.json" : folder_ + "/host.json";
  auto bad = [&](std::string_view what) { return base::Fail("host description {}: {}", file, what); };
  if (!desc_.is_object()) return bad("the document is not a JSON object");

  if (const auto* e = base::Member(desc_, "elevated")) {
    if (!e->is_boolean()) return bad("\"elevated\" must be true or false");
    elevated_ = e->get<bool>();
  }
  if (const auto* c = base::Member(desc_, "currentDirectory")) {
    if (!c->is_string()) return bad("\"currentDirectory\" must be a text");
    cwd_ = c->get<std::string>();
  }
  if (const auto* env = base::Member(desc_, "environment"); env && !env->is_object()) {
    return bad("\"environment\" must be an object of texts");
  } else if (env) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!it->is_string()) return bad(fmt::format("environment value {} must be a text", it.key()));
    }
  }
  // Drive letters: every folder drives/<letter>, then the "drives" member (letter -> folder,
  // relative to the host folder or absolute), and Z: for the Linux root.
  if (!folder_.empty()) {
    for (char c = 'a'; c <= 'z'; ++c) {
      std::string d = folder_ + "/drives/" + c;
      if (access(d.c_str(), F_OK) == 0) drives_[static_cast<char>(c - 'a' + 'A')] = d;
    }
  }
  if (const auto* dr = base::Member(desc_, "drives")) {
    if (!dr->is_object()) return bad("\"drives\" must be an object of letter to folder");
    for (auto it = dr->begin(); it != dr->end(); ++it) {
      const std::string& k = it.key();
      if (k.size() < 1 || !std::isalpha(static_cast<unsigned char>(k[0])) || (k.size() > 1 && k != std::string(1, k[0]) + ":") ||
          !it->is_string()) {
        return bad(fmt::format("drive {} must be a letter mapped to a folder", base::Quote(k)));
      }
      std::string f = it->get<std::string>();
      if (!f.empty() && f[0] != '/') f = folder_ + "/" + f;
      drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])))] = f;
    }
  }
  drives_['Z'] = "/";

  auto disks = Disks::Load(*this);
  if (!disks) return base::Fail(disks.error());
  disks_ = std::move(*disks);
  AddDeviceProvider(NewDiskDevices(*this));

  parts_ = std::make_unique<Parts>();
  parts_->files = NewFiles(*this);
  parts_->system = NewSystem(*this);
  parts_->volumes = NewVolumes(*this);
  parts_->registry = NewRegistry(*this);
  parts_->services = NewServices(*this);
  parts_->pipes = NewPipes(*this);
  parts_->security = NewSecurity(*this);
  parts_->processes = NewProcesses(*this);
  parts_->desktop = NewDesktop(*this);
  return {};
}

base::Result<std::unique_ptr<Host>> Host::Load(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string file = folder + "/host.json";
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return base::Fail("reading host description {}: {}", file, std::strerror(errno));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail("host description {}: {}", file, j.error());
  std::unique_ptr<Host> h(new Host());
  if (auto st = h->Init(std::move(folder), std::move(*j)); !st) return base::Fail(st.error());
  return h;
}

std::unique_ptr<Host> Host::Empty() {
  std::unique_ptr<Host> h(new Host());
  (void)h->Init("", base::Json::object());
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

}  // namespace win

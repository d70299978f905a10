// win::Registry of the stand-in: the registry is the JSON file "registry.json" of the host
// folder, read afresh when another process changed it and rewritten whole (".tmp" and rename,
// under a lock file) on every change, so every process of one host sees one registry.
//
//   {"HKEY_LOCAL_MACHINE": {"keys": {"SOFTWARE": {...}}, "values": {"Name": {"type": "REG_SZ",
//    "data": "text"}}}}
//
// Data is a text for REG_SZ and REG_EXPAND_SZ, a number for REG_DWORD and REG_QWORD, a list of
// texts for REG_MULTI_SZ and hexadecimal for anything else. Until the file exists the registry
// is the one host.json describes: its "registry" member in the same form over a default holding
// the Windows version values of its "windows" member. Keys under HKEY_LOCAL_MACHINE open for
// writing only when the process is elevated.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/registry.h"

namespace standin {

namespace {

// Answered when a handle is still open but its path no longer leads to a key in the tree, for
// instance after another process deleted it.
constexpr uint32_t ERROR_KEY_DELETED = 1018;
// A single one of these bits in the access mask makes an open count as writing, both for the
// elevation test in Open and for the later test in Change.
constexpr uint32_t kWriteAccess = win::KEY_SET_VALUE | win::KEY_CREATE_SUB_KEY | 0x00010000 /* DELETE */;

struct RootName {
  win::Handle h;
  const char* name;
};
constexpr RootName kRoots[] = {{win::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
                               {win::HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
                               {win::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
                               {win::HKEY_USERS, "HKEY_USERS"}};

// The null result doubles as the test for "not a predefined key"; CloseKey, KeyOf and Change
// branch on it.
const char* RootOf(win::Handle h) {
  for (const auto& r : kRoots) {
    if (r.h == h) return r.name;
  }
  return nullptr;
}

const char* TypeName(uint32_t t) {
  switch (t) {
    case win::REG_NONE: return "REG_NONE";
    case win::REG_SZ: return "REG_SZ";
    case win::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case win::REG_BINARY: return "REG_BINARY";
    case win::REG_DWORD: return "REG_DWORD";
    case win::REG_MULTI_SZ: return "REG_MULTI_SZ";
    case win::REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

std::optional<uint32_t> TypeOf(std::string_view name) {
  // Each type listed here needs a case in TypeName, since its result goes straight into the
  // comparison and must not be null.
  for (uint32_t t : {win::REG_NONE, win::REG_SZ, win::REG_EXPAND_SZ, win::REG_BINARY, win::REG_DWORD, win::REG_MULTI_SZ,
                     win::REG_QWORD}) {
    if (base::EqualFoldASCII(TypeName(t), name)) return t;
  }
  return std::nullopt;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes do no harm:
// "SOFTWARE\Microsoft\" gives "SOFTWARE" at 0 to 8, "Microsoft" at 9 to 18, and nothing for the
// empty rest at 19. An empty path gives an empty list, which Open takes as the root key itself and
// DeleteTree refuses.
std::vector<std::string> SplitKey(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The member of an object named `name` without regard to case.
base::Json* FindFold(base::Json& obj, std::string_view name) {
  // A member of the wrong shape in a hand-written file thus reads as holding nothing. The pointer
  // returned points into `obj` and is good only until the tree is changed or loaded again.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// One step down a path: subkeys lie under "keys", not directly in the node, so a value and a
// subkey may share a name.
base::Json* Child(base::Json& node, std::string_view name) {
  base::Json* keys = FindFold(node, "keys");
  return keys ? FindFold(*keys, name) : nullptr;
}

// Encodes a value into its JSON form, and back.
base::Json EncodeValue(uint32_t type, std::span<const std::byte> data) {
  base::Json v = base::Json::object();
  const char* tn = TypeName(type);
  v["type"] = tn ? std::string(tn) : fmt::format("{}", type);
  // Reads the bytes as a little-endian number, the order registry data has: 01 02 00 00 becomes
  // 0x0201, or 513.
  auto num = [&](size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n && i < data.size(); ++i) x |= std::to_integer<uint64_t>(data[i]) << (8 * i);
    return x;
  };
  // The readable forms are used only when the length fits the type. Text of an odd byte count
  // cannot be UTF-16, so it falls through to hexadecimal, which loses no byte.
  if ((type == win::REG_SZ || type == win::REG_EXPAND_SZ) && data.size() % 2 == 0) {
    v["data"] = win::RegStringFromData(data);
  } else if (type == win::REG_DWORD && data.size() == 4) {
    v["data"] = num(4);
  } else if (type == win::REG_QWORD && data.size() == 8) {
    v["data"] = num(8);
  } else if (type == win::REG_MULTI_SZ && data.size() % 2 == 0) {
    base::Json list = base::Json::array();
    std::u16string w;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      w.push_back(static_cast<char16_t>(std::to_integer<uint16_t>(data[i]) | std::to_integer<uint16_t>(data[i + 1]) << 8));
    }
    size_t s = 0;
    // Cuts the list at its NULs and stops at the first empty text, which marks the end: the units
    // a, 0, b, 0, 0 give "a" and "b", then e equals s at 4. A last text without its NUL is taken
    // up to the end of the data.
    while (s < w.size()) {
      size_t e = w.find(u'\0', s);
      if (e == std::u16string::npos) e = w.size();
      if (e == s) break;
      list.push_back(base::FromUTF16(std::u16string_view(w).substr(s, e - s)));
      s = e + 1;
    }
    v["data"] = list;
  } else {
    v["data"] = base::Hex(data);
  }
  return v;
}

std::optional<win::RegValue> DecodeValue(const base::Json& v) {
  const base::Json* t = base::Member(v, "type");
  const base::Json* d = base::Member(v, "data");
  if (!t || !t->is_string()) return std::nullopt;
  win::RegValue out;
  if (auto ty = TypeOf(t->get<std::string>())) {
    out.type = *ty;
  } else {
    return std::nullopt;
  }
  // The reverse of num in EncodeValue: 513 with n = 4 gives 01 02 00 00. With n = 4 the bits above
  // the low 32 are dropped.
  auto put = [&](uint64_t x, size_t n) {
    for (size_t i = 0; i < n; ++i) out.data.push_back(std::byte((x >> (8 * i)) & 0xFF));
  };
  switch (out.type) {
    case win::REG_SZ:
    case win::REG_EXPAND_SZ:
      if (!d || !d->is_string()) return std::nullopt;
      out.data = win::RegStringData(d->get<std::string>());
      break;
    case win::REG_DWORD:
    case win::REG_QWORD:
      if (!d || !d->is_number_integer()) return std::nullopt;
      put(d->get<uint64_t>(), out.type == win::REG_DWORD ? 4 : 8);
      break;
    case win::REG_MULTI_SZ:
      if (!d || !d->is_array()) return std::nullopt;
      for (const auto& s : *d) {
        if (!s.is_string()) return std::nullopt;
        auto part = win::RegStringData(s.get<std::string>());
        out.data.insert(out.data.end(), part.begin(), part.end());
      }
      // These two bytes are the UTF-16 NUL that closes the list; an empty list consists of them
      // alone.
      out.data.push_back(std::byte{0});
      out.data.push_back(std::byte{0});
      break;
    default:
      // Reached by REG_NONE and REG_BINARY. Missing data, or data that is not a text, gives an
      // empty value, while a text that is not hexadecimal makes the whole value fail.
      if (d && d->is_string()) {
        auto b = base::ParseHex(d->get<std::string>());
        if (!b) return std::nullopt;
        out.data = std::move(*b);
      }
  }
  return out;
}

// Merges `over` into `into` (keys and values of `over` win).
void Merge(base::Json& into, const base::Json& over) {
  // Anything but an object leaves `into` as it was, so the default registry stands when the host
  // describes none.
  if (!over.is_object()) return;
  for (auto it = over.begin(); it != over.end(); ++it) {
    // Matching without case makes "software" in `over` land in the existing "SOFTWARE" instead of
    // adding a second key that lookups might never reach.
    base::Json* mine = FindFold(into, it.key());
    // The recursion goes into single values too, so `over` may give just a part: {"UBR": {"data":
    // 7}} changes the number and keeps the type REG_DWORD. "data" itself is replaced outright.
    if (mine && mine->is_object() && it->is_object() && it.key() != "data") {
      Merge(*mine, *it);
    } else if (mine) {
      *mine = *it;
    } else {
      into[it.key()] = *it;
    }
  }
}

base::Json DefaultRegistry(const HostDescription& desc) {
  const WindowsDescription& w = desc.windows;
  // The build is stored as text under two names, whereas major, minor and UBR are numbers: build
  // 19045 gives REG_SZ "19045" in both CurrentBuildNumber and CurrentBuild.
  uint64_t build = w.build;
  auto sz = [](std::string s) { return base::Json{{"type", "REG_SZ"}, {"data", std::move(s)}}; };
  auto dw = [](uint64_t x) { return base::Json{{"type", "REG_DWORD"}, {"data", x}}; };
  base::Json values = {
      {"ProductName", sz(w.productName)},
      {"EditionID", sz(w.editionId)},
      {"DisplayVersion", sz(w.displayVersion)},
      {"CurrentMajorVersionNumber", dw(w.major)},
      {"CurrentMinorVersionNumber", dw(w.minor)},
      {"CurrentBuildNumber", sz(std::to_string(build))},
      {"CurrentBuild", sz(std::to_string(build))},
      {"UBR", dw(w.ubr)},
      {"InstallationType", sz("Client")},
  };
  base::Json ntcv = {{"keys", base::Json::object()}, {"values", values}};
  base::Json empty = {{"keys", base::Json::object()}, {"values", base::Json::object()}};
  base::Json run = empty;
  base::Json cv = {{"keys", {{"Run", run}}}, {"values", base::Json::object()}};
  // The computer's names where Windows keeps them: in effect, and for the next start.
  auto [hostName, netbios] = DescribedNames(desc);
  auto key = [&](base::Json keys, base::Json vals) { return base::Json{{"keys", std::move(keys)}, {"values", std::move(vals)}}; };
  // The TCP/IP parameters carry the host name, the two ComputerName keys below carry the NetBIOS
  // name; both come from one DescribedNames call so that they agree.
  base::Json tcpip = key(base::Json::object(), {{"Hostname", sz(hostName)}, {"NV Hostname", sz(hostName)}});
  base::Json names = key({{"ComputerName", key(base::Json::object(), {{"ComputerName", sz(netbios)}})},
                          {"ActiveComputerName", key(base::Json::object(), {{"ComputerName", sz(netbios)}})}},
                         base::Json::object());
  base::Json ccs = key({{"Services", key({{"Tcpip", key({{"Parameters", tcpip}}, base::Json::object())}}, base::Json::object())},
                        {"Control", key({{"ComputerName", names}}, base::Json::object())}},
                       base::Json::object());
  base::Json system = key({{"CurrentControlSet", ccs}}, base::Json::object());
  // The root names sit at the top level, not under a "keys" member, because Node looks up the
  // first path element directly in the tree.
  base::Json reg = {
      {"HKEY_LOCAL_MACHINE",
       {{"keys",
         {{"SOFTWARE",
           {{"keys",
             {{"Microsoft",
               {{"keys", {{"Windows NT", {{"keys", {{"CurrentVersion", ntcv}}}, {"values", base::Json::object()}}},
                          {"Windows", {{"keys", {{"CurrentVersion", cv}}}, {"values", base::Json::object()}}}}},
                {"values", base::Json::object()}}}}},
            {"values", base::Json::object()}}},
          {"SYSTEM", system},
          {"SAM", empty},
          {"SECURITY", empty}}},
        {"values", base::Json::object()}}},
      {"HKEY_CURRENT_USER", {{"keys", {{"Software", empty}}}, {"values", base::Json::object()}}},
      {"HKEY_CLASSES_ROOT", empty},
      {"HKEY_USERS", {{"keys", {{".DEFAULT", empty}, {"S-1-5-18", empty}}}, {"values", base::Json::object()}}},
  };
  // Merged last so that the host's own entries win over the defaults built above.
  Merge(reg, desc.registry);
  return reg;
}

// An open handle stands for a path, not for a node, because Load may replace the whole tree and
// would leave node pointers dangling. Each operation therefore walks its path again after Load.
// Changes follow a fixed order: mu_, the file lock, Load, the edit, Save.
class StandinRegistry : public win::Registry {
 public:
  explicit StandinRegistry(Host& host) : host_(host) {
    // Without a folder file_ stays empty and the registry lives in memory only: Lock does nothing,
    // Load builds the default once, and Save succeeds without writing.
    if (!host.folder().empty()) file_ = host.folder() + "/registry.json";
  }

  base::Result<win::Handle> OpenKey(win::Handle root, std::string_view subkey, uint32_t access) override {
    return Open(root, subkey, access, false);
  }
  base::Result<win::Handle> CreateKey(win::Handle root, std::string_view subkey, uint32_t access) override {
    return Open(root, subkey, access, true);
  }

  base::Status CloseKey(win::Handle key) override {
    // Predefined keys are constants that never enter keys_, so closing one succeeds and leaves it
    // usable. Closing an opened handle twice fails the second time.
    if (RootOf(key)) return {};
    std::lock_guard l(mu_);
    if (keys_.erase(key) == 0) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return {};
  }

  base::Result<win::RegValue> QueryValue(win::Handle key, std::string_view name) override {
    std::lock_guard l(mu_);
    auto k = KeyOf(key);
    if (!k) return base::Fail(k.error());
    // Reading takes no file lock: Save renames a finished file into place, so a reader opens
    // either the old text or the new one, not a half-written one.
    Load();
    base::Json* node = Node(**k);
    if (!node) return base::Fail(win::Errno(ERROR_KEY_DELETED));
    base::Json* values = FindFold(*node, "values");
    base::Json* v = values ? FindFold(*values, name) : nullptr;
    if (!v) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    auto out = DecodeValue(*v);
    if (!out) return base::Fail(win::Errno(win::ERROR_INVALID_DATATYPE));
    return *out;
  }

  base::Status SetValue(win::Handle key, std::string_view name, uint32_t type, std::span<const std::byte> data) override {
    return Change(key, true, [&](base::Json& node) -> base::Status {
      base::Json* values = FindFold(node, "values");
      if (!values) values = &(node["values"] = base::Json::object());
      // An existing value keeps the spelling it was created with: setting "productname" overwrites
      // "ProductName" rather than adding a second entry.
      if (base::Json* v = FindFold(*values, name)) {
        *v = EncodeValue(type, data);
      } else {
        (*values)[std::string(name)] = EncodeValue(type, data);
      }
      return {};
    });
  }

  base::Status DeleteValue(win::Handle key, std::string_view name) override {
    return Change(key, true, [&](base::Json& node) -> base::Status {
      base::Json* values = FindFold(node, "values");
      if (values) {
        for (auto it = values->begin(); it != values->end(); ++it) {
          if (base::EqualFoldASCII(it.key(), name)) {
            // Erasing invalidates the iterator, so the loop must end here.
            values->erase(it);
            return {};
          }
        }
      }
      // A failure returned from here makes Change skip Save, so the file is not rewritten for
      // nothing.
      return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    });
  }

  base::Status DeleteTree(win::Handle root, std::string_view subkey) override {
    std::lock_guard l(mu_);
    auto k = KeyOf(root);
    if (!k) return base::Fail(k.error());
    // A copy, because the parent's path is appended below and KeyOf points at the stored path of
    // the handle.
    auto path = **k;
    auto els = SplitKey(subkey);
    // With no subkey named, the target would be the open key itself, which is refused.
    if (els.empty()) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    // The first element is the root's name even for a handle opened deep below it, so this covers
    // such handles too.
    if (base::EqualFoldASCII(path.front(), "HKEY_LOCAL_MACHINE") && !host_.elevated()) {
      return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    }
    // Builds the path of the parent, whose "keys" holds the entry to erase: HKEY_CURRENT_USER with
    // "Software\App\Old" gives HKEY_CURRENT_USER, Software, App, and "Old" is then erased with all
    // it contains.
    for (size_t i = 0; i + 1 < els.size(); ++i) path.push_back(els[i]);
    Lock lock(file_);
    Load();
    base::Json* parent = Node(path);
    base::Json* keys = parent ? FindFold(*parent, "keys") : nullptr;
    if (keys) {
      for (auto it = keys->begin(); it != keys->end(); ++it) {
        if (base::EqualFoldASCII(it.key(), els.back())) {
          keys->erase(it);
          return Save();
        }
      }
    }
    return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
  }

  base::Result<std::vector<std::string>> EnumKeys(win::Handle key) override { return Names(key, "keys"); }
  base::Result<std::vector<std::string>> EnumValues(win::Handle key) override { return Names(key, "values"); }

  base::Status FlushKey(win::Handle key) override {
    std::lock_guard l(mu_);
    auto k = KeyOf(key);
    if (!k) return base::Fail(k.error());
    Load();
    if (!Node(**k)) return base::Fail(win::Errno(ERROR_KEY_DELETED));
    // Save has already written and synced this process's changes, so nothing is pending in memory;
    // this only syncs the file as it now stands. A file that does not exist yet is no failure.
    if (!file_.empty()) {
      int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    return {};
  }

 private:
  struct OpenKeyState {
    std::vector<std::string> path;  // root name first
    // The mask as the caller asked for it, kept because Change decides by it whether the handle
    // may write.
    uint32_t access = 0;
  };

  // An advisory lock on "registry.json.lock" held for one read-modify-write.
  class Lock {
   public:
    explicit Lock(const std::string& file) {
      if (file.empty()) return;
      // The lock needs a file of its own: registry.json is replaced by rename, and a lock on it
      // would stay with the old file while the next process locked the new one.
      fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      // Waits until the present holder is done.
      if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~Lock() {
      // Closing the descriptor releases the lock. O_CLOEXEC above keeps a program started
      // meanwhile from inheriting it and holding the lock on.
      if (fd_ >= 0) ::close(fd_);
    }

   private:
    int fd_ = -1;
  };

  base::Result<win::Handle> Open(win::Handle root, std::string_view subkey, uint32_t access, bool create) {
    std::lock_guard l(mu_);
    auto k = KeyOf(root);
    if (!k) return base::Fail(k.error());
    OpenKeyState st{**k, access};
    // An empty subkey adds nothing, so the result is a second handle to the same key, with its own
    // access mask.
    for (auto& e : SplitKey(subkey)) st.path.push_back(std::move(e));
    // Creating counts as writing whatever access was asked, as it may have to add keys.
    bool write = create || (access & kWriteAccess) != 0;
    if (write && base::EqualFoldASCII(st.path.front(), "HKEY_LOCAL_MACHINE") && !host_.elevated()) {
      return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    }
    // A plain open changes nothing and needs no lock; the empty name makes Lock idle. The object
    // is declared here, not inside a branch, so that it lasts from Load through Save.
    Lock lock(create ? file_ : std::string());
    Load();
    if (!Node(st.path)) {
      if (!create) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
      base::Json* node = &reg_[st.path.front()];
      // Adds each missing level on the way down: "Software\A\B" where only Software exists creates
      // A, then B inside it. Levels found keep their spelling. If the whole path exists already,
      // this is skipped and nothing is written.
      for (size_t i = 1; i < st.path.size(); ++i) {
        base::Json* keys = FindFold(*node, "keys");
        if (!keys) keys = &((*node)["keys"] = base::Json::object());
        base::Json* next = FindFold(*keys, st.path[i]);
        if (!next) next = &((*keys)[st.path[i]] = base::Json{{"keys", base::Json::object()}, {"values", base::Json::object()}});
        node = next;
      }
      // Saved before a handle is given out, so a failed write yields an error and no handle.
      if (auto s = Save(); !s) return base::Fail(s.error());
    }
    // Numbers only go up, 0x2000, then 0x2004, so a closed handle is not mistaken for a newer one.
    win::Handle h = next_;
    next_ += 4;
    keys_.emplace(h, std::move(st));
    return h;
  }

  // The key an open handle (or a predefined key) names. Requires mu_.
  base::Result<const std::vector<std::string>*> KeyOf(win::Handle h) {
    if (const char* r = RootOf(h)) {
      // Predefined keys get their one-element path on first use and keep it in roots_, so that the
      // pointer returned here outlives the call just as one into keys_ does.
      auto& p = roots_[r];
      if (p.empty()) p.push_back(r);
      return &p;
    }
    auto it = keys_.find(h);
    if (it == keys_.end()) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return &it->second.path;
  }

  // Null as soon as one step is missing. The path must not be empty, and the pointer must not be
  // kept across a Load.
  base::Json* Node(const std::vector<std::string>& path) {
    base::Json* node = FindFold(reg_, path.front());
    for (size_t i = 1; node && i < path.size(); ++i) node = Child(*node, path[i]);
    return node;
  }

  // The common frame of SetValue and DeleteValue: finds the key, checks the right to write, and
  // hands `f` the node of a freshly loaded tree. Only when `f` succeeds is the tree saved.
  template <class F>
  base::Status Change(win::Handle key, bool needs_write, F f) {
    std::lock_guard l(mu_);
    auto it = keys_.find(key);
    std::vector<std::string> path;
    if (it != keys_.end()) {
      // Elevation is not tested again for opened handles, since Open refused write access under
      // HKEY_LOCAL_MACHINE without it.
      if (needs_write && (it->second.access & kWriteAccess) == 0) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
      path = it->second.path;
    } else if (const char* r = RootOf(key)) {
      // A predefined key has no access mask of its own, so elevation is tested here instead.
      if (needs_write && std::string_view(r) == "HKEY_LOCAL_MACHINE" && !host_.elevated()) {
        return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
      }
      path = {r};
    } else {
      return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    }
    // Must come before Load: a change another process saved between the two would otherwise be
    // overwritten by the older tree.
    Lock lock(file_);
    Load();
    base::Json* node = Node(path);
    if (!node) return base::Fail(win::Errno(ERROR_KEY_DELETED));
    if (auto s = f(*node); !s) return s;
    return Save();
  }

  base::Result<std::vector<std::string>> Names(win::Handle key, const char* member) {
    std::lock_guard l(mu_);
    auto k = KeyOf(key);
    if (!k) return base::Fail(k.error());
    Load();
    base::Json* node = Node(**k);
    if (!node) return base::Fail(win::Errno(ERROR_KEY_DELETED));
    std::vector<std::string> out;
    // A key without this member has simply no names, which gives an empty list and no error.
    if (base::Json* m = FindFold(*node, member); m && m->is_object()) {
      for (auto it = m->begin(); it != m->end(); ++it) out.push_back(it.key());
    }
    return out;
  }

  // Reads registry.json when it changed since the last read. Requires mu_.
  void Load() {
    struct stat st;
    if (file_.empty() || ::stat(file_.c_str(), &st) != 0) {
      // The default is built once; later calls keep the tree in memory, with the changes made to
      // it.
      if (!loaded_) reg_ = DefaultRegistry(host_.description());
      loaded_ = true;
      return;
    }
    // The inode is compared as well because a renamed file brings its own, which can reveal a
    // rewrite that left time and size equal.
    if (loaded_ && st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
        st.st_size == size_ && st.st_ino == ino_) {
      return;
    }
    std::string text;
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    auto j = base::ParseJSON(text);
    // A text that does not parse, or is not an object, gives the default registry.
    reg_ = j && j->is_object() ? std::move(*j) : DefaultRegistry(host_.description());
    // The stamp is the one taken before the file was opened. If the file was replaced in between,
    // the older stamp is recorded and the next Load reads again.
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    ino_ = st.st_ino;
    loaded_ = true;
  }

  // Writes the whole registry. Requires mu_.
  base::Status Save() {
    if (file_.empty()) return {};
    std::string text = base::DumpJSONIndented(reg_);
    // In the same folder, as rename replaces a file in one step only within a file system. The
    // fixed name relies on callers holding the file lock.
    std::string tmp = file_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(win::Errno(FromErrno(errno)));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Synced before the rename, so that after a crash the name does not lead to contents that
    // never reached the disk.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) return base::Fail(win::Errno(FromErrno(errno)));
    struct stat st;
    // Records the stamp of our own write, so that the next Load does not parse again what reg_
    // already holds.
    if (::stat(file_.c_str(), &st) == 0) {
      mtime_ = st.st_mtim;
      size_ = st.st_size;
      ino_ = st.st_ino;
    }
    return {};
  }

  // Held by reference: the host must outlive the registry.
  Host& host_;
  std::string file_;
  std::mutex mu_;
  base::Json reg_;
  bool loaded_ = false;
  struct timespec mtime_ {};
  off_t size_ = 0;
  ino_t ino_ = 0;
  win::Handle next_ = 0x2000;
  std::map<win::Handle, OpenKeyState> keys_;
  std::map<std::string, std::vector<std::string>> roots_;
};

}  // namespace

std::unique_ptr<win::Registry> NewRegistry(Host& host) { return std::make_unique<StandinRegistry>(host); }

}  // namespace standin

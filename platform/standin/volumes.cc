// win::Volumes of the stand-in: the volumes of the host's disks (disks.h), named and mounted as
// host.json says, and the drive folders of the host folder, each of which is a volume of its own
// that lies on no disk of the host (as a network-backed or virtual drive would).
#include <fmt/format.h>

#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/win/ioctl.h"
#include "platform/standin/parts.h"

namespace standin {

namespace {

// The state of one FindFirstVolumeW enumeration.
class VolumeEnum : public Object {
 public:
  explicit VolumeEnum(std::vector<std::string> names) : names_(std::move(names)) {}
  // Hands out each name once under the lock, so threads sharing a find handle get different names;
  // past the end it keeps answering nullopt.
  std::optional<std::string> Next() {
    std::lock_guard l(mu_);
    if (next_ >= names_.size()) return std::nullopt;
    return names_[next_++];
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  size_t next_ = 0;
};

size_t Chars(std::string_view s) { return base::ToUTF16(s).size(); }

// Passes the text on only if it fits a buffer of that many UTF-16 units together with its closing
// zero: "C:\" has 3 units, so chars must be at least 4. Text that does not fit becomes an error
// and is not cut.
base::Result<std::string> Fit(std::string s, size_t chars, uint32_t code = win::ERROR_FILENAME_EXCED_RANGE) {
  if (Chars(s) + 1 > chars) return base::Fail(win::Errno(code));
  return s;
}

bool IsLetterRoot(std::string_view p) { return p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\'; }

// Where a name could mean either kind of volume, the disks are asked first and the drive folders
// second, so a disk volume mounted at a letter hides a drive folder of the same letter. Holds the
// host by reference, so the host must outlive it.
class StandinVolumes : public win::Volumes {
 public:
  explicit StandinVolumes(Host& host) : host_(host) {}

  // The names are gathered once, here, so later changes to the disks do not alter a running
  // enumeration. Drive folders are not listed.
  base::Result<std::pair<win::Handle, std::string>> FindFirstVolume(size_t chars) override {
    std::vector<std::string> names;
    for (const Backing& v : host_.disks().volumes()) {
      if (host_.disks().Live(v)) names.push_back(v.guid_path);
    }
    if (names.empty()) return base::Fail(win::Errno(win::ERROR_NO_MORE_FILES));
    auto e = std::make_shared<VolumeEnum>(std::move(names));
    std::string first = *e->Next();
    // Checked before the handle is added, so a failed call leaves no open enumeration behind.
    if (Chars(first) + 1 > chars) return base::Fail(win::Errno(win::ERROR_FILENAME_EXCED_RANGE));
    return std::make_pair(host_.handles().Add(e), first);
  }

  base::Result<std::string> FindNextVolume(win::Handle find, size_t chars) override {
    auto e = std::dynamic_pointer_cast<VolumeEnum>(host_.handles().Get(find));
    if (!e) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    auto n = e->Next();
    if (!n) return base::Fail(win::Errno(win::ERROR_NO_MORE_FILES));
    return Fit(*n, chars);
  }

  base::Status FindVolumeClose(win::Handle find) override {
    // The type test comes first so that a handle of another kind is refused and stays open.
    if (!std::dynamic_pointer_cast<VolumeEnum>(host_.handles().Get(find)) || !host_.handles().Remove(find)) {
      return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    }
    return {};
  }

  base::Result<std::string> GetVolumePathName(std::string_view path, size_t chars) override {
    std::string full;
    if (path.starts_with("\\\\?\\Volume{") || path.starts_with("\\\\.\\Volume{")) {
      size_t close = path.find('}');
      if (close == std::string_view::npos) return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
      // A volume name is cut after its brace without looking the volume up: "\\?\Volume{…}\dir\f"
      // gives "\\?\Volume{…}\".
      return Fit(std::string(path.substr(0, close + 1)) + "\\", chars);
    }
    auto f = host_.FullPath(path);
    if (!f) return base::Fail(f.error());
    full = *f;
    if (full.starts_with("\\\\")) return base::Fail(win::Errno(win::ERROR_BAD_NETPATH));
    // The closing backslash lets a mount folder match itself and keeps matches at whole names:
    // "D:\mnt" matches the mount "D:\mnt\", but "D:\mnt2" does not.
    std::string with = full.back() == '\\' ? full : full + "\\";
    // The longest mount folder that holds the path, else its drive root.
    std::string best;
    for (const Backing& v : host_.disks().volumes()) {
      for (const std::string& m : v.mounts) {
        if (m.size() > best.size() && with.size() >= m.size() && base::EqualFoldASCII(with.substr(0, m.size()), m)) best = m;
      }
    }
    if (best.empty()) {
      std::string root = full.substr(0, 3);
      if (!DriveExists(root)) return base::Fail(win::Errno(win::ERROR_PATH_NOT_FOUND));
      best = root;
    }
    return Fit(best, chars);
  }

  base::Result<std::string> GetVolumeNameForVolumeMountPoint(std::string_view root, size_t chars) override {
    if (root.empty() || root.back() != '\\') return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    if (const Backing* v = host_.disks().FindVolume(root)) return Fit(v->guid_path, chars);
    std::string r(root);
    // Turns "\\?\C:\" into "C:\"; a volume name keeps its prefix because what follows it is no
    // letter root.
    if (r.starts_with("\\\\?\\") && IsLetterRoot(r.substr(4))) r = r.substr(4);
    if (IsLetterRoot(r) && DriveExists(r)) return Fit(FolderVolumeName(r[0]), chars);
    return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
  }

  base::Result<std::string> GetVolumePathNamesForVolumeName(std::string_view volume, size_t chars) override {
    std::vector<std::string> paths;
    // FindVolume also finds a volume by its mount path, so the name is compared again: "C:\" is
    // not a volume name and must not be accepted here.
    if (const Backing* v = host_.disks().FindVolume(volume); v && base::EqualFoldASCII(v->guid_path, volume)) {
      paths = v->mounts;
    } else if (auto letter = FolderVolumeLetter(volume)) {
      paths.push_back(std::string(1, *letter) + ":\\");
    } else {
      return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
    }
    std::string out;
    for (const std::string& p : paths) {
      out += p;
      out += '\0';
    }
    // A second zero ends the list: "C:\" and "D:\" take 4 + 4 + 1 = 9 units, and a volume without
    // mounts gives a single zero. The zeros are part of the text, so the size test below adds no
    // 1.
    out += '\0';
    if (Chars(out) > chars) return base::Fail(win::Errno(win::ERROR_MORE_DATA));
    return out;
  }

  base::Result<win::VolumeInformation> GetVolumeInformation(std::string_view root, size_t label_chars,
                                                            size_t fs_chars) override {
    if (root.empty() || root.back() != '\\') return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    win::VolumeInformation vi;
    if (const Backing* v = host_.disks().FindVolume(root)) {
      // A partition without a file system Windows knows is a RAW volume.
      if (v->file_system.empty()) return base::Fail(win::Errno(win::ERROR_UNRECOGNIZED_VOLUME));
      vi.label = v->label;
      vi.file_system = v->file_system;
      vi.serial = v->serial;
    } else if (auto letter = FolderLetterOf(root)) {
      vi.file_system = "NTFS";
      // The upper-case letter fills the low byte, so each drive folder has its own fixed serial: C
      // (0x43) gives 0x51430043.
      vi.serial = 0x51430000u | static_cast<uint32_t>(*letter);
    } else {
      return base::Fail(win::Errno(win::ERROR_PATH_NOT_FOUND));
    }
    if (Chars(vi.label) + 1 > label_chars || Chars(vi.file_system) + 1 > fs_chars) {
      return base::Fail(win::Errno(ERROR_BAD_LENGTH));
    }
    // FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK on NTFS.
    vi.flags = vi.file_system == "NTFS" ? 0x7 : 0x6;
    return vi;
  }

  base::Result<std::string> GetWindowsDirectory() override {
    return host_.system().Getenv("SystemRoot").value_or("C:\\Windows");
  }

  uint32_t GetLogicalDrives() override {
    uint32_t bits = 0;
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string root = std::string(1, c) + ":\\";
      // Bit 0 stands for A, so drives C and D alone give 0xC.
      if (DriveExists(root)) bits |= 1u << (c - 'A');
    }
    return bits;
  }

 private:
  static constexpr uint32_t ERROR_BAD_LENGTH = 24;

  // A drive letter exists when a disk volume is mounted there or the host folder has it.
  bool DriveExists(std::string_view root) const {
    if (host_.disks().FindVolume(root)) return true;
    return host_.Map(root).has_value();
  }
  // The volume name of a drive folder: a GUID made from its letter.
  static std::string FolderVolumeName(char letter) {
    // The letter's upper-case code is the last byte, so "c" and "C" both give a name ending in
    // 43}\. FolderVolumeLetter relies on this to find the letter again.
    return fmt::format("\\\\?\\Volume{{5153514d-0000-0000-0000-0000000000{:02x}}}\\",
                       static_cast<unsigned>(std::toupper(static_cast<unsigned char>(letter))));
  }
  std::optional<char> FolderVolumeLetter(std::string_view name) const {
    // Reverses FolderVolumeName by building the name for each letter and comparing without regard
    // to case.
    for (char c = 'A'; c <= 'Z'; ++c) {
      if (base::EqualFoldASCII(name, FolderVolumeName(c)) && DriveExists(std::string(1, c) + ":\\")) return c;
    }
    return std::nullopt;
  }
  // Takes "C:\", "\\?\C:\" or a drive folder's volume name, and gives the letter in upper case.
  std::optional<char> FolderLetterOf(std::string_view root) const {
    std::string r(root);
    if (r.starts_with("\\\\?\\") && IsLetterRoot(r.substr(4))) r = r.substr(4);
    if (IsLetterRoot(r) && host_.Map(r).has_value()) return static_cast<char>(std::toupper(static_cast<unsigned char>(r[0])));
    return FolderVolumeLetter(root);
  }

  Host& host_;
};

}  // namespace

std::unique_ptr<win::Volumes> NewVolumes(Host& host) { return std::make_unique<StandinVolumes>(host); }

}  // namespace standin

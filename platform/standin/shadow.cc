// Snapshots of the stand-in (shadow.h) and the answers to the program's shadow-copy scripts.
#include "platform/standin/shadow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/standin/parts.h"
#include "platform/standin/tools.h"

namespace standin {

namespace {

constexpr int64_t kChunk = 64 * 1024;
constexpr int64_t kMaxRun = 4;  // chunks saved with one read and one write: 256 KiB stays in cache
constexpr uint32_t kMaxPerVolume = 64;
constexpr std::string_view kDevicePrefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

// An empty result means the host has no folder: listing then finds nothing and CreateSnapshot
// answers 12.
std::string Dir(const Host& host) { return host.folder().empty() ? "" : host.folder() + "/shadows"; }

// An flock on "shadows/.lock", exclusive or shared, held for its lifetime.
class ShadowLock {
 public:
  ShadowLock(const std::string& dir, bool exclusive) {
    if (dir.empty()) return;
    ::mkdir(dir.c_str(), 0755);
    // Each lock opens the file anew, because flock belongs to the open file: two threads of one
    // process exclude each other just as two processes do. For the same reason a thread that holds
    // the lock must not take it again when either one is exclusive, or it waits for itself.
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, so flock is tried again on EINTR.
      while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~ShadowLock() {
    // Closing the descriptor also releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  ShadowLock(const ShadowLock&) = delete;
  ShadowLock& operator=(const ShadowLock&) = delete;

 private:
  int fd_ = -1;
};

// Gives nothing when snapshot.json is absent, is not a JSON object, or lacks a required key (at()
// throws), so callers treat such a folder as no snapshot. The number comes from the folder name,
// not from the file.
std::optional<Snapshot> ReadMeta(const std::string& dir, uint32_t n) {
  auto text = ReadHostFile(fmt::format("{}/{}/snapshot.json", dir, n));
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    Snapshot s;
    s.id = j->at("id").get<std::string>();
    s.number = n;
    s.device = j->at("device").get<std::string>();
    s.volume = j->at("volume").get<std::string>();
    s.disk = j->at("disk").get<int>();
    s.offset = j->at("offset").get<int64_t>();
    s.length = j->at("length").get<int64_t>();
    s.file_system = j->at("fileSystem").get<std::string>();
    // The creation time is optional: without a readable one the snapshot still loads and keeps the
    // default time.
    if (auto c = j->find("created"); c != j->end() && c->is_string()) {
      if (auto t = base::ParseRFC3339(c->get<std::string>())) s.created = *t;
    }
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Requires the lock.
std::vector<Snapshot> List(const std::string& dir) {
  std::vector<Snapshot> out;
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<uint32_t> nums;
  while (dirent* de = ::readdir(d)) {
    char* end = nullptr;
    unsigned long n = std::strtoul(de->d_name, &end, 10);
    // strtoul alone would also take leading spaces, signs and zeros, so the first character must
    // be 1 to 9 and the whole name must be digits. This passes over ".", "..", ".lock" and "next".
    if (de->d_name[0] >= '1' && de->d_name[0] <= '9' && end && *end == 0) nums.push_back(static_cast<uint32_t>(n));
  }
  ::closedir(d);
  // readdir has no fixed order; sorting puts the snapshots in order of creation, since numbers
  // only grow.
  std::sort(nums.begin(), nums.end());
  for (uint32_t n : nums) {
    if (auto s = ReadMeta(dir, n)) out.push_back(std::move(*s));
  }
  return out;
}

// Callers hold the exclusive lock. Files that are absent are ignored, so this also clears a
// snapshot whose creation stopped halfway.
void RemoveSnapshotDir(const std::string& dir, uint32_t n) {
  std::string d = fmt::format("{}/{}", dir, n);
  // snapshot.json first: a half-removed snapshot is no snapshot.
  for (const char* f : {"snapshot.json", "map", "saved"}) ::unlink((d + "/" + f).c_str());
  ::rmdir(d.c_str());
}

std::string NewGUID() {
  std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  // These two bytes carry the version (4, random) and variant bits of a UUID; the other bits stay
  // random. For example, 0xA7 in b[6] becomes 0x47, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The bytes of a snapshot: saved chunks from "saved", the others from the live disk.
class ShadowReader : public base::ReaderAt {
 public:
  ShadowReader(Host& host, Snapshot s) : host_(host), s_(std::move(s)), dir_(Dir(host)) {}
  ~ShadowReader() override {
    if (map_ >= 0) ::close(map_);
    if (saved_ >= 0) ::close(saved_);
  }

  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override {
    if (off < 0 || off + static_cast<int64_t>(buf.size()) > s_.length) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    if (buf.empty()) return {};
    // Held until the read ends. A chunk seen as unsaved cannot be saved meanwhile, and its writer
    // waits in SaveBeforeWrite, so the live disk still has the old bytes when they are read below.
    ShadowLock lock(dir_, false);
    std::string meta = fmt::format("{}/{}/snapshot.json", dir_, s_.number);
    struct stat st;
    // Open descriptors outlive an unlink, so they cannot show that the snapshot is gone. Once it
    // is, writes no longer save old bytes and the live disk can't stand for it any more. Numbers
    // are not reused, so this path cannot belong to a newer snapshot.
    if (::stat(meta.c_str(), &st) != 0) return base::Fail(win::Errno(win::ERROR_NOT_READY));  // deleted
    if (auto s = OpenFiles(); !s) return s;
    // First and last chunk touched, both inclusive. Reading 10000 bytes at 60000 ends at byte
    // 69999 and touches chunks 0 and 1.
    int64_t c0 = off / kChunk, c1 = (off + static_cast<int64_t>(buf.size()) - 1) / kChunk;
    std::vector<uint8_t> map(static_cast<size_t>(c1 - c0 + 1));
    ssize_t got = ::pread(map_, map.data(), map.size(), c0);
    if (got < 0) return base::Fail(win::Errno(FromErrno(errno)));
    // Marks beyond the end of the map count as unsaved.
    if (static_cast<size_t>(got) < map.size()) std::fill(map.begin() + got, map.end(), 0);
    // Runs of chunks with the same source, read in one call each.
    int64_t pos = off, end = off + static_cast<int64_t>(buf.size());
    while (pos < end) {
      bool saved = map[static_cast<size_t>(pos / kChunk - c0)] != 0;
      int64_t run_end = pos;
      while (run_end < end && (map[static_cast<size_t>(run_end / kChunk - c0)] != 0) == saved) {
        // Steps to the next chunk boundary, capped at the end of the request. With off 60000, size
        // 10000 and only chunk 0 saved, the first run is 5536 bytes from "saved" and the second is
        // 4464 bytes from the live disk.
        run_end = std::min(end, (run_end / kChunk + 1) * kChunk);
      }
      std::span<std::byte> part = buf.subspan(static_cast<size_t>(pos - off), static_cast<size_t>(run_end - pos));
      if (saved) {
        size_t done = 0;
        while (done < part.size()) {
          // "saved" has the layout of the volume, so a chunk lies at its own volume offset and
          // needs no index. pread may return less than asked, hence the loop.
          ssize_t n = ::pread(saved_, part.data() + done, part.size() - done, pos + static_cast<int64_t>(done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return base::Fail(win::Errno(n < 0 ? FromErrno(errno) : win::ERROR_HANDLE_EOF));
          done += static_cast<size_t>(n);
        }
      } else {
        // Snapshot offsets count from the start of the volume and the disk is read from its own
        // start, so the volume's offset is added.
        auto n = host_.disks().Read(s_.disk, part, s_.offset + pos);
        if (!n) return base::Fail(n.error());
        if (*n != part.size()) return base::Fail(win::Errno(win::ERROR_HANDLE_EOF));
      }
      pos = run_end;
    }
    return {};
  }

 private:
  base::Status OpenFiles() {
    // Readers share the flock, so it does not keep two threads from opening the files at once; the
    // mutex does. The descriptors then stay open until the destructor.
    std::lock_guard l(mu_);
    if (map_ >= 0) return {};
    std::string d = fmt::format("{}/{}", dir_, s_.number);
    map_ = ::open((d + "/map").c_str(), O_RDONLY | O_CLOEXEC);
    saved_ = ::open((d + "/saved").c_str(), O_RDONLY | O_CLOEXEC);
    if (map_ < 0 || saved_ < 0) return base::Fail(win::Errno(win::ERROR_NOT_READY));
    return {};
  }

  Host& host_;
  Snapshot s_;
  std::string dir_;
  std::mutex mu_;
  int map_ = -1;
  int saved_ = -1;
};

// Saves the old bytes of [off, off+len) of `disk` for every snapshot that covers them.
void SaveBeforeWrite(Host& host, int disk, int64_t off, int64_t len) {
  std::string dir = Dir(host);
  if (dir.empty() || len <= 0) return;
  struct stat st;
  // This test must come before the lock, because ShadowLock would create the folder.
  if (::stat(dir.c_str(), &st) != 0) return;  // no snapshot was ever taken on this host
  ShadowLock lock(dir, true);
  for (const Snapshot& s : List(dir)) {
    if (s.disk != disk) continue;
    // The part of the write inside the snapshot's volume, in disk offsets; a write that only
    // borders on it gives a >= b. With a snapshot at 1048576, a write of 10000 bytes at 1110000
    // covers volume bytes 61424 to 71423, so chunks 0 and 1 are saved whole.
    int64_t a = std::max(off, s.offset), b = std::min(off + len, s.offset + s.length);
    if (a >= b) continue;
    std::string d = fmt::format("{}/{}", dir, s.number);
    int map = ::open((d + "/map").c_str(), O_RDWR | O_CLOEXEC);
    int saved = ::open((d + "/saved").c_str(), O_RDWR | O_CLOEXEC);
    bool ok = map >= 0 && saved >= 0;
    // The chunks the write touches; runs of unsaved ones are copied with one read and one write.
    int64_t c0 = (a - s.offset) / kChunk, c1 = (b - 1 - s.offset) / kChunk;
    std::vector<uint8_t> marks(static_cast<size_t>(c1 - c0 + 1), 0);
    ok = ok && ::pread(map, marks.data(), marks.size(), c0) >= 0;
    std::vector<std::byte> buf;
    for (int64_t c = c0; ok && c <= c1;) {
      // Only the first save of a chunk counts. The live disk may have changed since, and copying
      // it again would replace the old bytes with newer ones.
      if (marks[static_cast<size_t>(c - c0)] != 0) {
        ++c;
        continue;
      }
      int64_t e = c;
      while (e <= c1 && e - c < kMaxRun && marks[static_cast<size_t>(e - c0)] == 0) ++e;
      // The volume's last chunk can be short: with a length of 200000, chunk 3 starts at 196608
      // and has 3392 bytes.
      int64_t n = std::min(e * kChunk, s.length) - c * kChunk;
      buf.resize(static_cast<size_t>(n));
      auto r = host.disks().Read(s.disk, buf, s.offset + c * kChunk);
      ok = r && *r == buf.size() && ::pwrite(saved, buf.data(), buf.size(), c * kChunk) == static_cast<ssize_t>(n);
      // The marks follow the bytes, so a reader never takes a chunk for saved before it is.
      std::vector<uint8_t> done(static_cast<size_t>(e - c), 1);
      ok = ok && ::pwrite(map, done.data(), done.size(), c) == static_cast<ssize_t>(done.size());
      c = e;
    }
    if (map >= 0) ::close(map);
    if (saved >= 0) ::close(saved);
    // A snapshot whose old bytes cannot be kept is dropped, as Windows drops a shadow copy whose
    // difference area fails.
    if (!ok) RemoveSnapshotDir(dir, s.number);
  }
}

// "N" and the path inside the snapshot of a snapshot device name.
std::optional<std::pair<uint32_t, std::string>> ParseDevice(std::string_view path) {
  std::string_view name = kDevicePrefix.substr(4);  // without the "\\?\" prefix
  // Takes both the "\\?\" and the "\\.\" form and ignores ASCII case in the rest.
  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12\a.txt" gives 12 and "\a.txt".
  if (path.size() < kDevicePrefix.size() || !(path.substr(0, 4) == "\\\\?\\" || path.substr(0, 4) == "\\\\.\\") ||
      !base::EqualFoldASCII(path.substr(4, name.size()), name)) {
    return std::nullopt;
  }
  std::string_view rest = path.substr(kDevicePrefix.size());
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  // Snapshot numbers start at 1 and carry no leading zero. Nine digits at most keep the value
  // within 32 bits.
  if (i == 0 || rest[0] == '0' || i > 9) return std::nullopt;
  return std::pair{static_cast<uint32_t>(std::stoul(std::string(rest.substr(0, i)))), std::string(rest.substr(i))};
}

class ShadowDevices : public DeviceProvider {
 public:
  explicit ShadowDevices(Host& host) : host_(host) {}

  // An empty optional says that the path is no snapshot device; an error inside the optional says
  // that it is one but cannot be opened. A bare device name opens the volume itself, a longer one
  // a file in it.
  std::optional<base::Result<std::shared_ptr<Object>>> Open(std::string_view path, uint32_t access) override {
    auto p = ParseDevice(path);
    if (!p) return std::nullopt;
    auto view = View(p->first);
    if (!view) return base::Result<std::shared_ptr<Object>>(base::Fail(win::PathError("open", path, win::ERROR_FILE_NOT_FOUND)));
    if (access & win::GENERIC_WRITE) {
      return base::Result<std::shared_ptr<Object>>(base::Fail(win::PathError("open", path, win::ERROR_ACCESS_DENIED)));
    }
    if (p->second.empty()) return base::Result<std::shared_ptr<Object>>(NewVolumeObject(std::move(*view), access));
    auto f = OpenVolumeFile(*view, p->second);
    if (!f) return base::Result<std::shared_ptr<Object>>(base::Fail(win::PathError("open", path, base::WindowsCode(f.error()))));
    return base::Result<std::shared_ptr<Object>>(std::move(*f));
  }

  std::optional<base::Result<std::vector<win::FileInfo>>> List(std::string_view path) override {
    auto p = ParseDevice(path);
    if (!p) return std::nullopt;
    auto view = View(p->first);
    if (!view) return base::Result<std::vector<win::FileInfo>>(base::Fail(win::PathError("list", path, win::ERROR_PATH_NOT_FOUND)));
    // The bare device name lists the root folder.
    return ListVolumeFolder(*view, p->second.empty() ? "\\" : p->second);
  }

 private:
  std::optional<VolumeView> View(uint32_t n) {
    std::string dir = Dir(host_);
    if (dir.empty()) return std::nullopt;
    std::optional<Snapshot> s;
    {
      // The lock covers only the metadata read. ShadowReader takes it again for each read and
      // notices there if the snapshot has been deleted since.
      ShadowLock lock(dir, false);
      s = ReadMeta(dir, n);
    }
    if (!s) return std::nullopt;
    VolumeView v;
    v.length = s->length;
    v.file_system = s->file_system;
    // Comes last, as it moves the snapshot away after its length and file system have been taken.
    v.reader = std::make_shared<ShadowReader>(host_, std::move(*s));
    return v;
  }

  Host& host_;
};

void Fails(win::ProcessOutput& out, std::string message) {
  out.exit_code = 1;
  out.err = std::move(message) + "\r\n";
}

bool CreateAfterKill(const Host& host) {
  return host.description().shadowCopy.createAfterKill;
}

void CreateScript(Host& host, const base::Context& ctx, const ScriptRun& run, win::ProcessOutput& out) {
  auto in = ScriptInputs(run, {"Volume"}, out);
  if (!in) return;
  const std::string& vol = (*in)[0];
  if (CreateAfterKill(host)) {
    // The script waits for the method until it is killed; the snapshot service goes on without it.
    base::WaitAny({&ctx.Done()});
    CreateSnapshot(host, vol);
    return;
  }
  auto r = CreateSnapshot(host, vol);
  // A refusal is an ordinary answer on standard output, "ERR" with the code, and not a failed
  // script as Fails would make it.
  if (auto* code = std::get_if<uint32_t>(&r)) {
    out.out = fmt::format("ERR {}\r\n", *code);
    return;
  }
  const Snapshot& s = std::get<Snapshot>(r);
  out.out = fmt::format("OK {} {}\r\n", s.id, s.device);
}

void DeleteScript(Host& host, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
  auto in = ScriptInputs(run, {"ShadowID"}, out);
  if (!in) return;
  // The result is not looked at, so the answer is OK even if no snapshot has this identity.
  DeleteSnapshot(host, (*in)[0]);
  out.out = "OK\r\n";
}

// A FILETIME (100-ns units since 1601, in decimal) as a time.
std::optional<base::Time> FromFileTime(std::string_view text) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t ft = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    ft = ft * 10 + (c - '0');
  }
  constexpr int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 as FILETIME
  // Nanoseconds reach from 1678 to 2262.
  if (ft - kUnixEpoch > INT64_MAX / 100 || ft - kUnixEpoch < INT64_MIN / 100) return std::nullopt;
  base::Time t;
  // 116444736010000000 is 10000000 units after the epoch, which gives 1000000000 ns, one second
  // into 1970.
  t.utc = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds((ft - kUnixEpoch) * 100));
  return t;
}

// The identities of the volume's snapshots taken at or after a time, from VolumeName and
// InstallDate.
void FindShadowsScript(Host& host, const base::Context&, const ScriptRun& run, win::ProcessOutput& out) {
  auto in = ScriptInputs(run, {"Volume", "SinceFileTime"}, out);
  if (!in) return;
  const std::string& vol = (*in)[0];
  auto since = FromFileTime((*in)[1]);
  if (!since) {
    return Fails(out, fmt::format("Cannot convert value \"{}\" to type \"System.Int64\". Error: \"Input string was not in a "
                                  "correct format.\"",
                                  (*in)[1]));
  }
  std::string line = "OK";
  for (const Snapshot& s : ListSnapshots(host)) {
    // The stored volume is the GUID path that CreateSnapshot took from the disk table, so the
    // script must pass that form; case does not matter. Snapshots without a known time are left
    // out, and with no match the answer is just "OK".
    if (base::EqualFoldASCII(s.volume, vol) && !s.created.IsZero() && s.created >= *since) line += " " + s.id;
  }
  out.out = line + "\r\n";
}

}  // namespace

std::variant<Snapshot, uint32_t> CreateSnapshot(Host& host, std::string_view volume) {
  // A configured return value other than 0 ends the call before anything is looked up or written.
  if (uint32_t rv = host.description().shadowCopy.createReturnValue; rv != 0) return rv;
  std::string dir = Dir(host);
  if (dir.empty()) return uint32_t{12};  // no host folder to keep the snapshot in: provider failure
  const Backing* b = host.disks().FindVolume(volume);
  if (b == nullptr) return uint32_t{3};
  if (b->file_system != "NTFS" && b->file_system != "ReFS") return uint32_t{4};
  // Held until snapshot.json is written, so two creators cannot pick the same number, and a write
  // that reaches SaveBeforeWrite meanwhile waits and then finds the finished snapshot.
  ShadowLock lock(dir, true);
  auto existing = List(dir);
  if (std::count_if(existing.begin(), existing.end(), [&](const Snapshot& s) { return s.volume == b->guid_path; }) >=
      kMaxPerVolume) {
    return uint32_t{8};
  }
  // Device numbers only grow, as on Windows between restarts.
  uint32_t n = 1;
  // "next" remembers numbers of deleted snapshots: after 1 and 2 are made and 2 is deleted, the
  // next is 3 and not 2. Text that is no number parses as 0 and is raised to 1.
  if (auto t = ReadHostFile(dir + "/next")) n = static_cast<uint32_t>(std::max(1ul, std::strtoul(t->c_str(), nullptr, 10)));
  // Covers a lost or outdated "next" by going past every listed snapshot.
  for (const auto& s : existing) n = std::max(n, s.number + 1);
  // Stored before the folder is made, so a creation that fails later uses up its number.
  if (!ReplaceHostFile(dir + "/next", std::to_string(n + 1))) return uint32_t{12};
  Snapshot s;
  s.created = base::Time::NowUTC();
  s.id = NewGUID();
  s.number = n;
  s.device = fmt::format("{}{}", kDevicePrefix, n);
  s.volume = b->guid_path;
  s.disk = b->disk;
  s.offset = b->offset;
  s.length = b->length;
  s.file_system = b->file_system;
  std::string d = fmt::format("{}/{}", dir, n);
  ::mkdir(d.c_str(), 0755);
  // Rounded up, so a partial last chunk gets its own mark: 200000 bytes need 4.
  int64_t chunks = (s.length + kChunk - 1) / kChunk;
  // truncate extends the empty files with zero bytes: in the map this marks each chunk as unsaved,
  // and in "saved" it reserves a place for each chunk at its volume offset.
  bool ok = ReplaceHostFile(d + "/map", "") && ::truncate((d + "/map").c_str(), chunks) == 0 && ReplaceHostFile(d + "/saved", "") &&
            ::truncate((d + "/saved").c_str(), s.length) == 0;
  base::Json meta = {{"id", s.id},         {"device", s.device}, {"volume", s.volume},      {"disk", s.disk},
                     {"offset", s.offset}, {"length", s.length}, {"fileSystem", s.file_system},
                     {"created", base::FormatRFC3339Nano(s.created)}};
  ok = ok && ReplaceHostFile(d + "/snapshot.json", base::DumpJSONIndented(meta));
  // The temporary file goes first, because RemoveSnapshotDir does not delete it and rmdir only
  // removes an empty folder.
  if (!ok) {
    ::unlink((d + "/snapshot.json.tmp").c_str());
    RemoveSnapshotDir(dir, n);
    return uint32_t{12};
  }
  return s;
}

bool DeleteSnapshot(Host& host, std::string_view id) {
  std::string dir = Dir(host);
  if (dir.empty()) return false;
  ShadowLock lock(dir, true);
  bool found = false;
  for (const auto& s : List(dir)) {
    if (base::EqualFoldASCII(s.id, id)) {
      RemoveSnapshotDir(dir, s.number);
      found = true;
    }
  }
  return found;
}

std::vector<Snapshot> ListSnapshots(Host& host) {
  std::string dir = Dir(host);
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return {};
  ShadowLock lock(dir, false);
  return List(dir);
}

void AttachShadows(Host& host) {
  host.AddDeviceProvider(std::make_unique<ShadowDevices>(host));
  // The observer has to run before the bytes on the disk change, since SaveBeforeWrite reads the
  // old ones from there. It holds the host by reference, so the host must outlive it.
  host.disks().AddWriteObserver([&host](int disk, int64_t off, int64_t len) { SaveBeforeWrite(host, disk, off, len); });
}

void AddShadowScripts(std::vector<std::pair<std::string, ScriptHandler>>& table) {
  table.emplace_back("shadow-create", CreateScript);
  table.emplace_back("shadow-delete", DeleteScript);
  table.emplace_back("shadow-find", FindShadowsScript);
}

}  // namespace standin

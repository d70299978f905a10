// The stand-in's answer to the hardware-fit script ("# quillmoor: fit-hardware"), done for real
// on the disk image behind C:, as the storage cmdlets and reagentc do it on Windows:
//
//   Get-PartitionSupportedSize  the largest size of C:'s partition: up to the next partition, or
//                               to the end of a disk that grew since its GPT was written (the
//                               backup table then moves to the disk's new end)
//   Resize-Partition            grows the NTFS file system with ntfsresize (ntfs-3g) on a copy
//                               of the partition, writes the changed bytes back through the
//                               disk, then the GPT entry's new end with both headers, both
//                               tables, their CRCs and the protective MBR
//   reagentc                    run as the script runs it: through the host's processes, whose
//                               reagentc handler keeps the Windows RE state (wintools.cc)
//
// Only GPT disks and NTFS are grown; other cases answer the failure Windows would give in
// words of our own. The running host keeps the layout it loaded; a process started afterwards
// (a new service, a capture) sees the grown partition.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/text.h"
#include "platform/standin/disks.h"
#include "platform/standin/tools.h"
#include "platform/win/ioctl.h"

extern char** environ;

namespace standin {

namespace {

using Bytes = std::vector<std::byte>;
constexpr int64_t kGiB = int64_t{1} << 30;

// The CRC-32 of GPT headers and tables (IEEE 802.3, reflected, as zlib's crc32).
uint32_t Crc32(std::span<const std::byte> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (std::byte b : data) c = table[(c ^ std::to_integer<uint32_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

template <class T>
T Get(const Bytes& b, size_t off) {
  T v{};
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <class T>
void Put(Bytes& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

base::Result<Bytes> ReadDisk(Disks& d, int disk, int64_t off, size_t n) {
  Bytes b(n);
  auto r = d.Read(disk, b, off);
  if (!r) return base::Fail(r.error());
  if (*r != n) return base::Fail("reading the disk at {}: short read", off);
  return b;
}

base::Status WriteDisk(Disks& d, int disk, const Bytes& b, int64_t off) {
  auto r = d.Write(disk, b, off);
  if (!r) return base::Fail(r.error());
  return {};
}

// The GPT as the disk holds it, and where the backup lies on a disk of its present size.
struct Gpt {
  Bytes header, entries;
  uint32_t ss = 512;
  uint64_t sectors = 0;  // of the disk now
  uint64_t entrySectors = 0;
  uint64_t lastUsable() const { return Get<uint64_t>(header, 48); }
  // The last usable sector once the backup sits at the disk's end.
  uint64_t lastUsableAtEnd() const { return sectors - 2 - entrySectors; }
};

base::Result<Gpt> ReadGpt(Disks& d, int disk, uint32_t ss, int64_t size) {
  Gpt g;
  g.ss = ss;
  g.sectors = static_cast<uint64_t>(size) / ss;
  auto h = ReadDisk(d, disk, ss, ss);
  if (!h) return base::Fail(h.error());
  g.header = std::move(*h);
  if (std::memcmp(g.header.data(), "EFI PART", 8) != 0) return base::Fail("the disk has no GPT");
  uint32_t count = Get<uint32_t>(g.header, 80), esize = Get<uint32_t>(g.header, 84);
  uint64_t bytes = uint64_t{count} * esize;
  g.entrySectors = (bytes + ss - 1) / ss;
  auto e = ReadDisk(d, disk, static_cast<int64_t>(Get<uint64_t>(g.header, 72) * ss), g.entrySectors * ss);
  if (!e) return base::Fail(e.error());
  g.entries = std::move(*e);
  return g;
}

// Writes both copies of the GPT for a disk of g.sectors: the table's CRC, the primary header at
// sector 1, the backup table and header at the end, and the protective MBR's size.
base::Status WriteGpt(Disks& d, int disk, Gpt& g) {
  uint32_t count = Get<uint32_t>(g.header, 80), esize = Get<uint32_t>(g.header, 84), hsize = Get<uint32_t>(g.header, 12);
  uint32_t tableCrc = Crc32(std::span(g.entries).first(size_t{count} * esize));
  uint64_t backupLBA = g.sectors - 1, backupEntries = g.sectors - 1 - g.entrySectors;
  auto seal = [&](Bytes& h) {
    Put<uint32_t>(h, 88, tableCrc);
    Put<uint32_t>(h, 16, 0);
    Put<uint32_t>(h, 16, Crc32(std::span(h).first(hsize)));
  };
  Bytes primary = g.header;
  Put<uint64_t>(primary, 24, 1);
  Put<uint64_t>(primary, 32, backupLBA);
  Put<uint64_t>(primary, 72, 2);
  seal(primary);
  Bytes backup = g.header;
  Put<uint64_t>(backup, 24, backupLBA);
  Put<uint64_t>(backup, 32, 1);
  Put<uint64_t>(backup, 72, backupEntries);
  seal(backup);
  if (auto st = WriteDisk(d, disk, g.entries, static_cast<int64_t>(backupEntries * g.ss)); !st) return st;
  if (auto st = WriteDisk(d, disk, backup, static_cast<int64_t>(backupLBA * g.ss)); !st) return st;
  if (auto st = WriteDisk(d, disk, g.entries, static_cast<int64_t>(2 * g.ss)); !st) return st;
  if (auto st = WriteDisk(d, disk, primary, g.ss); !st) return st;
  auto mbr = ReadDisk(d, disk, 0, 512);
  if (!mbr) return base::Fail(mbr.error());
  if (std::to_integer<uint8_t>((*mbr)[446 + 4]) == 0xEE) {
    Put<uint32_t>(*mbr, 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(g.sectors - 1, 0xFFFFFFFFu)));
    if (auto st = WriteDisk(d, disk, *mbr, 0); !st) return st;
  }
  return {};
}

// Runs a Linux program to its end; its output on failure.
base::Status RunLinux(const std::vector<std::string>& argv, const std::string& logFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  base::ScopeExit done([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (int e = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ); e != 0) {
    return base::Fail("{}: {}", argv[0], std::strerror(e));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string text;
  if (int fd = ::open(logFile.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  return base::Fail("{} failed: {}", argv[0], base::TrimSpace(text));
}

std::string NtfsResize() {
  for (const char* p : {"/usr/sbin/ntfsresize", "/sbin/ntfsresize"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Grows the NTFS volume of [off, off + oldLen) to newLen on a copy, then writes back what
// changed.
base::Status GrowNtfs(Host& host, int disk, int64_t off, int64_t oldLen, int64_t newLen) {
  std::string tool = NtfsResize();
  if (tool.empty()) return base::Fail("ntfsresize is not installed (Debian package ntfs-3g)");
  if (host.folder().empty()) return base::Fail("the stand-in host has no folder to work in");
  Disks& d = host.disks();
  std::string copy = host.folder() + "/.resize-c.tmp", log = host.folder() + "/.resize-c.log";
  base::ScopeExit clean([&] {
    ::unlink(copy.c_str());
    ::unlink(log.c_str());
  });
  int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("{}: {}", copy, std::strerror(errno));
  base::ScopeExit closeFd([&] { ::close(fd); });
  constexpr size_t kBlock = 1 << 20;
  Bytes buf(kBlock), cur(kBlock);
  auto zero = [](const Bytes& b, size_t n) { return std::all_of(b.begin(), b.begin() + static_cast<ptrdiff_t>(n), [](std::byte c) { return c == std::byte{0}; }); };
  for (int64_t at = 0; at < oldLen; at += kBlock) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, oldLen - at));
    auto r = d.Read(disk, std::span(buf).first(n), off + at);
    if (!r || *r != n) return base::Fail("reading C: at {}", at);
    if (zero(buf, n)) continue;  // the copy stays sparse
    if (::pwrite(fd, buf.data(), n, at) != static_cast<ssize_t>(n)) return base::Fail("{}: {}", copy, std::strerror(errno));
  }
  if (::ftruncate(fd, newLen) != 0) return base::Fail("{}: {}", copy, std::strerror(errno));
  if (auto st = RunLinux({tool, "--force", "--no-progress-bar", "--size", std::to_string(newLen), copy}, log); !st) return st;
  for (int64_t at = 0; at < newLen; at += kBlock) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, newLen - at));
    if (::pread(fd, buf.data(), n, at) != static_cast<ssize_t>(n)) return base::Fail("{}: {}", copy, std::strerror(errno));
    auto r = d.Read(disk, std::span(cur).first(n), off + at);
    if (!r || *r != n) return base::Fail("reading the disk at {}", off + at);
    if (std::memcmp(buf.data(), cur.data(), n) == 0) continue;
    auto w = d.Write(disk, std::span(buf).first(n), off + at);
    if (!w) return base::Fail(w.error());
  }
  return {};
}

// Step 1 of the script: a NOTE line, or the failure's message.
base::Result<std::string> GrowC(Host& host) {
  if (!host.elevated()) return base::Fail("Access to a CIM resource was not available to the client.");
  const Backing* c = host.disks().FindVolume("C:\\");
  if (!c) {
    return base::Fail("No MSFT_Partition objects found with property 'DriveLetter' equal to 'C'.  Verify the value of the "
                      "property and retry.");
  }
  Disks& d = host.disks();
  const DiskSpec* spec = d.Disk(c->disk);
  const DiskLayout* layout = d.Layout(c->disk);
  if (!spec || !layout || layout->style != win::PARTITION_STYLE_GPT) return base::Fail("The stand-in host resizes partitions on GPT disks only.");
  uint32_t ss = spec->sector_size;
  auto g = ReadGpt(d, c->disk, ss, d.Size(c->disk));
  if (!g) return base::Fail(g.error());
  // C:'s entry in the table, and the partition after it.
  uint32_t esize = Get<uint32_t>(g->header, 84), count = Get<uint32_t>(g->header, 80);
  std::optional<size_t> entry;
  uint64_t first = static_cast<uint64_t>(c->offset) / ss, next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    size_t e = size_t{i} * esize;
    uint64_t s = Get<uint64_t>(g->entries, e + 32);
    if (Get<uint64_t>(g->entries, e) == 0 && Get<uint64_t>(g->entries, e + 8) == 0) continue;
    if (s == first) entry = e;
    if (s > first && (next == 0 || s < next)) next = s;
  }
  if (!entry) return base::Fail("C: is not a partition of the disk's GPT.");
  uint64_t lastUsable = std::max(g->lastUsable(), g->lastUsableAtEnd());
  uint64_t end = next != 0 ? next : lastUsable + 1;  // the first sector C: cannot have
  int64_t sizeMax = static_cast<int64_t>((end - first) * ss);
  int64_t size = c->length;
  if (sizeMax <= size + kGiB) return std::string("NOTE C: already uses the space next to it");
  if (c->file_system != "NTFS") return base::Fail("The stand-in host grows NTFS volumes only.");
  if (auto st = GrowNtfs(host, c->disk, c->offset, size, sizeMax); !st) return base::Fail(st.error());
  Put<uint64_t>(g->entries, *entry + 40, end - 1);
  Put<uint64_t>(g->header, 48, lastUsable);
  if (auto st = WriteGpt(d, c->disk, *g); !st) return base::Fail(st.error());
  return fmt::format("NOTE extended C: from {:.1f} GB to {:.1f} GB", static_cast<double>(size) / kGiB,
                     static_cast<double>(sizeMax) / kGiB);
}

// A native command's output as the script joins it: its lines with blanks between them.
std::string JoinLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view l = text.substr(0, eol);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.emplace_back(l);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? " " : "") + lines[i];
  return out;
}

// `& $Reagentc args 2>&1`, joined.
base::Result<std::string> Reagentc(Host& host, const base::Context& ctx, const std::string& exe, const char* arg) {
  win::ProcessSpec spec;
  spec.program = exe;
  spec.args = {arg};
  spec.merge_stderr = true;
  win::ProcessOutput out;
  if (auto st = host.processes().Run(ctx, spec, out); !st) return base::Fail(st.error());
  return JoinLines(out.out + out.err);
}

bool ReEnabled(const std::string& info) {
  std::string s = base::ToLowerASCII(info);
  for (size_t at = s.find("windows re status:"); at != std::string::npos; at = s.find("windows re status:", at + 1)) {
    size_t i = at + 18, j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i && s.compare(j, 7, "enabled") == 0) return true;
  }
  return false;
}

void FitHardware(Host& host, const base::Context& ctx, const ScriptRun& run, win::ProcessOutput& out) {
  auto in = ScriptInputs(run, {"Reagentc"}, out);
  if (!in) return;
  std::string text;
  auto grown = GrowC(host);
  text += (grown ? *grown : "NOTE extending C: failed: " + grown.error().Text()) + "\r\n";
  auto info = Reagentc(host, ctx, (*in)[0], "/info");
  if (!info) {
    text += "NOTE enabling Windows RE: " + info.error().Text() + "\r\n";
  } else if (ReEnabled(*info)) {
    text += "NOTE Windows RE is enabled\r\n";
  } else {
    auto en = Reagentc(host, ctx, (*in)[0], "/enable");
    text += "NOTE enabling Windows RE: " + (en ? *en : en.error().Text()) + "\r\n";
  }
  text += "OK\r\n";
  out.exit_code = 0;
  out.out = std::move(text);
}

}  // namespace

void AddResizeScripts(std::vector<std::pair<std::string, ScriptHandler>>& table) {
  table.emplace_back("fit-hardware", FitHardware);
}

}  // namespace standin

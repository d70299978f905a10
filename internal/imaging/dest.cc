#include "internal/imaging/dest.h"

#include <random>

#include "base/text.h"
#include "buildconfig.h"
#include "internal/cloud/sink.h"
#include "internal/goldsrc/goldsrc.h"
#include "internal/sysdisk/disk.h"
#include "internal/winsys/version.h"

namespace imaging {

namespace {

constexpr int64_t kMinServerFree = 2147483648;  // 2 GiB
constexpr std::string_view kQuillmoorKey = "Software\\Quillmoor";
constexpr std::string_view kLastDestination = "LastDestination";

// "C:\x" or "\\server\share": a path that does not depend on the current folder or drive.
bool isAbsolute(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The part of a path from the last "." that comes after the last "/" or "\".
size_t extensionAt(std::string_view p) {
  size_t slash = p.find_last_of("\\/");
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string_view::npos;
  return dot;
}

std::string withoutExtension(std::string_view p) {
  size_t dot = extensionAt(p);
  return std::string(dot == std::string_view::npos ? p : p.substr(0, dot));
}

std::string withoutHTTPS(std::string_view base) {
  if (base.starts_with("https://")) base.remove_prefix(8);
  return std::string(base);
}

std::string hoursLeft(const base::Time& until) {
  if (until.IsZero()) return base::FormatDuration(std::chrono::nanoseconds(0));  // no expiry
  auto left = until.utc - base::Time::NowUTC().utc;
  return base::FormatDuration(base::Round(left, std::chrono::hours(1)));
}

// Whether a file can be created in `dir`: a ".write-test-" file is made and deleted at once.
bool writable(win::Files& files, std::string_view dir) {
  std::random_device rd;
  std::string probe = win::PathJoin(dir, fmt::format(".write-test-{:08x}{:08x}", rd(), rd()));
  auto h = files.CreateFile(probe, win::GENERIC_WRITE, 0, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return false;
  base::Ignore(files.CloseHandle(*h));  // a failed close leaves nothing to do
  base::Ignore(files.DeleteFile(probe));  // best-effort clean-up; what is left is harmless
  return true;
}

std::string tempDir(win::Host& host) {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto v = host.system().Getenv(name); v && !v->empty()) return *v;
  }
  if (auto w = host.volumes().GetWindowsDirectory(); w) return win::PathJoin(*w, "Temp");
  return "C:\\Windows\\Temp";
}

}  // namespace

std::string portalBaseURL(win::Host& host) {
#ifndef _WIN32
  if (auto v = host.system().Getenv("QUILLMOOR_PORTAL_URL")) return *v;
#else
  (void)host;
#endif
  return buildconfig::kPortalURL;
}

std::string portalPin(win::Host& host) {
#ifndef _WIN32
  if (auto v = host.system().Getenv("QUILLMOOR_PORTAL_PIN")) return *v;
#else
  (void)host;
#endif
  return buildconfig::kPortalPin;
}

std::string hostName(win::Host& host) {
  if (auto v = host.system().GetComputerNameEx(win::ComputerNamePhysicalDnsHostname); v && !v->empty()) return *v;
  if (auto v = host.system().Getenv("COMPUTERNAME"); v && !v->empty()) return *v;
  return "pc";
}

base::Result<destination> parseDestination(std::string_view text, win::Host& host) {
  std::string_view t = base::TrimSpace(text);
  destination d(host);
  if (t.empty()) {
    std::string baseURL = portalBaseURL(host);
    if (baseURL.empty()) return base::Fail("choose where to save the image, or paste an upload URL from plyxserver");
    auto c = cloud::Client::New(baseURL, {portalPin(host)}, host.security());
    if (!c) return base::Fail(c.error());
    d.Cloud = std::move(*c);
    d.Name = defaultImageName(host);
    return d;
  }
  if (remote::IsURL(t)) {
    auto target = remote::ParseTarget(t);
    if (!target) return base::Fail(target.error());
    d.Remote = std::move(*target);
    d.Name = defaultImageName(host);
    return d;
  }
  if (isAbsolute(t)) {
    d.Local = std::string(t);
    d.Name = std::string(win::PathBase(t));
    return d;
  }
  return base::Fail("{} is not a full file path. Use Browse\u2026 to choose a file, or paste an upload URL",
                    base::Quote(t));
}

destination::~destination() {
  // A moved-from destination has no watcher (and must not stop the one it handed over).
  if (watcher_ && stopWatch) stopWatch();
}

std::string destination::String() const {
  if (Cloud) return "upload to " + Cloud->Base;
  if (Remote) return fmt::format("server {}, as {}", withoutHTTPS(Remote->Base), Name);
  return Local;
}

std::string destination::storedAs() const {
  if (Cloud) return fmt::format("ferrowick (code {})", slot ? slot->CodeDisplay : std::string());
  if (Remote) {
    std::string stored = Name;
    if (sink) {
      if (auto r = sink->Result(); r && !r->Name.empty()) stored = r->Name;
    }
    return fmt::format("{} on {}", stored, withoutHTTPS(Remote->Base));
  }
  return Local;
}

std::string destination::logPath() const {
  if (isLocal()) return logPathFor(Local);
  win::Host& host = this->host();
  std::string name = withoutExtension(Name) + ".log";
  if (auto exe = host.system().ExecutablePath(); exe) {
    std::string dir(win::PathDir(*exe));
    if (writable(host.files(), dir)) return win::PathJoin(dir, name);
  }
  return win::PathJoin(tempDir(host), name);
}

base::Status destination::preflight(const base::Context& ctx, const sysdisk::diskInfo& disk, progressState& prog, logger& log,
                                    const winsys::OSVersion& os) {
  if (Cloud) return createSlot(ctx, disk, prog, log, os);
  if (Remote) {
    auto ping = Remote->Ping(ctx);
    if (!ping) return base::Fail(ping.error());
    log.Printf("server {}: plyxserver {} on {}, {} free", Remote->Host(), ping->Version,
               base::Quote(ping->Server), base::FormatSize(ping->FreeBytes));
    if (ping->FreeBytes < kMinServerFree) return base::Fail("the server has only {} free", base::FormatSize(ping->FreeBytes));
    return {};
  }
  if (auto st = checkTarget(sysdisk::storageOf(host()), Local, disk); !st) return st;
  if (auto free = freeSpace(win::PathDir(Local), host()); free) {
    log.Printf("free space at target: {}", base::FormatSize(static_cast<int64_t>(*free)));
  }
  return {};
}

base::Status destination::createSlot(const base::Context& ctx, const sysdisk::diskInfo& disk, progressState& prog, logger& log,
                                     const winsys::OSVersion& os) {
  win::Host& host = this->host();
  uploadapi::CreateRequest req;
  req.Computer = hostName(host);
  req.OS = std::string(base::TrimSpace(fmt::format("{} {} (build {}.{})", os.ProductName, os.DisplayVersion, os.Build, os.UBR)));
  req.Disk = fmt::format("{}, {}", disk.Model, base::FormatSize(disk.Size));
  req.ClientVersion = buildconfig::kVersion;
  auto parent = lineage::Request(last, full);
  req.Parent = parent.Parent;
  req.ParentSHA256 = parent.ParentSHA256;
  if (gold) {
    req.Gold = true;
    req.Setup = setup;
    req.Joined = joined;
    auto sys = winsys::SMBIOSSystem(host);
    req.Hardware = goldsrc::Hardware(sys.Manufacturer, sys.Product);
    req.Parent.clear();
    req.ParentSHA256.clear();
  }
  auto reply = Cloud->Create(ctx, req);
  if (!reply) return base::Fail(reply.error());
  plan = lineage::Decide(*reply, last);

  if (plan.Prev) {
    log.Printf("incremental #{} on upload {}", reply->ChainLength, reply->Parent);
  } else if (full) {
    log.Printf("full image (asked for)");
  } else if (!reply->FullReason.empty()) {
    log.Printf("full image: {}", reply->FullReason);
  } else if (!last && quiet) {
    log.Printf("full image (no earlier image to build on)");
  }

  slot = *reply;
  if (onSlot) onSlot(*slot);

  if (quiet) {
    if (!slot->ExpiresAt.IsZero()) {
      log.Printf("upload {}: the PC is not claimed, so the image is limited to {} and deleted after {} unless the PC "
                 "is claimed",
                 slot->ID, base::FormatSize(slot->AnonymousLimitBytes), hoursLeft(slot->ExpiresAt));
    } else {
      log.Printf("upload {} belongs to the PC's account", slot->ID);
    }
    return {};
  }
  log.Printf("claim code {} ({}); unclaimed images are limited to {} and deleted after {}", slot->CodeDisplay,
             slot->ClaimURL, base::FormatSize(slot->AnonymousLimitBytes), hoursLeft(slot->ExpiresAt));
  prog.setClaim(slot->CodeDisplay, slot->ClaimURL);
  openBrowser(slot->ClaimURL, host);
  startWatcher(prog, log);
  return {};
}

void destination::startWatcher(progressState& prog, logger& log) {
  base::Context ctx = base::WithCancel(base::Background());
  stopWatch = [ctx] { ctx.Cancel(); };
  // The watcher reads copies: the destination may move while it runs.
  watcher_ = std::make_unique<std::jthread>(
      [ctx, client = *Cloud, upload = *slot, every = claimEvery, &prog, &log] {
        for (;;) {
          auto st = client.Status(ctx, upload);
          if (st && st->Claimed) {
            prog.setClaimedBy(st->ClaimedBy);
            log.Printf("code {} claimed by {}", upload.CodeDisplay, st->ClaimedBy);
            return;
          }
          if (!base::Sleep(ctx, every)) return;
        }
      });
}

base::Result<std::shared_ptr<plyx::Sink>> destination::open(const base::Context& ctx, int64_t planned,
                                                            progressState& prog, logger& log) {
  if (Cloud) {
    cloud::Events ev;
    int64_t limit = slot->AnonymousLimitBytes;
    std::string code = slot->CodeDisplay;
    ev.WaitingForClaim = [&prog, &log, limit, code](bool waiting) {
      prog.setWaitingClaim(waiting);
      if (waiting) {
        log.Printf("upload paused: unclaimed images are limited to {}; waiting for code {} to be claimed",
                   base::FormatSize(limit), code);
      } else {
        log.Printf("upload resumed");
      }
    };
    ev.Retry = [&log](int64_t part, const base::Error& err) { log.Printf("retrying part {}: {}", part, err); };
    ev.Offline = [&prog, &log](bool offline, const std::optional<base::Error>& err) {
      prog.setWaitingNet(offline);
      if (offline) {
        log.Printf("upload paused, waiting for the network: {}", err ? err->Text() : std::string());
      } else {
        log.Printf("network is back; upload continues");
      }
    };
    auto up = Cloud->Begin(ctx, *slot, planned, std::move(ev));
    if (!up) return base::Fail(up.error());
    log.Printf("uploading to {}", up->Storage);
    return std::shared_ptr<plyx::Sink>(std::move(up->Sink));
  }
  if (Remote) {
    auto s = Remote->NewImageSink(ctx, Name, planned);
    if (!s) return base::Fail(s.error());
    sink = std::move(*s);
    return std::shared_ptr<plyx::Sink>(sink);
  }
  auto s = plyx::NewFileSink(Local, host().files());
  if (!s) return base::Fail(s.error());
  return std::shared_ptr<plyx::Sink>(std::move(*s));
}

void destination::finishCloud(bool failed) {
  if (stopWatch) {
    stopWatch();
    stopWatch = nullptr;
  }
  watcher_.reset();
  if (failed && slot && Cloud) {
    base::Context ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    base::Ignore(Cloud->Abort(ctx, *slot));  // best effort: the upload has failed already
  }
}

base::Status destination::uploadLog(std::string_view path) {
  if (!(isServer() || (Cloud && slot))) return {};
  auto data = win::ReadWholeFile(host().files(), path);
  if (!data) return base::Fail(data.error());
  base::Context ctx = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto bytes = std::as_bytes(std::span(*data));
  if (Cloud) return Cloud->UploadLog(ctx, *slot, bytes);
  return Remote->UploadLog(ctx, win::PathBase(path), bytes);
}

std::string loadLastDestination(win::Registry& reg) {
  auto k = reg.OpenKey(win::HKEY_CURRENT_USER, kQuillmoorKey, win::KEY_QUERY_VALUE);
  if (!k) return "";
  win::KeyHandle key(&reg, *k);
  auto v = win::GetStringValue(reg, key.get(), kLastDestination);
  return v ? *v : "";
}

void saveLastDestination(win::Registry& reg, std::string_view text) {
  auto k = reg.CreateKey(win::HKEY_CURRENT_USER, kQuillmoorKey, win::KEY_SET_VALUE);
  if (!k) return;
  win::KeyHandle key(&reg, *k);
  base::Ignore(win::SetStringValue(reg, key.get(), kLastDestination, text));  // only a remembered default
}

std::string logPathFor(std::string_view image) {
  std::string p = withoutExtension(image) + ".log";
  if (p == image) return std::string(image) + ".log";
  return p;
}

base::Status checkTarget(const sysdisk::storageCalls& calls, std::string_view path, const sysdisk::diskInfo& disk) {
  std::string_view folder = win::PathDir(path);
  if (folder.starts_with("\\\\") && !folder.starts_with("\\\\?\\")) return {};  // a network share
  auto root = calls.VolumePathRoot(folder);
  if (!root) return base::Fail(root.error());
  if (auto fs = calls.FileSystemOf(*root); fs && fs->first.starts_with("FAT")) {
    return base::Fail(
        "the drive {} is formatted {}, which cannot hold files larger than 4 GB. Use a drive formatted NTFS or exFAT",
        *root, fs->first);
  }
  auto vol = calls.VolumeGUIDPath(*root);
  if (!vol) return base::Fail(vol.error());
  if (auto extents = calls.VolumeDiskExtents(*vol); extents) {
    for (const auto& e : *extents) {
      if (e.Disk == disk.Number) {
        return base::Fail(
            "{} is on the disk being imaged (Disk {}). Save the image to a different drive, such as the external drive",
            *root, disk.Number);
      }
    }
  }
  return {};
}


base::Result<uint64_t> freeSpace(std::string_view folder, win::Host& host) {
  auto fs = host.files().GetDiskFreeSpace(folder);
  if (!fs) return base::Fail(fs.error());
  return fs->free_to_caller;
}

std::string defaultImageName(std::string_view hostname, const base::Time& now) {
  // Every run of characters other than A-Z, a-z, 0-9, ".", "_" and "-" becomes one "-".
  std::string safe;
  bool inRun = false;
  for (char c : hostname) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (ok) {
      safe += c;
      inRun = false;
    } else if (!inRun) {
      safe += '-';
      inRun = true;
    }
  }
  safe = std::string(base::Trim(safe, "-."));
  if (safe.empty()) safe = "pc";
  // The local date: the log time's first ten characters are year-month-day.
  return safe + "-" + base::FormatLogTime(now).substr(0, 10) + ".plyx";
}

std::string defaultImageName(win::Host& host) { return defaultImageName(hostName(host), base::Time::Now()); }

void openBrowser(std::string_view url, win::Host& host) {
  // The address comes from the portal: only an https address that cannot break out of its
  // quotes is handed to the shell.
  if (!url.starts_with("https://")) return;
  for (char c : url) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return;
  }
  // The address is shown as text too.
  base::Ignore(host.processes().ShellExecute("open", "explorer.exe", fmt::format("\"{}\"", url), "", win::SW_SHOWNORMAL));
}

}  // namespace imaging

/*
 * Writes the portal's restore image to a USB stick as one background job at a time, and keeps the
 * stick list and job state that others poll. A job runs in a fixed order: fetch and check the
 * image, list the disks and pick the stick, clear it with diskpart, open it exclusively, probe it,
 * then write and verify. mu_ guards the job's state, flag and cancel context; listMu_ guards the
 * cached disk list. Outside effects go through the functions in env, which platformEnv fills with
 * the Windows ones.
 */
#include "internal/usbjob/usbjob.h"

#include <openssl/evp.h>

#include <cstring>
#include <exception>

#include "base/record.h"
#include "base/scope.h"
#include "internal/app/folders.h"
#include "internal/app/hiddencmd.h"
#include "internal/windisk/usb.h"
#include "internal/windisk/windisk.h"
#include "platform/win/files.h"
#include "platform/win/processes.h"
#include "platform/win/reader.h"

namespace usbjob {

// The JSON form of the job state. Disk and Error appear when they have text; the byte counts are
// written even at 0.
constexpr base::Field<usbJobState> kUSBJobState[] = {
    base::F<&usbJobState::State>("state"),         base::F<&usbJobState::Disk>("disk", base::kOmitEmpty),
    base::F<&usbJobState::Done>("done"),           base::F<&usbJobState::Total>("total"),
    base::F<&usbJobState::Error>("error", base::kOmitEmpty), base::F<&usbJobState::At>("at")};
QM_JSON_RECORD(usbJobState, kUSBJobState)

namespace {

// Both attempt limits count the first try, so 6 diskpart runs have 5 pauses between them and 10
// opens have 9.
constexpr int kDiskpartAttempts = 6;
constexpr int kOpenAttempts = 10;
constexpr int kZeroWrites = 6;  // the sixth zero write of one call gives up
constexpr size_t kOutputTail = 400;

// SHA-256 over a stream.
class sha256 {
 public:
  sha256() : h_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(h_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(h_); }
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void add(std::span<const std::byte> b) { EVP_DigestUpdate(h_, b.data(), b.size()); }
  // Finishes the hash, so it is called once, after the last add. SHA-256 puts 32 bytes into the
  // digest.
  Digest sum() {
    Digest d{};
    unsigned n = 0;
    EVP_DigestFinal_ex(h_, reinterpret_cast<unsigned char*>(d.data()), &n);
    return d;
  }

 private:
  EVP_MD_CTX* h_;
};

// White space collapsed to single blanks, the last `n` bytes kept.
std::string tail(std::string_view text, size_t n) {
  // A blank is only noted when seen and written before the next other character, so none is left
  // at either end: " a \r\n b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() > n) out.erase(0, out.size() - n);
  return out;
}

// A raw disk on top of the win::Files calls. It takes over the handle, so the caller must not
// close it as well.
class filesRawDisk final : public rawDisk {
 public:
  filesRawDisk(win::Files& files, win::Handle h) : files_(files), h_(&files, h) {}
  base::Result<size_t> readAt(std::span<std::byte> buf, uint64_t off) override { return files_.ReadAt(h_.get(), buf, off); }
  base::Result<size_t> writeAt(std::span<const std::byte> buf, uint64_t off) override {
    return files_.WriteAt(h_.get(), buf, off);
  }
  base::Result<size_t> writeSeek(std::span<const std::byte> buf, uint64_t off) override {
    // Moves the file pointer first and then writes without an offset, the fallback handleDisk uses
    // once a positioned write has taken 0 bytes.
    if (auto p = files_.SetFilePointer(h_.get(), static_cast<int64_t>(off), win::FILE_BEGIN); !p) {
      return base::Fail(p.error());
    }
    return files_.Write(h_.get(), buf);
  }
  base::Status flush() override { return files_.FlushFileBuffers(h_.get()); }
  base::Result<std::vector<std::byte>> ioctl(uint32_t code, size_t reply) override {
    return windisk::IOCTL(h_, code, {}, std::max<size_t>(reply, 1));  // a buffer to grow from
  }

 private:
  win::Files& files_;
  win::FileHandle h_;  // closed with the disk
};

}  // namespace

// The functions below hold a reference to host, so host must outlive the env and the Jobs that
// uses it. The address and pin are copied into the portal function.
env platformEnv(win::Host& host, const std::string& baseURL, const std::string& pin) {
  env e;
  e.host = &host;
  e.dataDir = app::dataDir(host);
  e.cacheDir = app::restoreUSBDir(host);
  e.portal = [&host, baseURL, pin]() -> base::Result<cloud::Client> {
    // An empty address fails when a client is asked for, not here, so ready() still holds and the
    // job itself reports the message.
    if (baseURL.empty()) return base::Fail("no ferrowick address built in");
    std::vector<std::string> pins;
    if (!pin.empty()) pins.push_back(pin);
    return cloud::Client::New(baseURL, pins, host.security());
  };
  e.openDisk = [&host](int number) -> base::Result<std::unique_ptr<rawDisk>> {
    win::Files& files = host.files();
    // Number 3 opens \\.\PhysicalDrive3. Share mode 0 makes the open fail while another handle is
    // in the way, hence the retries in openExclusive. Without buffering, Windows wants offsets,
    // lengths and buffer addresses aligned to the sector, which callers of this disk must respect.
    auto h = files.CreateFile(fmt::format("\\\\.\\PhysicalDrive{}", number), win::GENERIC_READ | win::GENERIC_WRITE,
                              0, win::OPEN_EXISTING, win::FILE_FLAG_NO_BUFFERING);
    if (!h) return base::Fail(h.error());
    return filesDisk(files, *h);
  };
  e.listDisks = [&host](int64_t needed, const std::string& extra) -> base::Result<std::vector<usbstick::Disk>> {
    std::string protect[] = {extra};
    return windisk::USBDisks(needed, protect, host);
  };
  e.probe = [&host](int number) -> base::Result<usbstick::Disk> {
    auto p = windisk::Probe(number, host);
    if (!p) return base::Fail(p.error());
    return p->Disk;
  };
  e.checksumFor = [](std::string_view list, std::string_view name) { return usbstick::ChecksumFor(list, name); };
  e.write = [](const base::Context& ctx, usbstick::Device& dev, int sector, base::ReaderAt& image, int64_t size,
               const usbstick::Progress& progress, std::span<const std::byte> want) {
    return usbstick::Write(ctx, dev, sector, image, size, progress, want);
  };
  return e;
}

std::unique_ptr<rawDisk> filesDisk(win::Files& files, win::Handle h) {
  return std::make_unique<filesRawDisk>(files, h);
}

// The clean command removes the partition layout of the selected disk, so the number must have
// been checked just before; diskpartClean does that.
std::string diskpartScript(int number) { return fmt::format("select disk {}\r\nclean\r\nrescan\r\n", number); }

// --- handleDisk

base::Result<size_t> handleDisk::ReadAt(std::span<std::byte> buf, int64_t off) {
  // Short reads are joined until the buffer is full. A read of 0 bytes is an error, since
  // repeating it at the same offset could go on for ever.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = h_.readAt(buf.subspan(got), static_cast<uint64_t>(off) + got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("unexpected end of the disk");
    got += *n;
  }
  return got;
}

base::Result<size_t> handleDisk::WriteAt(std::span<const std::byte> buf, int64_t off) {
  // Continues after a short write: if 64 KiB of 1 MiB are taken at offset 0, the next try sends
  // the remaining 960 KiB at 65536. Zero writes are counted over the whole call, and progress
  // between them does not reset the count.
  size_t written = 0;
  int zeros = 0;
  while (written < buf.size()) {
    uint64_t at = static_cast<uint64_t>(off) + written;
    auto n = seek_ ? h_.writeSeek(buf.subspan(written), at) : h_.writeAt(buf.subspan(written), at);
    if (!n) return base::Fail(base::Errorf("{} (Windows error {})", n.error(), base::WindowsCode(n.error())));
    if (*n > 0) {
      written += *n;
      continue;
    }
    // The first zero write switches to the file pointer way, and seek_ is a member, so later calls
    // start with it at once. The log line therefore appears on the switch and not on each zero
    // write.
    if (!seek_) {
      seek_ = true;
      if (log_) {
        log_(fmt::format("restore USB: a write at {} took 0 bytes; positioning by file pointer from now on",
                         usbstick::Human(static_cast<int64_t>(at))));
      }
    }
    if (++zeros >= kZeroWrites) return base::Fail("the stick stopped taking writes (0 bytes written, 5 times)");
    base::Ignore(base::Sleep(base::Background(), zeroWait_));  // a short pause before the same position again
  }
  return written;
}

base::Status handleDisk::Sync() {
  // A device that does not know the flush request answers ERROR_INVALID_FUNCTION; that counts as
  // success, other errors do not.
  auto st = h_.flush();
  if (!st && base::WindowsCode(st.error()) != win::ERROR_INVALID_FUNCTION) return st;
  return {};
}

// --- probe

void probeDisk2(rawDisk& h, int sector, const logFunc& log) {
  // Gathers facts about the stick for one log line. Failures become part of the text and nothing
  // is returned, so a poor result here does not stop the job.
  std::vector<std::string> parts;
  if (auto r = h.ioctl(IOCTL_DISK_GET_LENGTH_INFO, 8); !r) {
    parts.push_back(fmt::format("length: {}", r.error()));
  } else if (r->size() < 8) {
    parts.push_back(fmt::format("length: {} bytes of reply", r->size()));
  } else {
    int64_t len = 0;
    std::memcpy(&len, r->data(), 8);
    parts.push_back("length " + usbstick::Human(len));
  }
  // At least 4096 bytes, also for 512-byte sectors, of which that is a multiple.
  size_t size = static_cast<size_t>(std::max(sector, 4096));
  std::vector<std::byte> raw(size + 4096);
  auto p = reinterpret_cast<uintptr_t>(raw.data());
  // Moves the start up to the next 4096 boundary for the unbuffered handle. An address 100 past a
  // boundary skips 3996 bytes, an aligned one skips 0; the extra 4096 bytes allocated above leave
  // room for that.
  std::span<std::byte> buf(raw.data() + ((4096 - p % 4096) % 4096), size);
  for (int64_t off : {int64_t{0}, int64_t{4} << 10, int64_t{64} << 10, int64_t{1} << 20, int64_t{2} << 20,
                      int64_t{64} << 20}) {
    auto n = h.readAt(buf, static_cast<uint64_t>(off));
    size_t got = n ? *n : 0;
    std::string part = fmt::format("{}: read {}", usbstick::Human(off), got);
    if (!n) part += fmt::format(" (error {})", base::WindowsCode(n.error()));
    // Only a complete read is written back, to the place it came from, so the write test puts the
    // same bytes on the stick. After a short read the rest of the buffer would hold data from
    // elsewhere.
    if (n && got == size) {
      auto w = h.writeAt(buf, static_cast<uint64_t>(off));
      part += fmt::format(", wrote back {}", w ? *w : 0);
      if (!w) part += fmt::format(" (error {})", base::WindowsCode(w.error()));
    }
    parts.push_back(std::move(part));
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "; " : "") + parts[i];
  if (log) log("restore USB: probe: " + joined);
}

// --- files

base::Result<std::pair<int64_t, Digest>> hashFile(std::string_view path, win::Files& files) {
  // Others may read the file meanwhile but not write it, so the hash belongs to one content. A
  // missing file is an error, which fetchRestoreISO takes as having no cached image.
  auto h = files.CreateFile(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
  if (!h) return base::Fail(h.error());
  win::FileHandle fh(&files, *h);
  sha256 sum;
  std::vector<std::byte> buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    auto n = files.ReadAt(*h, buf, off);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    sum.add(std::span(buf).first(*n));
    off += *n;
  }
  return std::pair{static_cast<int64_t>(off), sum.sum()};
}

base::Status progressWriter::Write(std::span<const std::byte> b) {
  // Done grows after the chunk has been written, so a failed chunk is not counted.
  auto st = w(b);
  // The writer takes all of a chunk or fails.
  if (st) jobs->setUSB([n = static_cast<int64_t>(b.size())](usbJobState& s) { s.Done += n; });
  return st;
}

// --- the slot

Jobs::~Jobs() {
  // Cancel comes before the joins; otherwise closing would wait for a whole download and write.
  // The list refresh has no cancel and is waited for. Both tasks use this object, so neither may
  // outlive it.
  cancelUSBWrite();
  job_.Join();
  refresh_.Join();
}

std::optional<usbJobState> Jobs::usbState() const {
  std::lock_guard lk(mu_);
  return state_;
}

// The change runs while mu_ is held, so it must be short and must not call methods that lock mu_
// again.
void Jobs::setUSB(const std::function<void(usbJobState&)>& change) {
  std::lock_guard lk(mu_);
  if (!state_) state_.emplace();
  change(*state_);
}

bool Jobs::ready() const {
  return e_.host && e_.portal && e_.listDisks && e_.probe && e_.checksumFor && e_.openDisk && e_.write;
}

bool Jobs::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

base::Status Jobs::startUSBWrite(const std::string& disk, const std::string& requester, logFunc log) {
  if (!ready()) return base::Fail(kUnavailable);
  std::lock_guard lk(mu_);
  if (running_) return base::Fail(kBusy);
  base::Context ctx = base::WithCancel(base::Background());
  // Flag, cancel context and state are set under the same lock that tested running_, so two
  // callers cannot both start. The new state replaces the old one whole, and an earlier job's
  // error and disk name go with it.
  running_ = true;
  cancel_ = ctx;
  state_ = usbJobState{.State = "downloading", .At = base::Time::NowUTC()};
  // The previous job's task has ended (its flag is clear): joining it here does not wait.
  job_ = base::Task([this, ctx, disk, requester, log = std::move(log)] {
    base::Status st;
    // An exception becomes an ordinary failure, so the steps below still record an outcome and
    // clear running_. Without that the slot would stay busy.
    try {
      st = writeUSB(ctx, disk, requester, log);
    } catch (const std::exception& e) {
      st = base::Fail(base::Errorf("internal error: {}", e.what()));
      if (log) log(fmt::format("restore USB: panic: {}\n{}", e.what(), "(no call stack)"));
    }
    {
      // The lock ends with this block, so the log function below is called without mu_ held. Done
      // and Total are left as the job last set them.
      std::lock_guard lk2(mu_);
      if (!state_) state_.emplace();
      if (st) {
        state_->State = "done";
      } else if (base::Is(st.error(), base::kCanceled)) {
        state_->State = "cancelled";
        state_->Error = kCancelled;
      } else {
        state_->State = "failed";
        state_->Error = st.error().Text();
      }
      state_->At = base::Time::NowUTC();
    }
    if (!st && log) log(fmt::format("restore USB: {}", st.error()));
    // The flag is cleared last, after the outcome is set and logged, so a following job cannot
    // have its fresh state overwritten by this one.
    std::lock_guard lk3(mu_);
    running_ = false;
    cancel_.reset();
    ctx.Cancel();
  });
  return {};
}

void Jobs::cancelUSBWrite() {
  // Just asks the job to stop and returns without waiting; the state turns to "cancelled" when the
  // task has noticed.
  std::lock_guard lk(mu_);
  if (running_ && cancel_) cancel_->Cancel();
}

// --- disk lists

base::Result<std::vector<usbstick::Disk>> Jobs::usbDisks() const {
  // Stays 0 while no image is cached, so the listing then knows no needed size. writeUSB lists
  // after the fetch, when the size is known.
  int64_t needed = 0;
  if (auto fi = e_.host->files().GetFileInfo(win::PathJoin(e_.cacheDir, kImageName))) {
    needed = static_cast<int64_t>(fi->size);
  }
  return e_.listDisks(needed, e_.dataDir);
}

std::vector<usbstick::Disk> Jobs::cachedUSBDisks() {
  std::lock_guard lk(listMu_);
  // Hands back the list at hand and never waits for a listing, so the first call returns an empty
  // one. A zero listAt_ means no refresh has finished yet.
  bool old = listAt_ == base::TimePoint{} || base::Clock::now() - listAt_ > e_.waits.listAge;
  if (old && !refreshing_) {
    refreshing_ = true;
    refresh_ = base::Task([this] {
      // The listing runs without listMu_, so callers are not held up by slow disks. If it fails
      // the old list stays, yet the time moves on, and the next try waits for listAge again.
      auto l = usbDisks();
      std::lock_guard lk2(listMu_);
      if (l) list_ = std::move(*l);
      listAt_ = base::Clock::now();
      refreshing_ = false;
    });
  }
  return list_;
}

std::pair<std::vector<uploadapi::USBStick>, std::optional<uploadapi::USBWrite>> Jobs::agentUSB() {
  std::vector<uploadapi::USBStick> sticks;
  // The sticks and the job state are read under separate locks, one after the other, so they need
  // not be of the same moment.
  for (const usbstick::Disk& d : cachedUSBDisks()) {
    sticks.push_back({.ID = d.ID, .Name = usbstick::Describe(d), .Refused = d.Refused});
  }
  std::optional<uploadapi::USBWrite> w;
  if (auto s = usbState()) {
    w = uploadapi::USBWrite{.State = s->State, .Disk = s->Disk, .Done = s->Done, .Total = s->Total,
                            .Error = s->Error, .At = s->At};
  }
  return {std::move(sticks), std::move(w)};
}

// --- the image

base::Result<Jobs::image> Jobs::fetchRestoreISO(const base::Context& ctx) {
  auto client = e_.portal();
  if (!client) return base::Fail(client.error());
  std::string sums;
  auto got = client->Download(ctx, kSumsPath, [&sums](std::span<const std::byte> b) -> base::Status {
    // Tested before appending, so the text never grows past 1 MiB (1048576 bytes); a chunk that
    // would cross it ends the download.
    if (sums.size() + b.size() > (1u << 20)) return base::Fail("the checksum list is too long");
    sums.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  if (!got) return base::Fail(base::Errorf("the portal's checksums: {}", got.error()));
  auto want = e_.checksumFor(sums, kImageName);
  if (!want) return base::Fail(want.error());

  win::Files& files = e_.host->files();
  if (auto st = win::CreateDirectories(files, e_.cacheDir); !st) return base::Fail(st.error());
  std::string path = win::PathJoin(e_.cacheDir, kImageName);
  // The cached image is used when its full hash matches the list just fetched. A changed image on
  // the portal thus leads to a new download without any version check.
  if (auto have = hashFile(path, files); have && have->second == *want) {
    return image{path, have->first, *want};
  }

  std::string part = path + ".part";
  auto fail = [&](const base::Error& err) -> base::Result<image> {
    base::Ignore(files.DeleteFile(part));  // nothing of a failed download stays
    return base::Fail(base::Errorf("downloading the restore system: {}", err));
  };
  // CREATE_ALWAYS empties a leftover .part file, which fits off starting at 0. The download goes
  // beside the real name, so an interrupted one does not pass for the image.
  auto h = files.CreateFile(part, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, 0);
  if (!h) return fail(h.error());
  uint64_t off = 0;
  progressWriter pw{[&](std::span<const std::byte> b) -> base::Status {
                      auto n = files.WriteAt(*h, b, off);
                      if (!n) return base::Fail(n.error());
                      if (*n != b.size()) return base::Fail("short write");
                      off += *n;
                      return {};
                    },
                    this};
  auto dl = client->Download(ctx, kImagePath, [&pw](std::span<const std::byte> b) { return pw.Write(b); });
  // Closed before the results are looked at: the handle shares nothing, so deleting or renaming
  // the file would fail while it is open.
  auto closed = files.CloseHandle(*h);
  if (!dl) return fail(dl.error());
  if (!closed) return fail(closed.error());
  // The hash of the received bytes must match before the rename, so a damaged download is deleted
  // and not cached.
  if (dl->SHA256 != *want) return fail(base::Error(kDamaged));
  base::Ignore(files.DeleteFile(path));  // absent is fine; the rename reports what matters
  if (auto st = files.MoveFile(part, path, win::MOVEFILE_REPLACE_EXISTING); !st) return base::Fail(st.error());
  return image{path, dl->Bytes, *want};
}

// --- the disk

base::Status Jobs::diskpartClean(const base::Context& ctx, int number, const std::string& id, const logFunc& log) {
  // Disk numbers can be given to another device after a replug, so the disk is probed again right
  // before clearing. Its fingerprint must still be the chosen id and its bus USB, or nothing is
  // run.
  auto now = e_.probe(number);
  if (!now || usbstick::Fingerprint(*now) != id || now->Bus != "USB") return base::Fail(kGone);
  win::Host& host = *e_.host;
  auto sys = host.system().GetSystemDirectory();
  if (!sys) return base::Fail(sys.error());
  std::string exe = win::PathJoin(*sys, "diskpart.exe");
  std::string script = win::PathJoin(e_.cacheDir, kScriptName);
  if (auto st = win::WriteWholeFile(host.files(), script, diskpartScript(number)); !st) return st;
  base::ScopeExit drop([&] { base::Ignore(host.files().DeleteFile(script)); });  // best effort

  win::ProcessOutput out;
  base::Status run;
  for (int attempt = 1;; ++attempt) {
    app::hiddenProcess p = app::hiddenCmd(ctx, exe, {"/s", script}, host);
    p.spec.merge_stderr = true;
    // Emptied for each run, so the text reported below is from the last attempt alone. Cancelling
    // ends the loop, either at the check after a run or during the pause.
    out = {};
    run = p.Run(out);
    if (run) break;
    if (attempt == kDiskpartAttempts || ctx.Err()) break;
    if (!base::Sleep(ctx, e_.waits.diskpartRetry)) break;
  }
  if (!run) {
    // With line breaks collapsed, the phrase searched for below is also found when diskpart wraps
    // it over two lines. The search sees just the last 400 bytes.
    std::string text = tail(out.out + out.err, kOutputTail);
    if (log) log(fmt::format("restore USB: diskpart: {}: {}", run.error(), text));
    if (text.find("Access is denied") != std::string::npos) return base::Fail(kWornOut);
    return base::Fail("the stick could not be cleared (diskpart: {})", run.error().Text());
  }
  if (log) log(fmt::format("restore USB: diskpart cleaned disk {}", number));
  return {};
}

base::Result<std::unique_ptr<rawDisk>> Jobs::openExclusive(int number) {
  // Returns the first success or the error of the tenth try. The pauses do not follow the job's
  // context, so a cancel takes effect after this method.
  for (int attempt = 1;; ++attempt) {
    auto d = e_.openDisk(number);
    if (d || attempt == kOpenAttempts) return d;
    base::Ignore(base::Sleep(base::Background(), e_.waits.openRetry));  // the stick may still be busy
  }
}

base::Status Jobs::writeUSB(const base::Context& ctx, const std::string& id, const std::string& requester,
                            const logFunc& log) {
  // The image comes first: a failed download leaves the stick untouched, and its size is needed
  // for the checks below.
  auto img = fetchRestoreISO(ctx);
  if (!img) return base::Fail(img.error());
  auto list = usbDisks();
  if (!list) return base::Fail(kGone);
  const usbstick::Disk* disk = nullptr;
  for (const auto& d : *list) {
    if (d.ID == id) disk = &d;
  }
  if (disk == nullptr) return base::Fail(kGone);
  if (!disk->Refused.empty()) return base::Fail("this disk cannot be used: {}", disk->Refused);
  if (auto st = usbstick::Check(*disk, img->size); !st) {
    return base::Fail(base::Errorf("this disk cannot be used: {}", st.error()));
  }
  std::string desc = usbstick::Describe(*disk);
  // Until here Done counted downloaded bytes; it starts again at 0 with the image size as the
  // total.
  setUSB([&](usbJobState& s) {
    s.State = "writing";
    s.Disk = desc;
    s.Done = 0;
    s.Total = img->size;
  });
  if (log) {
    log(fmt::format("restore USB: writing the restore system to disk {}, {}, for {}", disk->Number, desc,
                    requester.empty() ? "the PC's user" : requester));
  }
  // Clearing goes before opening: Windows refuses raw writes into the area of a mounted volume,
  // and the exclusive handle would stand in diskpart's way.
  if (auto st = diskpartClean(ctx, disk->Number, id, log); !st) return st;
  auto raw = openExclusive(disk->Number);
  if (!raw) return base::Fail(base::Errorf("opening the stick: {}", raw.error()));
  probeDisk2(**raw, disk->Sector, log);

  auto imageFile = win::FileReader::Open(e_.host->files(), img->path);
  if (!imageFile) return base::Fail(imageFile.error());
  // Works on the disk that raw owns, so raw must stay alive until the write is over.
  handleDisk dev(**raw, e_.waits.zeroWrite, log);
  auto progress = [this](std::string_view step, int64_t done, int64_t total) {
    setUSB([&](usbJobState& s) {
      // Steps other than "verify" show as writing. Verifying reports its own counts, so Done may
      // fall back when it begins.
      s.State = step == "verify" ? "verifying" : "writing";
      s.Done = done;
      s.Total = total;
    });
  };
  base::Status st = e_.write(ctx, dev, disk->Sector, **imageFile, img->size, progress, img->sha256);
  // Sent after a failed write too, and while the handle is still open, since raw closes it on
  // return.
  base::Ignore((*raw)->ioctl(IOCTL_DISK_UPDATE_PROPERTIES, 0));  // Windows rereads the layout; its result does not matter
  if (st && log) log(fmt::format("restore USB: disk {} written and checked", disk->Number));
  return st;
}

}  // namespace usbjob

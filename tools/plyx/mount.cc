// plyx mount (Linux): the FUSE side of the read-only view of an image chain (mount.h), the
// command, and its --daemon mode.
#define FUSE_USE_VERSION 312
#include "tools/plyx/mount.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/args.h"
#include "base/scope.h"
#include "tools/plyx/commands.h"

namespace plyxtool {

namespace {

// One file in the root folder. The name keeps its leading slash so that it can be compared
// directly with the paths FUSE passes in.
struct servedFile {
  std::string name;  // "/disk.img"
  int64_t off = 0;   // on the disk; for info.json, in the metadata
  int64_t len = 0;
  bool info = false;
};

// What the FUSE callbacks share. ServeMount fills it before the loop starts and the callbacks only
// read its fields, so the table needs no lock while several threads serve requests. `log` can be
// called from several of them at once.
struct served {
  DiskReader* reader = nullptr;
  std::vector<servedFile> files;
  std::string info;
  std::function<void(const std::string&)> log;
  timespec when{};
  uid_t uid = 0;
  gid_t gid = 0;

  const servedFile* find(const char* path) const {
    for (const servedFile& f : files) {
      if (f.name == path) return &f;
    }
    return nullptr;
  }
};

served* self() { return static_cast<served*>(fuse_get_context()->private_data); }

void* fsInit(fuse_conn_info* conn, fuse_config* cfg) {
  (void)conn;
  cfg->kernel_cache = 1;  // the files never change
  // An hour, in seconds. The set of files and their attributes is fixed for the life of the mount,
  // so the kernel may answer repeated lookups itself, including those for names that do not exist.
  cfg->entry_timeout = cfg->attr_timeout = 3600;
  cfg->negative_timeout = 3600;
  // libfuse takes the result of init as the new private_data, so returning anything else would
  // break self().
  return fuse_get_context()->private_data;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info*) {
  served* s = self();
  std::memset(st, 0, sizeof *st);
  st->st_uid = s->uid;
  st->st_gid = s->gid;
  st->st_atim = st->st_mtim = st->st_ctim = s->when;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  const servedFile* f = s->find(path);
  if (f == nullptr) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = f->len;
  st->st_blksize = 1 << 20;
  // st_blocks counts units of 512 bytes, rounded up: a length of 1000 gives 2.
  st->st_blocks = (f->len + 511) / 512;
  return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  // Folder entries carry no slash, hence the + 1.
  for (const servedFile& f : self()->files) fill(buf, f.name.c_str() + 1, nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  if (self()->find(path) == nullptr) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  // Lets pages cached by an earlier open stay valid, which holds because the content does not
  // change.
  fi->keep_cache = 1;
  return 0;
}

int fsRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
  served* s = self();
  const servedFile* f = s->find(path);
  if (f == nullptr) return -ENOENT;
  if (off < 0) return -EINVAL;
  if (off >= f->len) return 0;
  // Cuts the read at the end of this file: with a length of 1000, offset 900 and size 4096, 100
  // bytes remain. For a partition this also keeps the read from running on into whatever follows
  // it on the disk.
  size = size_t(std::min<int64_t>(int64_t(size), f->len - off));
  if (f->info) {
    std::memcpy(buf, s->info.data() + off, size);
    return int(size);
  }
  // Partition files are windows onto the disk: a read at 4096 in a partition that starts at
  // 1048576 reads the disk at 1052672.
  auto n = s->reader->Read(std::span(reinterpret_cast<std::byte*>(buf), size), f->off + off);
  if (!n) {
    // Never a short or made-up answer: the whole read fails.
    if (s->log) s->log(fmt::format("reading {} at offset {}: {}", f->name.substr(1), off, n.error()));
    return -EIO;
  }
  return int(*n);
}

int fsStatfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

// A "partitions" list in the metadata wins even when no entry of it is usable; the disk's own
// table is consulted only when there is no list. A failed read of the table gives no partitions,
// and disk.img is served all the same.
std::vector<PartitionSpan> MountPartitions(DiskReader& r) {
  if (r.Top().meta) {
    if (auto p = PartitionsFromMeta(*r.Top().meta, r.Size())) return *p;
  }
  std::vector<std::byte> head(size_t(std::min<int64_t>(r.Size(), plyx::kPieceSize)));
  auto n = r.Read(head, 0);
  if (!n) return {};
  return PartitionsFromTable(std::span(head).first(*n), r.Size());
}

// Blocks until the file system is unmounted, a signal ends the loop or serving fails. `r` must
// outlive the call. The scope guards run in reverse order: loop configuration, signal handlers,
// unmount, then destroy, which has to be last because the others still use `f` or its session.
base::Status ServeMount(DiskReader& r, const std::string& dir, const ServeOptions& opts) {
  served s;
  s.reader = &r;
  s.info = r.Top().metadata;
  s.log = opts.Log;
  s.uid = ::getuid();
  s.gid = ::getgid();
  clock_gettime(CLOCK_REALTIME, &s.when);
  s.files.push_back({"/disk.img", 0, r.Size(), false});
  for (const PartitionSpan& p : MountPartitions(r)) s.files.push_back({fmt::format("/p{}", p.Number), p.Offset, p.Length, false});
  s.files.push_back({"/info.json", 0, int64_t(s.info.size()), true});

  fuse_operations ops{};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.readdir = fsReaddir;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.statfs = fsStatfs;
  // With default_permissions the kernel checks access against the modes that fsGetattr reports.
  const char* argv[] = {"plyx", "-o", "ro,default_permissions,fsname=plyx,subtype=plyx", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
  fuse_opt_free_args(&args);
  if (f == nullptr) return base::Fail("starting the file system for {}: fuse_new failed", dir);
  base::ScopeExit destroy([&] { fuse_destroy(f); });
  if (fuse_mount(f, dir.c_str()) != 0) return base::Fail("mounting at {}: fuse_mount failed (is /dev/fuse there?)", dir);
  base::ScopeExit unmount([&] { fuse_unmount(f); });
  fuse_session* se = fuse_get_session(f);
  if (opts.Signals && fuse_set_signal_handlers(se) != 0) return base::Fail("taking the signals for {}", dir);
  base::ScopeExit signals([&] {
    if (opts.Signals) fuse_remove_signal_handlers(se);
  });
  // The mount exists now, but requests wait in the kernel until the loop below runs. Ready must
  // therefore not touch the mounted files itself, or it would wait for an answer that cannot come.
  if (opts.Ready) opts.Ready();
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  base::ScopeExit freeCfg([&] { fuse_loop_cfg_destroy(cfg); });
  fuse_loop_cfg_set_max_threads(cfg, 16);
  fuse_loop_cfg_set_idle_threads(cfg, 8);
  // When a handled signal ends the loop, its number is returned; those three are a normal end.
  // Errors can come as negative errno values, hence the sign change for strerror.
  if (int rc = fuse_loop_mt(f, cfg); rc != 0 && rc != SIGINT && rc != SIGTERM && rc != SIGHUP) {
    return base::Fail("serving {}: {}", dir, std::strerror(rc < 0 ? -rc : rc));
  }
  return {};
}

namespace {

constexpr const char* kMountUsage =
    "usage: plyx mount [--daemon] [--threads N] [--cache MiB] IMAGE [PARENT ...] DIR   (parents oldest first)\n";

constexpr base::Option kMountOptions[] = {{"daemon", false}, {"threads", true}, {"cache", true}};

}  // namespace

int Mount(win::Files& files, const std::vector<std::string>& args) {
  int exit = 0;
  auto a = CommandArgs(args, kMountOptions, kMountUsage, &exit);
  if (!a) return exit;
  auto threads = base::IntValue(*a, "threads", 4, 1, 64);
  auto cache = base::IntValue(*a, "cache", 64, 8, 1 << 20);
  if (!threads || !cache || a->Operands.size() < 2) {
    if (!threads || !cache) fmt::print(stderr, "plyx: {}\n", !threads ? threads.error() : cache.error());
    fmt::print(stderr, "{}", kMountUsage);
    return 2;
  }
  const auto& ops = a->Operands;
  std::vector<std::string> chain;
  // The command line has the image first and the folder last, while the chain wants the oldest
  // first and the image at its end: operands C A B DIR become A, B, C.
  for (size_t i = 1; i + 1 < ops.size(); i++) chain.push_back(ArgPath(ops[i]));
  chain.push_back(ArgPath(ops[0]));
  char real[PATH_MAX];
  // The resolved path is the one printed later, so the fusermount3 hint works from any folder. It
  // also fails here if the folder does not exist.
  if (::realpath(ops.back().c_str(), real) == nullptr) {
    fmt::print(stderr, "plyx: the mount point {}: {}\n", ops.back(), std::strerror(errno));
    return 1;
  }
  std::string dir = real;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fmt::print(stderr, "plyx: the mount point {} is not a folder\n", ops.back());
    return 1;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    fmt::print(stderr, "plyx: FUSE is not available here (/dev/fuse: {})\n", std::strerror(errno));
    return 1;
  }

  // With --daemon the work is done by a child that tells the waiting parent, through a pipe, the
  // disk's size once it is mounted; the parent returns 0 only when the mount answers with it.
  int ready[2] = {-1, -1};
  if (a->Has("daemon")) {
    if (::pipe(ready) != 0) {
      fmt::print(stderr, "plyx: {}\n", std::strerror(errno));
      return 1;
    }
    // Text still buffered at the fork would be written twice, once by each process.
    std::fflush(nullptr);
    // The fork comes before the reader is opened and the FUSE threads start, since only the
    // calling thread lives on in the child.
    pid_t pid = ::fork();
    if (pid < 0) {
      fmt::print(stderr, "plyx: starting the mount in the background: {}\n", std::strerror(errno));
      return 1;
    }
    // The parent gives up its copy of the write end first. If it kept it, a child that ended early
    // would not produce end of file, and the read below would wait forever.
    if (pid > 0) {
      ::close(ready[1]);
      int64_t size = -1;
      ssize_t got = 0;
      do {
        got = ::read(ready[0], &size, sizeof size);
      } while (got < 0 && errno == EINTR);
      ::close(ready[0]);
      if (got != ssize_t(sizeof size)) return 1;  // the child said why
      struct stat ds;
      std::string disk = dir + "/disk.img";
      // This goes through the new mount, so it waits until the child's loop answers. The matching
      // size shows that the disk.img found here is the served one.
      if (::stat(disk.c_str(), &ds) != 0 || ds.st_size != size) {
        fmt::print(stderr, "plyx: the mount at {} does not answer\n", dir);
        return 1;
      }
      fmt::print("mounted {} at {}: disk.img of {} bytes (in the background; fusermount3 -u {} ends it)\n", chain.back(),
                 dir, size, dir);
      return 0;
    }
    ::close(ready[0]);
    ::setsid();
    // stderr is left alone, so the child can still report a failed start and later read errors.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::close(null);
    }
  }

  DiskReaderOptions o;
  o.Threads = int(*threads);
  // From MiB to bytes: 64 becomes 67108864.
  o.CacheBytes = *cache << 20;
  // In the background case, returning from here on without calling Ready closes the pipe
  // unwritten, which the parent turns into exit code 1.
  auto r = DiskReader::Open(files, chain, o);
  if (!r) {
    fmt::print(stderr, "plyx: {}\n", r.error());
    return 1;
  }
  ServeOptions so;
  so.Log = [](const std::string& m) { fmt::print(stderr, "plyx mount: {}\n", m); };
  so.Ready = [&] {
    // A valid descriptor means this is the background child; in the foreground it is still -1.
    if (ready[1] >= 0) {
      int64_t size = (*r)->Size();
      if (::write(ready[1], &size, sizeof size) != ssize_t(sizeof size)) {
        // The parent then sees the pipe close and says the mount failed.
      }
      ::close(ready[1]);
      ready[1] = -1;
    } else {
      fmt::print("mounted {} at {}: disk.img of {} bytes (fusermount3 -u {} or Ctrl-C ends it)\n", chain.back(), dir,
                 (*r)->Size(), dir);
      // The process now stays in the loop, so without the flush a script reading this line through
      // a pipe would not see it until the mount ends.
      std::fflush(stdout);
    }
  };
  if (auto st = ServeMount(**r, dir, so); !st) {
    fmt::print(stderr, "plyx: {}\n", st.error());
    return 1;
  }
  return 0;
}

}  // namespace plyxtool

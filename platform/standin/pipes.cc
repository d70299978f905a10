// Named pipes of the stand-in: Unix domain sockets of type SOCK_SEQPACKET (which keeps message
// boundaries, as a message-mode pipe does) in <host>/pipes/<name>/, one per instance that waits
// for a client, beside the lock file of the process that serves the name. The security descriptor becomes the
// socket's permissions: LocalSystem the owner, Administrators the group, interactive users and
// everyone the others. Who is at the other end comes from the socket's peer credentials: uid 0
// and members of the groups sudo, wheel and admin count as administrators.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/scope.h"
#include "base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/files.h"
#include "platform/win/pipes.h"

namespace standin {

namespace {

constexpr uint32_t ERROR_NO_TOKEN = 1008;
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kSidPrefix[] = "S-1-5-21-3623811015-3361044348-30300820-";

std::string PipeDir(const Host& host) {
  return host.folder().empty() ? std::string("/tmp/quillmoor-standin-pipes") : host.folder() + "/pipes";
}

base::Error Sys(int err) { return win::Errno(FromErrno(err)); }

// The permission bits a security descriptor in SDDL stands for; an error for text that is not
// a descriptor of allow entries.
base::Result<mode_t> ModeOf(std::string_view sddl) {
  if (sddl.empty()) return static_cast<mode_t>(0600);
  mode_t mode = 0;
  size_t i = sddl.find('(');
  if (sddl.substr(0, 2) != "D:" || i == std::string_view::npos) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
  while (i != std::string_view::npos) {
    size_t j = sddl.find(')', i);
    if (j == std::string_view::npos) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    std::string_view ace = sddl.substr(i + 1, j - i - 1);
    std::vector<std::string_view> f;
    size_t s = 0;
    for (size_t k = 0; k <= ace.size(); ++k) {
      if (k == ace.size() || ace[k] == ';') {
        f.push_back(ace.substr(s, k - s));
        s = k + 1;
      }
    }
    if (f.size() != 6 || (f[0] != "A" && f[0] != "D")) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    if (f[0] == "A") {
      unsigned long mask = 0;
      if (f[2] == "GA" || f[2] == "FA") {
        mask = 0x3;
      } else if (f[2].substr(0, 2) == "0x") {
        mask = std::strtoul(std::string(f[2].substr(2)).c_str(), nullptr, 16);
      }
      mode_t rw = (mask & 0x1 ? 4 : 0) | (mask & 0x2 ? 2 : 0);
      if (f[5] == "SY" || f[5] == "OW") mode |= rw << 6;
      else if (f[5] == "BA") mode |= rw << 3;
      else if (f[5] == "IU" || f[5] == "WD" || f[5] == "AU" || f[5] == "BU") mode |= rw;
    }
    i = sddl.find('(', j);
  }
  return mode | 0600;  // the server's own account keeps its access
}

// One served pipe name in this process: the lock file that tells other processes the name is
// taken, and the folder of the instances' sockets. It lives as long as any instance of the name
// (a handle, or a call still waiting on a closed one), as the name does on Windows.
struct Listener {
  std::string dir;  // <pipes>/<name>, one socket per instance that waits for a client
  int lock = -1;
  uint32_t max_instances = 255;
  std::mutex mu;
  uint32_t instances = 0;
  uint64_t next_id = 0;
  ~Listener() {
    if (lock >= 0) ::close(lock);
  }
};

std::mutex g_mu;
std::map<std::string, std::weak_ptr<Listener>> g_listeners;

struct Peer {
  uid_t uid;
  gid_t gid;
  pid_t pid;
};
thread_local std::optional<Peer> t_impersonating;

base::Result<Peer> PeerOf(int fd) {
  struct ucred cr {};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return base::Fail(Sys(errno));
  return Peer{cr.uid, cr.gid, cr.pid};
}

bool SetAddress(sockaddr_un& a, const std::string& path) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// An eventfd that the end of a context signals, until Clear (the wait is over).
class ctxWake {
 public:
  explicit ctxWake(int fd) : fd_(fd) {}
  void Wake() {
    std::lock_guard l(mu_);
    if (fd_ >= 0) (void)::eventfd_write(fd_, 1);
  }
  void Clear() {
    std::lock_guard l(mu_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Waits until fd is readable or ctx ends (then ERROR_OPERATION_ABORTED, as a cancelled request
// completes on Windows). Without a context the wait has no end but the event. Either way the
// task sleeps until something happens, as a wait on an overlapped request does.
base::Status WaitReadable(const base::Context* ctx, int fd) {
  int ev = -1;
  std::shared_ptr<ctxWake> wake;
  std::optional<base::Context> call;  // a child, so that the callback goes with the wait
  if (ctx != nullptr) {
    ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) return base::Fail(Sys(errno));
    wake = std::make_shared<ctxWake>(ev);
    call = base::WithCancel(*ctx);
    call->OnDone([wake] { wake->Wake(); });
  }
  base::ScopeExit done([&] {
    if (wake) wake->Clear();
    if (ev >= 0) ::close(ev);
  });
  for (;;) {
    if (ctx != nullptr && ctx->Err()) return base::Fail(win::Errno(win::ERROR_OPERATION_ABORTED));
    struct pollfd p[2] = {{fd, POLLIN, 0}, {ev, POLLIN, 0}};
    int n = ::poll(p, ev >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return base::Fail(Sys(errno));
    if (n > 0 && p[0].revents != 0) return {};
  }
}

// One end of a connection: the socket and the part of a message a read left behind.
class End {
 public:
  explicit End(bool message_mode) : message_mode_(message_mode) {}
  void SetMessageMode(bool on) {
    std::lock_guard l(mu_);
    message_mode_ = on;
  }

  // Reads one message, or what is left of one. In byte mode a message longer than `buf` is cut
  // and the rest comes with the next read; in message mode such a read fails with ERROR_MORE_DATA
  // and the rest stays readable.
  base::Result<size_t> Read(const base::Context* ctx, int fd, std::span<std::byte> buf) {
    std::lock_guard l(mu_);
    if (rest_.empty()) {
      if (auto st = WaitReadable(ctx, fd); !st) return base::Fail(st.error());
      ssize_t len;
      do len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
      while (len < 0 && errno == EINTR);
      if (len < 0) return base::Fail(win::Errno(errno == ECONNRESET ? win::ERROR_BROKEN_PIPE : FromErrno(errno)));
      std::vector<std::byte> msg(static_cast<size_t>(len));
      ssize_t n;
      do n = ::recv(fd, msg.data(), msg.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) return base::Fail(win::Errno(errno == ECONNRESET ? win::ERROR_BROKEN_PIPE : FromErrno(errno)));
      // A zero-length receive is the other end's close.
      if (n == 0 && buf.size() > 0) return base::Fail(win::Errno(win::ERROR_BROKEN_PIPE));
      msg.resize(static_cast<size_t>(n));
      rest_ = std::move(msg);
    }
    size_t take = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), take);
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<ptrdiff_t>(take));
    if (!rest_.empty() && message_mode_) return base::Fail(win::Errno(win::ERROR_MORE_DATA));
    return take;
  }

 private:
  std::mutex mu_;
  bool message_mode_;
  std::vector<std::byte> rest_;
};

base::Result<size_t> SendMessage(int fd, std::span<const std::byte> buf) {
  for (;;) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      uint32_t code = (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? win::ERROR_NO_DATA : FromErrno(errno);
      return base::Fail(win::Errno(code));
    }
    return static_cast<size_t>(n);
  }
}

// Waits until the other end has read everything sent (FlushFileBuffers on a pipe).
base::Status Drain(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int pending = 0;
    if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending <= 0) return {};
    struct pollfd p {fd, POLLHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return {};
    if (std::chrono::steady_clock::now() > until) return base::Fail(win::Errno(win::ERROR_TIMEOUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The server's end of one pipe instance. While it waits for a client it has a socket of its own
// in the name's folder with room for one client, so a client reaches only an instance that is
// free and every other open finds the instance busy, as on Windows. Closing the handle does not
// end a wait in Connect; the wait keeps the instance (and so the name) alive until a client comes
// or its context ends.
class PipeInstance : public Object {
 public:
  PipeInstance(std::shared_ptr<Listener> l, size_t in_buffer, bool message_mode, bool overlapped, mode_t mode)
      : listener_(std::move(l)), in_buffer_(in_buffer), overlapped_(overlapped), mode_(mode), end_(message_mode) {}
  ~PipeInstance() override {
    StopListening();
    if (conn_ >= 0) ::close(conn_);
    std::lock_guard l(listener_->mu);
    --listener_->instances;
  }

  // Makes the socket a client connects to. Called at creation and when a disconnected instance
  // waits again.
  base::Status Listen() {
    std::lock_guard l(mu_);
    if (listen_ >= 0) return {};
    std::string path;
    {
      std::lock_guard ll(listener_->mu);
      path = fmt::format("{}/{}-{}", listener_->dir, ::getpid(), listener_->next_id++);
    }
    sockaddr_un a;
    if (!SetAddress(a, path)) return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(Sys(errno));
    // A backlog of 0 leaves room for exactly one waiting client.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(Sys(e));
    }
    ::chmod(path.c_str(), mode_);
    listen_ = fd;
    path_ = path;
    return {};
  }

  base::Status Connect(const base::Context& ctx) {
    int lfd;
    {
      std::lock_guard l(mu_);
      if (conn_ >= 0) return base::Fail(win::Errno(win::ERROR_PIPE_CONNECTED));
    }
    if (auto st = Listen(); !st) return st;
    {
      std::lock_guard l(mu_);
      lfd = listen_;
    }
    // A client that came before the wait: ERROR_PIPE_CONNECTED, as on Windows.
    bool waited = false;
    for (;;) {
      struct pollfd p {lfd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        std::lock_guard l(mu_);
        // Gone from the folder first, so that no second client queues behind this one.
        ::unlink(path_.c_str());
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        int e = errno;
        StopListeningLocked();
        if (c < 0) return base::Fail(Sys(e));
        conn_ = c;
        if (!waited) return base::Fail(win::Errno(win::ERROR_PIPE_CONNECTED));
        return {};
      }
      // Only an overlapped instance can be cancelled; a synchronous one waits for a client.
      if (auto st = WaitReadable(overlapped_ ? &ctx : nullptr, lfd); !st) return st;
      waited = true;
    }
  }
  base::Status Disconnect() {
    std::lock_guard l(mu_);
    if (conn_ < 0) return base::Fail(win::Errno(win::ERROR_PIPE_NOT_CONNECTED));
    ::shutdown(conn_, SHUT_RDWR);
    ::close(conn_);
    conn_ = -1;
    return {};
  }
  int conn() {
    std::lock_guard l(mu_);
    return conn_;
  }
  bool overlapped() const { return overlapped_; }
  void SetMessageMode(bool on) { end_.SetMessageMode(on); }

  base::Result<size_t> Read(const base::Context* ctx, std::span<std::byte> buf) {
    int c = conn();
    if (c < 0) return base::Fail(win::Errno(win::ERROR_PIPE_NOT_CONNECTED));
    // A message larger than the input buffer fails as a message-mode read does.
    if (buf.size() > in_buffer_) buf = buf.first(in_buffer_);
    return end_.Read(ctx, c, buf);
  }
  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t) override { return Read(nullptr, buf); }
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t) override {
    int c = conn();
    if (c < 0) return base::Fail(win::Errno(win::ERROR_PIPE_NOT_CONNECTED));
    return SendMessage(c, buf);
  }
  base::Status Flush() override {
    int c = conn();
    if (c < 0) return base::Fail(win::Errno(win::ERROR_PIPE_NOT_CONNECTED));
    return Drain(c);
  }

 private:
  void StopListening() {
    std::lock_guard l(mu_);
    StopListeningLocked();
  }
  // A client still waiting in the socket's queue loses its connection, as it does when the
  // instance it reached is closed on Windows.
  void StopListeningLocked() {
    if (listen_ < 0) return;
    ::unlink(path_.c_str());
    ::close(listen_);
    listen_ = -1;
  }

  std::shared_ptr<Listener> listener_;
  size_t in_buffer_;
  bool overlapped_;
  mode_t mode_;
  End end_;
  std::mutex mu_;
  int listen_ = -1;
  std::string path_;
  int conn_ = -1;
};

// The client's end.
class PipeClient : public Object {
 public:
  PipeClient(int fd, uint32_t access) : fd_(fd), access_(access), end_(false) {}
  ~PipeClient() override { ::close(fd_); }
  base::Result<size_t> Read(const base::Context* ctx, std::span<std::byte> buf) { return end_.Read(ctx, fd_, buf); }
  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t) override { return Read(nullptr, buf); }
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t) override { return SendMessage(fd_, buf); }
  base::Status Flush() override { return Drain(fd_); }
  base::Status SetMessageMode(bool on) {
    if ((access_ & (win::GENERIC_WRITE | win::FILE_WRITE_ATTRIBUTES)) == 0) {
      return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    }
    end_.SetMessageMode(on);
    return {};
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint32_t access_;
  End end_;
};

struct Token : Object {
  Peer peer;
  explicit Token(Peer p) : peer(p) {}
};

// A server holds the name while it has the folder's lock.
bool Served(const std::string& dir) {
  bool served = false;
  int lock = ::open((dir + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (lock >= 0) {
    served = ::flock(lock, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(lock);
  }
  return served;
}

// An instance that waits for a client has its socket in the folder (a taken one is removed
// before it is accepted).
bool InstanceWaits(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && n != ".lock") found = true;
  }
  ::closedir(d);
  return found;
}

class PipeDevices : public DeviceProvider {
 public:
  explicit PipeDevices(Host& host) : host_(host) {}
  std::optional<base::Result<std::shared_ptr<Object>>> Open(std::string_view path, uint32_t access) override {
    using R = base::Result<std::shared_ptr<Object>>;
    if (path.size() <= sizeof kPipePrefix - 1 || !base::EqualFoldASCII(path.substr(0, sizeof kPipePrefix - 1), kPipePrefix)) {
      return std::nullopt;
    }
    std::string dir = PipeDir(host_) + "/" + base::ToLowerASCII(path.substr(sizeof kPipePrefix - 1));
    // Any instance that waits for a client will do; one that is taken has no room.
    if (DIR* d = ::opendir(dir.c_str())) {
      std::vector<std::string> socks;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != ".." && n != ".lock") socks.emplace_back(n);
      }
      ::closedir(d);
      for (const auto& n : socks) {
        sockaddr_un a;
        if (!SetAddress(a, dir + "/" + n)) return R(base::Fail(win::PathError("open", path, win::ERROR_INVALID_NAME)));
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return R(base::Fail(Sys(errno)));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          int fl = ::fcntl(fd, F_GETFL);
          ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
          return R(std::make_shared<PipeClient>(fd, access));
        }
        int e = errno;
        ::close(fd);
        if (e == EACCES || e == EPERM) return R(base::Fail(win::PathError("open", path, win::ERROR_ACCESS_DENIED)));
      }
    }
    // No free instance: busy while a server holds the name, else there is no such pipe.
    return R(base::Fail(win::PathError("open", path, Served(dir) ? win::ERROR_PIPE_BUSY : win::ERROR_FILE_NOT_FOUND)));
  }

 private:
  Host& host_;
};

class StandinPipes : public win::Pipes {
 public:
  explicit StandinPipes(Host& host) : host_(host) { host.AddDeviceProvider(std::make_unique<PipeDevices>(host)); }

  base::Result<win::Handle> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t pipe_mode,
                                            uint32_t max_instances, uint32_t, uint32_t in_buffer, uint32_t,
                                            std::string_view sddl) override {
    if (name.size() <= sizeof kPipePrefix - 1 || !base::EqualFoldASCII(name.substr(0, sizeof kPipePrefix - 1), kPipePrefix)) {
      return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    }
    auto mode = ModeOf(sddl);
    if (!mode) return base::Fail(mode.error());
    std::string key = base::ToLowerASCII(name.substr(sizeof kPipePrefix - 1));
    std::lock_guard l(g_mu);
    auto& slot = g_listeners[PipeDir(host_) + "/" + key];
    std::shared_ptr<Listener> lis = slot.lock();
    if (lis && (open_mode & win::FILE_FLAG_FIRST_PIPE_INSTANCE)) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    if (!lis) {
      auto made = Take(key, max_instances);
      if (!made) return base::Fail(made.error());
      lis = *made;
      slot = lis;
    }
    {
      std::lock_guard ll(lis->mu);
      if (lis->instances >= lis->max_instances) return base::Fail(win::Errno(win::ERROR_PIPE_BUSY));
      ++lis->instances;
    }
    auto inst = std::make_shared<PipeInstance>(lis, in_buffer == 0 ? 4096 : in_buffer,
                                               (pipe_mode & win::PIPE_READMODE_MESSAGE) != 0,
                                               (open_mode & win::FILE_FLAG_OVERLAPPED) != 0, *mode);
    if (auto st = inst->Listen(); !st) return base::Fail(st.error());
    return host_.handles().Add(std::move(inst));
  }

  base::Status ConnectNamedPipe(const base::Context& ctx, win::Handle pipe) override {
    auto inst = Instance(pipe);
    if (!inst) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return inst->Connect(ctx);
  }
  base::Result<size_t> ReadFile(const base::Context& ctx, win::Handle pipe, std::span<std::byte> buf) override {
    auto obj = host_.handles().Get(pipe);
    if (auto inst = std::dynamic_pointer_cast<PipeInstance>(obj)) {
      return inst->Read(inst->overlapped() ? &ctx : nullptr, buf);
    }
    if (auto c = std::dynamic_pointer_cast<PipeClient>(obj)) return c->Read(&ctx, buf);
    return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
  }
  base::Status SetNamedPipeHandleState(win::Handle pipe, uint32_t read_mode) override {
    if (read_mode & ~win::PIPE_READMODE_MESSAGE) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    auto obj = host_.handles().Get(pipe);
    if (auto inst = std::dynamic_pointer_cast<PipeInstance>(obj)) {
      inst->SetMessageMode(read_mode != 0);
      return {};
    }
    if (auto c = std::dynamic_pointer_cast<PipeClient>(obj)) return c->SetMessageMode(read_mode != 0);
    return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
  }
  base::Status DisconnectNamedPipe(win::Handle pipe) override {
    auto inst = Instance(pipe);
    if (!inst) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return inst->Disconnect();
  }
  // Looks every 5 ms for an instance that waits for a client.
  base::Status WaitNamedPipe(std::string_view name, uint32_t timeout_ms) override {
    if (name.size() <= sizeof kPipePrefix - 1 || !base::EqualFoldASCII(name.substr(0, sizeof kPipePrefix - 1), kPipePrefix)) {
      return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    }
    std::string dir = PipeDir(host_) + "/" + base::ToLowerASCII(name.substr(sizeof kPipePrefix - 1));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!Served(dir)) return base::Fail(win::Errno(win::ERROR_FILE_NOT_FOUND));
      if (InstanceWaits(dir)) return {};
      if (std::chrono::steady_clock::now() >= until) return base::Fail(win::Errno(win::ERROR_SEM_TIMEOUT));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  base::Result<uint32_t> GetNamedPipeServerProcessId(win::Handle pipe) override {
    auto c = std::dynamic_pointer_cast<PipeClient>(host_.handles().Get(pipe));
    if (!c) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    auto p = PeerOf(c->fd());
    if (!p) return base::Fail(p.error());
    return static_cast<uint32_t>(p->pid);
  }

  base::Status ImpersonateNamedPipeClient(win::Handle pipe) override {
    auto inst = Instance(pipe);
    if (!inst) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    int c = inst->conn();
    if (c < 0) return base::Fail(win::Errno(win::ERROR_PIPE_NOT_CONNECTED));
    auto p = PeerOf(c);
    if (!p) return base::Fail(p.error());
    t_impersonating = *p;
    return {};
  }
  base::Status RevertToSelf() override {
    t_impersonating.reset();
    return {};
  }
  base::Result<win::Handle> OpenThreadToken() override {
    if (!t_impersonating) return base::Fail(win::Errno(ERROR_NO_TOKEN));
    return host_.handles().Add(std::make_shared<Token>(*t_impersonating));
  }
  base::Result<std::string> GetTokenUserSid(win::Handle token) override {
    auto t = std::dynamic_pointer_cast<Token>(host_.handles().Get(token));
    if (!t) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return fmt::format("{}{}", kSidPrefix, 1000 + t->peer.uid);
  }
  base::Result<win::Account> LookupAccountSid(std::string_view sid) override {
    std::string_view p = kSidPrefix;
    if (sid.substr(0, p.size()) != p) return base::Fail(win::Errno(ERROR_NONE_MAPPED));
    long rid = std::strtol(std::string(sid.substr(p.size())).c_str(), nullptr, 10);
    if (rid < 1000) return base::Fail(win::Errno(ERROR_NONE_MAPPED));
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (::getpwuid_r(static_cast<uid_t>(rid - 1000), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) {
      return base::Fail(win::Errno(ERROR_NONE_MAPPED));
    }
    std::string domain = host_.system().Getenv("COMPUTERNAME").value_or("STANDIN");
    return win::Account{domain, pw.pw_name};
  }
  base::Result<bool> CheckTokenMembership(win::Handle token, uint32_t well_known_sid) override {
    auto t = std::dynamic_pointer_cast<Token>(host_.handles().Get(token));
    if (!t) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    if (well_known_sid != win::WinBuiltinAdministratorsSid) return base::Fail(win::Errno(win::ERROR_INVALID_PARAMETER));
    return IsAdmin(t->peer);
  }
  base::Status CloseToken(win::Handle token) override {
    if (!std::dynamic_pointer_cast<Token>(host_.handles().Get(token)) || !host_.handles().Remove(token)) {
      return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    }
    return {};
  }

 private:
  std::shared_ptr<PipeInstance> Instance(win::Handle h) {
    return std::dynamic_pointer_cast<PipeInstance>(host_.handles().Get(h));
  }

  static bool IsAdmin(const Peer& p) {
    if (p.uid == 0) return true;
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (::getpwuid_r(p.uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return false;
    gid_t groups[256];
    int n = 256;
    if (::getgrouplist(pw.pw_name, p.gid, groups, &n) < 0) return false;
    for (int i = 0; i < n; ++i) {
      struct group gr {};
      struct group* g = nullptr;
      char gb[4096];
      if (::getgrgid_r(groups[i], &gr, gb, sizeof gb, &g) == 0 && g != nullptr) {
        std::string_view name = g->gr_name;
        if (name == "sudo" || name == "wheel" || name == "admin") return true;
      }
    }
    return false;
  }

  // Takes the name for this process: its folder and lock. REQUIRES: g_mu held.
  base::Result<std::shared_ptr<Listener>> Take(const std::string& key, uint32_t max_instances) {
    std::string dir = PipeDir(host_);
    ::mkdir(dir.c_str(), 0755);
    auto l = std::make_shared<Listener>();
    l->dir = dir + "/" + key;
    l->max_instances = max_instances == 0 ? 255 : max_instances;
    ::mkdir(l->dir.c_str(), 0755);
    ::chmod(l->dir.c_str(), 0755);
    std::string lockpath = l->dir + "/.lock";
    l->lock = ::open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (l->lock < 0) return base::Fail(Sys(errno));
    // Another process serving the name holds the lock: the name is taken.
    if (::flock(l->lock, LOCK_EX | LOCK_NB) != 0) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    // Sockets left by a process that ended without closing its instances.
    if (DIR* d = ::opendir(l->dir.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != ".." && n != ".lock") ::unlink((l->dir + "/" + std::string(n)).c_str());
      }
      ::closedir(d);
    }
    return l;
  }

  Host& host_;
};

}  // namespace

std::unique_ptr<win::Pipes> NewPipes(Host& host) { return std::make_unique<StandinPipes>(host); }

}  // namespace standin

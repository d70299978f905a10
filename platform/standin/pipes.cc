// Named pipes of the stand-in: Unix domain sockets of type SOCK_SEQPACKET (which keeps message
// boundaries, as a message-mode pipe does) in <host>/pipes. The security descriptor becomes the
// socket's permissions: LocalSystem the owner, Administrators the group, interactive users and
// everyone the others. Who is at the other end comes from the socket's peer credentials: uid 0
// and members of the groups sudo, wheel and admin count as administrators.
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
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "platform/standin/parts.h"
#include "platform/win/pipes.h"

namespace standin {

namespace {

constexpr uint32_t ERROR_NO_TOKEN = 1008;
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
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

// The listening socket behind every instance of one pipe name in this process. The lock file
// tells other processes that the name is taken.
struct Listener {
  int fd = -1;
  int lock = -1;
  std::string path;
  ~Listener() {
    if (fd >= 0) {
      ::unlink(path.c_str());
      ::close(fd);
    }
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

base::Result<size_t> RecvMessage(int fd, std::span<std::byte> buf) {
  for (;;) {
    struct iovec iov {buf.data(), buf.size()};
    struct msghdr mh {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(win::Errno(errno == ECONNRESET ? win::ERROR_BROKEN_PIPE : FromErrno(errno)));
    }
    if (n == 0 && buf.size() > 0) return base::Fail(win::Errno(win::ERROR_BROKEN_PIPE));
    if (mh.msg_flags & MSG_TRUNC) return base::Fail(win::Errno(win::ERROR_MORE_DATA));
    return static_cast<size_t>(n);
  }
}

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

// The server's end of one pipe instance.
class PipeInstance : public Object {
 public:
  PipeInstance(std::shared_ptr<Listener> l, size_t in_buffer)
      : listener_(std::move(l)), in_buffer_(in_buffer), wake_(::eventfd(0, EFD_CLOEXEC)) {}
  ~PipeInstance() override {
    if (conn_ >= 0) ::close(conn_);
    if (wake_ >= 0) ::close(wake_);
  }

  base::Status Connect() {
    {
      std::lock_guard l(mu_);
      if (conn_ >= 0) return base::Fail(win::Errno(win::ERROR_PIPE_CONNECTED));
    }
    for (;;) {
      struct pollfd p[2] = {{listener_->fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(Sys(errno));
      if (p[1].revents) return base::Fail(win::Errno(ERROR_OPERATION_ABORTED));
      int c = ::accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return base::Fail(Sys(errno));
      }
      std::lock_guard l(mu_);
      conn_ = c;
      return {};
    }
  }
  // Closing the handle ends a wait in Connect of another task.
  void OnClose() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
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

  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t) override {
    int c = conn();
    if (c < 0) return base::Fail(win::Errno(win::ERROR_PIPE_NOT_CONNECTED));
    // A message larger than the input buffer fails as a message-mode read does.
    if (buf.size() > in_buffer_) buf = buf.first(in_buffer_);
    return RecvMessage(c, buf);
  }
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
  std::shared_ptr<Listener> listener_;
  size_t in_buffer_;
  int wake_;
  std::mutex mu_;
  int conn_ = -1;
};

// The client's end.
class PipeClient : public Object {
 public:
  explicit PipeClient(int fd) : fd_(fd) {}
  ~PipeClient() override { ::close(fd_); }
  base::Result<size_t> ReadAt(std::span<std::byte> buf, uint64_t) override { return RecvMessage(fd_, buf); }
  base::Result<size_t> WriteAt(std::span<const std::byte> buf, uint64_t) override { return SendMessage(fd_, buf); }
  base::Status Flush() override { return Drain(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Token : Object {
  Peer peer;
  explicit Token(Peer p) : peer(p) {}
};

class PipeDevices : public DeviceProvider {
 public:
  explicit PipeDevices(Host& host) : host_(host) {}
  std::optional<base::Result<std::shared_ptr<Object>>> Open(std::string_view path, uint32_t) override {
    if (path.size() <= sizeof kPipePrefix - 1 || !base::EqualFoldASCII(path.substr(0, sizeof kPipePrefix - 1), kPipePrefix)) {
      return std::nullopt;
    }
    std::string name = base::ToLowerASCII(path.substr(sizeof kPipePrefix - 1));
    std::string sock = PipeDir(host_) + "/" + name;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Result<std::shared_ptr<Object>>(base::Fail(Sys(errno)));
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (sock.size() >= sizeof a.sun_path) {
      ::close(fd);
      return base::Result<std::shared_ptr<Object>>(base::Fail(win::Errno(win::ERROR_INVALID_NAME)));
    }
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd);
      uint32_t code = (e == ENOENT || e == ECONNREFUSED) ? win::ERROR_FILE_NOT_FOUND
                      : e == EAGAIN                       ? win::ERROR_PIPE_BUSY
                                                          : FromErrno(e);
      return base::Result<std::shared_ptr<Object>>(base::Fail(win::PathError("open", path, code)));
    }
    return base::Result<std::shared_ptr<Object>>(std::make_shared<PipeClient>(fd));
  }

 private:
  Host& host_;
};

class StandinPipes : public win::Pipes {
 public:
  explicit StandinPipes(Host& host) : host_(host) { host.AddDeviceProvider(std::make_unique<PipeDevices>(host)); }

  base::Result<win::Handle> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t, uint32_t, uint32_t,
                                            uint32_t in_buffer, uint32_t, std::string_view sddl) override {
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
      auto made = Listen(key, *mode);
      if (!made) return base::Fail(made.error());
      lis = *made;
      slot = lis;
    }
    return host_.handles().Add(std::make_shared<PipeInstance>(lis, in_buffer == 0 ? 4096 : in_buffer));
  }

  base::Status ConnectNamedPipe(win::Handle pipe) override {
    auto inst = Instance(pipe);
    if (!inst) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return inst->Connect();
  }
  base::Status DisconnectNamedPipe(win::Handle pipe) override {
    auto inst = Instance(pipe);
    if (!inst) return base::Fail(win::Errno(win::ERROR_INVALID_HANDLE));
    return inst->Disconnect();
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

  // REQUIRES: g_mu held.
  base::Result<std::shared_ptr<Listener>> Listen(const std::string& key, mode_t mode) {
    std::string dir = PipeDir(host_);
    ::mkdir(dir.c_str(), 0755);
    auto l = std::make_shared<Listener>();
    l->path = dir + "/" + key;
    std::string lockpath = l->path + ".lock";
    l->lock = ::open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (l->lock < 0) return base::Fail(Sys(errno));
    // Another process serving the name holds the lock: the name is taken.
    if (::flock(l->lock, LOCK_EX | LOCK_NB) != 0) return base::Fail(win::Errno(win::ERROR_ACCESS_DENIED));
    ::unlink(l->path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(Sys(errno));
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (l->path.size() >= sizeof a.sun_path) {
      ::close(fd);
      return base::Fail(win::Errno(win::ERROR_INVALID_NAME));
    }
    std::memcpy(a.sun_path, l->path.c_str(), l->path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(Sys(e));
    }
    ::chmod(l->path.c_str(), mode);
    l->fd = fd;
    return l;
  }

  Host& host_;
};

}  // namespace

std::unique_ptr<win::Pipes> NewPipes(Host& host) { return std::make_unique<StandinPipes>(host); }

}  // namespace standin

#include "tools/plyxserver/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include <openssl/err.h>

namespace plyxserver {

using clock = std::chrono::steady_clock;

struct FrontServer::conn {
  enum class phase { handshake, head, idle };
  int fd = -1;
  SSL* ssl = nullptr;
  phase ph = phase::handshake;
  clock::time_point since;     // accepted
  clock::time_point deadline;  // of the current phase
  short want = POLLIN;         // what the TLS layer waits for
  std::string buf;             // bytes read ahead of the request parser
  size_t off = 0;              // of them, the parser has taken these
  size_t scanned = 0;          // the head's end was looked for up to here
  size_t served = 0;           // requests on this connection
  bool clean = false;          // the last reply went out: close with a TLS close_notify

  ~conn() {
    if (ssl != nullptr) {
      if (clean) {
        ERR_clear_error();
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  // Whether buf holds a whole request head past what the parser took.
  bool hasHead() {
    size_t from = std::max(off, scanned >= 3 ? scanned - 3 : 0);
    bool found = std::string_view(buf).substr(from).find("\r\n\r\n") != std::string_view::npos;
    scanned = buf.size();
    return found;
  }
};

namespace {

// Waits until fd is ready for `events`; false at the time-out or on an error.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// A connection as the request parser reads it: first the bytes the front read ahead, then the
// TLS stream, each read and write within the server's time-out.
class connStream final : public httplib::Stream {
 public:
  connStream(FrontServer::conn& c, int readMs, int writeMs) : c_(c), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override {
    return c_.off < c_.buf.size() || SSL_pending(c_.ssl) > 0 || waitFor(c_.fd, POLLIN, readMs_);
  }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.off < c_.buf.size()) {
      size_t n = std::min(size, c_.buf.size() - c_.off);
      std::memcpy(ptr, c_.buf.data() + c_.off, n);
      c_.off += n;
      return static_cast<ssize_t>(n);
    }
    return io(true, [&] { return SSL_read(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX))); });
  }
  // Never 0: httplib writes again after a write of nothing.
  ssize_t write(const char* ptr, size_t size) override {
    return io(false, [&] { return SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX))); });
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  // One read or write; a read returns 0 at the peer's close_notify, a write -1.
  template <class F>
  ssize_t io(bool reading, F op) {
    for (;;) {
      ERR_clear_error();
      int r = op();
      if (r > 0) return r;
      int e = SSL_get_error(c_.ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) return reading ? 0 : -1;
      if (e == SSL_ERROR_WANT_READ && waitFor(c_.fd, POLLIN, readMs_)) continue;
      if (e == SSL_ERROR_WANT_WRITE && waitFor(c_.fd, POLLOUT, writeMs_)) continue;
      return -1;
    }
  }

  FrontServer::conn& c_;
  int readMs_, writeMs_;
};

// httplib's accept loop hands each connection straight to the front, on its own thread.
class inlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

enum class outcome { wait, ready, drop };

// Moves a waiting connection on as far as its bytes allow.
outcome step(FrontServer::conn& c, const FrontOptions& o) {
  using phase = FrontServer::conn::phase;
  for (;;) {
    ERR_clear_error();
    int r = 0;
    if (c.ph == phase::handshake) {
      r = SSL_accept(c.ssl);
      if (r == 1) {
        c.ph = phase::head;
        c.deadline = clock::now() + o.Head;
        continue;
      }
    } else {
      if (c.hasHead()) return outcome::ready;
      if (c.buf.size() - c.off > o.MaxHead) return outcome::drop;
      char chunk[16 << 10];
      r = SSL_read(c.ssl, chunk, sizeof chunk);
      if (r > 0) {
        if (c.ph == phase::idle) {
          c.ph = phase::head;
          c.deadline = clock::now() + o.Head;
        }
        c.buf.append(chunk, static_cast<size_t>(r));
        continue;
      }
    }
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      c.want = POLLIN;
      return outcome::wait;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      c.want = POLLOUT;
      return outcome::wait;
    }
    return outcome::drop;
  }
}

}  // namespace

FrontServer::FrontServer(X509* cert, EVP_PKEY* key, FrontOptions opts) : httplib::SSLServer(cert, key), o_(opts) {
  new_task_queue = [] { return new inlineQueue; };
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  workers_ = std::make_unique<httplib::ThreadPool>(static_cast<size_t>(std::max(1, o_.Workers)));
  front_ = base::Task([this] { front(); });
}

FrontServer::~FrontServer() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void FrontServer::Stop() {
  if (stopping_.exchange(true)) return;
  stop();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  front_.Join();
  workers_->shutdown();
}

void FrontServer::SetBacklog(int n) {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, n);
}

bool FrontServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_shared<conn>();
  c->fd = sock;
  c->since = clock::now();
  c->deadline = c->since + o_.Handshake;
  int fl = ::fcntl(sock, F_GETFL);
  if (fl < 0 || ::fcntl(sock, F_SETFL, fl | O_NONBLOCK) != 0) return false;
  c->ssl = SSL_new(ssl_context());
  if (c->ssl == nullptr || SSL_set_fd(c->ssl, sock) != 1) return false;
  SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  give(std::move(c));
  return true;
}

void FrontServer::give(std::shared_ptr<conn> c) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    incoming_.push_back(std::move(c));
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void FrontServer::front() {
  std::vector<std::shared_ptr<conn>> waiting, next, in;
  std::vector<pollfd> fds;
  auto settle = [&](std::shared_ptr<conn>& c, outcome o) {
    if (o == outcome::ready) {
      workers_->enqueue([this, c] { serve(c); });
    } else if (o == outcome::wait && clock::now() < c->deadline) {
      next.push_back(std::move(c));
    }
    // Dropped: the last reference goes, and with it the connection.
  };
  while (!stopping_) {
    next.clear();
    {
      std::lock_guard l(mu_);
      in.swap(incoming_);
    }
    // A new or returning connection may already hold what it waits for (read ahead, or kept
    // inside the TLS layer where poll does not see it).
    for (auto& c : in) settle(c, step(*c, o_));
    in.clear();
    for (auto& c : waiting) {
      if (c) next.push_back(std::move(c));
    }
    waiting.swap(next);
    next.clear();
    // Too many waiting: the one that has waited longest goes first.
    while (waiting.size() > o_.MaxWaiting) {
      auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                     [](const auto& a, const auto& b) { return a->since < b->since; });
      waiting.erase(oldest);
    }

    fds.assign(1, pollfd{.fd = wake_[0], .events = POLLIN, .revents = 0});
    clock::time_point soonest = clock::time_point::max();
    for (auto& c : waiting) {
      fds.push_back(pollfd{.fd = c->fd, .events = c->want, .revents = 0});
      soonest = std::min(soonest, c->deadline);
    }
    int timeout = -1;
    if (soonest != clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(soonest - clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    // The wake-ups are taken only once poll has seen them: one written after this (a stop, a new
    // connection) wakes the next poll, and the stop is set before its wake-up is written.
    if (n > 0 && fds[0].revents != 0) {
      char drain[256];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    auto now = clock::now();
    for (size_t i = 0; i < waiting.size(); i++) {
      auto& c = waiting[i];
      if (n > 0 && fds[i + 1].revents != 0) {
        settle(c, step(*c, o_));
      } else if (now < c->deadline) {
        next.push_back(std::move(c));
      }
    }
    waiting.swap(next);
  }
  // Stopping: the waiting connections close here.
  std::lock_guard l(mu_);
  incoming_.clear();
}

void FrontServer::serve(std::shared_ptr<conn> c) {
  if (stopping_) return;
  connStream strm(*c, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                  static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  c->served++;
  bool last = c->served >= keep_alive_max_count_;
  bool closed = false;
  bool ok = process_request(strm, last, closed, [&](httplib::Request& req) { req.ssl = c->ssl; });
  c->clean = ok;
  if (!ok || closed || last || stopping_) return;
  // Back to the front for the next request; what was read ahead stays.
  c->buf.erase(0, c->off);
  c->off = 0;
  c->scanned = 0;
  c->ph = conn::phase::idle;
  c->deadline = clock::now() + o_.KeepAlive;
  give(std::move(c));
}

}  // namespace plyxserver

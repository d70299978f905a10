#include "tools/plyxserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "base/json.h"
#include "base/scope.h"
#include "base/sync.h"
#include "base/task.h"
#include "buildconfig.h"
#include "internal/cloud/http.h"
#include "internal/plyx/check.h"
#include "internal/remote/remote.h"
#include "platform/win/host.h"
#include "platform/win/types.h"
#include "tools/plyxserver/front.h"
#include "tools/plyxserver/identity.h"
#include "tools/plyxserver/imagefile.h"
#include "tools/plyxserver/names.h"

namespace plyxserver {

namespace {

using httplib::Request;
using httplib::Response;

struct listenAddr {
  std::string host;
  int port = 0;
};

base::Result<listenAddr> parseListen(std::string_view s) {
  listenAddr a;
  std::string_view port;
  if (s.starts_with('[')) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return base::Fail("--listen {}: expected [ADDRESS]:PORT", s);
    a.host = std::string(s.substr(1, close - 1));
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("--listen {}: expected ADDRESS:PORT", s);
    a.host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  if (a.host.empty()) a.host = "0.0.0.0";
  if (port.empty() || port.size() > 5) return base::Fail("--listen {}: bad port", s);
  for (char c : port) {
    if (c < '0' || c > '9') return base::Fail("--listen {}: bad port", s);
    a.port = a.port * 10 + (c - '0');
  }
  if (a.port > 65535) return base::Fail("--listen {}: bad port", s);
  return a;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

void reply(Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(base::DumpJSON(body), "application/json");
}

void refuse(Response& res, int status, const std::string& why) {
  reply(res, status, remote::ToJson(remote::errorReply{.Error = why}));
}

// The socket a request came on; -1 when it is not known.
int socketOf(const Request& req) { return req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1; }

// After a refusal that leaves the request body unread: reads and drops what the client still
// sends until it closes, for at most two seconds. Closing a socket with unread bytes resets the
// connection, and a reset can overtake the reply on its way and leave the client with a broken
// pipe instead of the reason. A client that has read the reply stops sending and closes.
void linger(int fd) {
  if (fd < 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  }
}

// A refusal of a request whose body may still be coming: the reply, then a lingering close.
void refuseUnread(const Request& req, Response& res, int status, const std::string& why) {
  auto body = std::make_shared<std::string>(base::DumpJSON(remote::ToJson(remote::errorReply{.Error = why})));
  int fd = socketOf(req);
  res.status = status;
  res.set_content_provider(
      body->size(), "application/json",
      [body](size_t off, size_t len, httplib::DataSink& sink) { return sink.write(body->data() + off, len); },
      [fd](bool) { linger(fd); });
}

bool diskFull(const base::Error& e) {
  uint32_t code = base::WindowsCode(e);
  return code == win::ERROR_DISK_FULL;
}

base::Status moveImageOffLogsFolder(win::Files& files, const std::string& dir) {
  std::string logs = dir + "/" + kLogsFolder;
  auto info = files.GetFileInfo(logs);
  if (!info || info->IsDirectory()) return {};
  for (int n = 2; n <= 10000; n++) {
    std::string cand = Numbered(kLogsFolder, n);
    std::string to = dir + "/" + cand;
    if (win::Exists(files, to) || win::Exists(files, to + ".partial")) continue;
    if (auto st = files.MoveFile(logs, to, 0); !st) return base::Fail("moving the image {} off the logs folder's name: {}", logs, st.error());
    fmt::print(stderr, "plyxserver: the image stored as {} is now {}: that name is the logs folder's\n", kLogsFolder, cand);
    return {};
  }
  return base::Fail("no free name for the image {}", logs);
}

}  // namespace

struct Server::Impl {
  Options o;
  win::Files* files = nullptr;
  Identity id;
  std::array<unsigned char, 32> keyHash{};
  std::string name;
  std::string urlHost;
  int port = 0;
  std::unique_ptr<FrontServer> srv;
  base::Task loop;
  std::once_flag stopOnce;
  base::Event stopped;

  std::atomic<int64_t> requests{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::set<std::string> reserved;  // final paths being written

  // A final name under `folder` that nothing uses: `want`, else "want-2", "want-3", …
  class slot;
  base::Result<std::string> reserve(const std::string& folder, const std::string& want);
  void release(const std::string& path) {
    std::lock_guard l(mu);
    reserved.erase(path);
  }

  bool authorized(const Request& req) const;
  void ping(Response& res);
  void putImage(const Request& req, Response& res, const httplib::ContentReader& reader);
  void putLog(const Request& req, Response& res, const httplib::ContentReader& reader);
  void routes();
};

base::Result<std::string> Server::Impl::reserve(const std::string& folder, const std::string& want) {
  std::lock_guard l(mu);
  for (int n = 1; n <= 10000; n++) {
    std::string cand = Numbered(want, n);
    if (!CheckName(cand).empty()) break;
    std::string path = folder + "/" + cand;
    // The logs folder sits among the images: an image never takes its name, in any letter case
    // (the folder may be shared to Windows, which does not tell "Logs" from "logs").
    if (folder == o.Dir && base::EqualFoldASCII(cand, kLogsFolder)) continue;
    if (reserved.contains(path) || win::Exists(*files, path) || win::Exists(*files, path + ".partial")) continue;
    reserved.insert(path);
    return cand;
  }
  return base::Fail("no free name for {}", base::Quote(want));
}

// The key is compared as SHA-256 digests, in constant time: neither its bytes nor its length
// show in the time a refusal takes.
bool Server::Impl::authorized(const Request& req) const {
  std::string h = req.get_header_value("Authorization");
  std::string_view v = h;
  if (v.size() < 7 || !base::EqualFoldASCII(v.substr(0, 7), "Bearer ")) return false;
  v.remove_prefix(7);
  cloud::Pin got = cloud::PinOf(v);
  return CRYPTO_memcmp(got.data(), keyHash.data(), keyHash.size()) == 0;
}

void Server::Impl::ping(Response& res) {
  int64_t free = 0;
  if (auto fs = files->GetDiskFreeSpace(o.Dir)) free = static_cast<int64_t>(fs->free_to_caller);
  reply(res, 200, remote::ToJson(remote::PingInfo{.Server = name, .Version = buildconfig::kVersion, .FreeBytes = free}));
}

void Server::Impl::putImage(const Request& req, Response& res, const httplib::ContentReader& reader) {
  std::string want = req.matches[1];
  if (std::string why = CheckName(want); !why.empty()) {
    return refuseUnread(req, res, 400, fmt::format("bad image name: {}", why));
  }
  auto stored = reserve(o.Dir, want);
  if (!stored) return refuseUnread(req, res, 409, stored.error().Text());
  std::string path = o.Dir + "/" + *stored;
  std::string partial = path + ".partial";
  base::ScopeExit unreserve([this, path] { release(path); });

  auto file = ImageFile::Create(*files, partial);
  if (!file) {
    return refuseUnread(req, res, diskFull(file.error()) ? 507 : 500,
                        fmt::format("cannot store the image: {}", file.error()));
  }
  plyx::StreamCheck check;
  int status = 0;
  std::string why;
  auto storeFailed = [&](const base::Error& e) {
    status = diskFull(e) ? 507 : 500;
    why = status == 507 ? "the server's disk is full" : fmt::format("cannot store the image: {}", e);
  };
  if (std::string planned = req.get_header_value("X-Plyx-Planned-Bytes"); !planned.empty()) {
    fmt::print(stderr, "plyxserver: receiving {} ({} bytes of disk planned)\n", *stored, planned);
  }
  bool whole = reader([&](const char* p, size_t n) {
    if (stopping) {
      status = 503;
      why = "the server is stopping";
      return false;
    }
    auto bytes = std::as_bytes(std::span(p, n));
    if (auto st = check.Feed(bytes); !st) {
      status = 422;
      why = fmt::format("the image is damaged: {}", st.error());
      return false;
    }
    if (auto st = (*file)->Append(bytes); !st) {
      storeFailed(st.error());
      return false;
    }
    return true;
  });
  if (status == 0 && !whole) {
    fmt::print(stderr, "plyxserver: image {} broken off after {} bytes; nothing kept\n", *stored, check.Size());
    return refuse(res, 400, "the upload was broken off");
  }
  base::Result<plyx::Trailer> trailer = plyx::Trailer{};
  if (status == 0) {
    trailer = check.Finish();
    if (!trailer) {
      status = 422;
      why = fmt::format("the image is damaged: {}", trailer.error());
    }
  }
  if (status == 0) {
    if (auto st = (*file)->Keep(path); !st) storeFailed(st.error());
  }
  if (status != 0) {
    fmt::print(stderr, "plyxserver: refused image {}: {}\n", *stored, why);
    // A stopping server writes no reply body through a provider: the reason goes as it is.
    if (stopping) return refuse(res, status, why);
    return refuseUnread(req, res, status, why);
  }
  fmt::print(stderr, "plyxserver: stored {} ({} bytes, {} records)\n", *stored, check.Size(), trailer->Records);
  reply(res, 201, remote::ToJson(remote::UploadResult{.Name = *stored,
                                                      .Size = check.Size(),
                                                      .Records = trailer->Records,
                                                      .CapturedBytes = trailer->CapturedBytes}));
}

void Server::Impl::putLog(const Request& req, Response& res, const httplib::ContentReader& reader) {
  std::string want = req.matches[1];
  if (std::string why = CheckName(want); !why.empty()) {
    return refuseUnread(req, res, 400, fmt::format("bad log name: {}", why));
  }
  std::string folder = o.Dir + "/" + kLogsFolder;
  if (auto st = win::CreateDirectories(*files, folder); !st) {
    return refuseUnread(req, res, 500, fmt::format("cannot store the log: {}", st.error()));
  }
  std::string data;
  bool tooLarge = false;
  bool whole = reader([&](const char* p, size_t n) {
    if (static_cast<int64_t>(data.size() + n) > o.MaxLogBytes) {
      tooLarge = true;
      return false;
    }
    data.append(p, n);
    return true;
  });
  if (tooLarge) return refuseUnread(req, res, 413, fmt::format("the log is larger than {} bytes", o.MaxLogBytes));
  if (!whole) return refuse(res, 400, "the upload was broken off");
  auto stored = reserve(folder, want);
  if (!stored) return refuse(res, 409, stored.error().Text());
  std::string path = folder + "/" + *stored;
  base::ScopeExit unreserve([this, path] { release(path); });
  std::string partial = path + ".partial";
  auto st = win::WriteWholeFile(*files, partial, data);
  if (st) st = files->MoveFile(partial, path, 0);
  if (!st) {
    base::Ignore(files->DeleteFile(partial));  // best-effort clean-up; what is left is harmless
    if (diskFull(st.error())) return refuse(res, 507, "the server's disk is full");
    return refuse(res, 500, fmt::format("cannot store the log: {}", st.error()));
  }
  reply(res, 201, remote::ToJson(remote::LogResult{.Name = *stored, .Size = static_cast<int64_t>(data.size())}));
}

void Server::Impl::routes() {
  FrontServer& s = *srv;
  // The key is checked before anything else, a body included: a request without it costs a
  // worker no longer than its refusal.
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    requests++;
    if (authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("WWW-Authenticate", "Bearer");
    bool body = req.has_header("Transfer-Encoding") ||
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (body) {
      refuseUnread(req, res, 401, "wrong access key");
    } else {
      refuse(res, 401, "wrong access key");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  s.Get("/v1/ping", [this](const Request&, Response& res) { ping(res); });
  s.Put("/v1/images/(.+)",
        [this](const Request& req, Response& res, const httplib::ContentReader& r) { putImage(req, res, r); });
  s.Put("/v1/logs/(.+)",
        [this](const Request& req, Response& res, const httplib::ContentReader& r) { putLog(req, res, r); });
  // Every other refusal gets a JSON body too.
  s.set_error_handler([](const Request&, Response& res) {
    if (!res.body.empty() || res.content_provider_) return;
    refuse(res, res.status, res.status == 404 ? "not found" : fmt::format("status {}", res.status));
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  // A client gone mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->o = std::move(opts);
  impl->files = impl->o.Files;
  Impl& p = *impl;
  if (p.o.Dir.empty()) return base::Fail("no folder given (--dir)");
  while (p.o.Dir.size() > 1 && p.o.Dir.back() == '/') p.o.Dir.pop_back();
  auto addr = parseListen(p.o.Listen);
  if (!addr) return base::Fail(addr.error());
  if (auto st = win::CreateDirectories(*p.files, p.o.Dir); !st) return base::Fail("creating {}: {}", p.o.Dir, st.error());
  // An older server stored an image named "logs" as a file where the logs folder belongs, and
  // every log upload failed after it: the image moves to the next free image name.
  if (auto st = moveImageOffLogsFolder(*p.files, p.o.Dir); !st) return base::Fail(st.error());
  // A ".partial" file is an upload that a stopped or killed server never finished.
  for (const std::string& folder : {p.o.Dir, p.o.Dir + "/" + kLogsFolder}) {
    auto list = p.files->ListDirectory(folder);
    if (!list) continue;
    for (const win::FileInfo& f : *list) {
      // Best-effort clean-up; what is left is harmless.
      if (!f.IsDirectory() && f.name.ends_with(".partial")) base::Ignore(p.files->DeleteFile(folder + "/" + f.name));
    }
  }
  std::string host = hostName();
  p.name = p.o.Name.empty() ? host : p.o.Name;
  bool wildcard = addr->host == "0.0.0.0" || addr->host == "::";
  std::string shown = wildcard ? host : addr->host;
  auto id = LoadOrCreateIdentity(p.o.Dir, p.name, {shown, "localhost", "127.0.0.1", "::1"});
  if (!id) return base::Fail(id.error());
  p.id = std::move(*id);
  cloud::Pin kh = cloud::PinOf(p.id.AccessKey);
  std::memcpy(p.keyHash.data(), kh.data(), kh.size());
  p.urlHost = shown.find(':') != std::string::npos ? "[" + shown + "]" : shown;

  FrontOptions fo;
  fo.Handshake = p.o.HandshakeTimeout;
  fo.Head = p.o.HeadTimeout;
  fo.KeepAlive = std::chrono::seconds(30);
  fo.Workers = std::max(2, p.o.Threads);
  p.srv = std::make_unique<FrontServer>(p.id.Cert.get(), p.id.Key.get(), fo);
  if (!p.srv->is_valid()) return base::Fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(p.srv->ssl_context(), TLS1_2_VERSION);
  // A capture may pause between writes while it reads a large empty stretch of disk: a read of
  // the body may wait this long. The handshake and the request head have deadlines of their own.
  p.srv->set_read_timeout(300);
  p.srv->set_write_timeout(60);
  p.srv->set_keep_alive_timeout(30);
  p.routes();
  p.port = addr->port == 0 ? p.srv->bind_to_any_port(addr->host)
                           : (p.srv->bind_to_port(addr->host, addr->port) ? addr->port : -1);
  if (p.port <= 0) return base::Fail("cannot listen on {}", p.o.Listen);
  p.srv->SetBacklog(SOMAXCONN);
  Impl* ip = impl.get();
  p.loop = base::Task([ip] { ip->srv->listen_after_bind(); });
  for (int i = 0; i < 1000 && !p.srv->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const {
  return fmt::format("https://{}:{}/?key={}&pin={}", impl_->urlHost, impl_->port, impl_->id.AccessKey,
                     cloud::PinText(impl_->id.Pin));
}

int Server::Port() const { return impl_->port; }

bool Server::Created() const { return impl_->id.Created; }

int64_t Server::Requests() const { return impl_->requests.load(); }

void Server::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopOnce, [this] {
    // Uploads in flight end at their next bytes and keep nothing.
    impl_->stopping = true;
    impl_->srv->Stop();
    impl_->loop.Join();
    impl_->stopped.Fire();
  });
}

void Server::Wait() { impl_->stopped.Wait(); }

}  // namespace plyxserver

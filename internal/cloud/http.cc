/*
 * Runs HTTPS requests on libcurl and decides by its own certificate check which servers to talk
 * to. Each Do drives one transfer in the calling thread with its own handles, while the calls of a
 * Transport share connections, DNS answers and root certificates through Shared. libcurl's
 * callbacks work on a Call on Do's stack, which gathers the reply and the reasons for a failure;
 * after the loop Do turns it into a Reply or an error. A streamed body comes through BodyPipe,
 * where a writer in another task waits until the transfer has taken its bytes.
 */
#include "internal/cloud/http.h"

// Before libcurl's and OpenSSL's headers, which bring <windows.h> and its macros on Windows.
#include "platform/win/security.h"

#include <algorithm>
#include <cstring>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/scope.h"
#include "base/text.h"

namespace cloud {

// State common to the calls of one Transport. The roots and rootsErr are filled in New and not
// changed afterwards, so the handshakes read them without a lock; libcurl's share is guarded by
// the mutexes.
struct Transport::Shared {
  CURLSH* sh = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own constant, so a DNS lookup
  // does not hold up the connection pool.
  std::mutex mu[CURL_LOCK_DATA_LAST];
  // The system's root certificates, read once and added to the trust store of every connection.
  std::vector<X509*> roots;
  std::string rootsErr;  // why they could not be read, if so

  // The share goes first: its cleanup still calls lock and unlock, and the mutexes live until this
  // body has ended. Connections hold their own references to the roots.
  ~Shared() {
    if (sh != nullptr) curl_share_cleanup(sh);
    for (X509* x : roots) X509_free(x);
  }
  // The access kind is ignored, so a shared access locks exclusively too.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Shared*>(p)->mu[d].lock(); }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->mu[d].unlock(); }
};

namespace {

// How often a running call looks at its context and its header clock while its request is on its
// way (and how often a stream waits for data).
constexpr int kPollMillis = 50;
// Once the request is sent, the call sleeps until the connection has something, curl's own
// timers, the header deadline, its context ends (which wakes it) or this long: a long poll held
// by the portal costs no wake-ups.
constexpr int kIdlePollMillis = 10000;

// libcurl's global set-up runs once per process, whichever Transport comes first.
std::once_flag gCurlInit;

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};
struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() {
    if (h != nullptr) curl_multi_cleanup(h);
  }
};
// Wakes a multi handle's poll from another task until Clear (the handle is going away).
class multiWake {
 public:
  explicit multiWake(CURLM* m) : m_(m) {}
  // The wake-up is made under the lock so that Clear cannot return, and the handle cannot be
  // freed, while a wake-up is under way. After Clear this does nothing.
  void Wake() {
    std::lock_guard l(mu_);
    if (m_ != nullptr) curl_multi_wakeup(m_);
  }
  void Clear() {
    std::lock_guard l(mu_);
    m_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* m_;
};

// Owns the request's header lines. libcurl copies each string but only points to the list, so it
// must live until the transfer is over.
struct CurlList {
  curl_slist* l = nullptr;
  ~CurlList() { curl_slist_free_all(l); }
  void Add(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
};

// The state of one call, seen by libcurl's callbacks.
struct Call {
  // These pointers are borrowed from Do and its Transport, and are valid only while Do runs.
  const Request* req = nullptr;
  const Trust* trust = nullptr;
  const Transport::Shared* shared = nullptr;
  const base::Context* ctx = nullptr;
  std::string host;
  std::optional<std::string> refusal;  // why our certificate check refused the server
  Reply reply;
  bool finalStatus = false;  // a status of 200 or more has been read
  // Set at the blank line that ends the final header block; from then on a failure concerns the
  // body and the reply is still returned.
  bool headersDone = false;
  // How much of Body or Source has been handed to libcurl; not used for a Stream, whose length is
  // not known.
  size_t bodyOff = 0;
  // The request has been handed over, or a reply has begun. sentAt is set at the same moment and
  // starts the header deadline.
  bool sent = false;
  base::TimePoint sentAt{};
  std::optional<base::Error> bodyErr;
  std::optional<base::Error> readErr;  // the streamed body's failure
};

bool sameAsciiPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && base::EqualFoldASCII(s.substr(0, p.size()), p);
}

// A header line's optional white space (blank and tab) and its line end; the other ASCII white
// space belongs to the value.
constexpr std::string_view kHeaderSpace = " \t\r\n";
std::string_view trim(std::string_view s) { return base::Trim(s, kHeaderSpace); }

// libcurl calls this once per header line. Any return value other than the line's length would
// abort the transfer, so lines that are not understood are passed over.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* c = static_cast<Call*>(userp);
  std::string_view line(data, size * n);
  std::string_view t = trim(line);
  if (sameAsciiPrefix(t, "HTTP/")) {
    // "HTTP/1.1 503 Service Unavailable"; an informational status is followed by another.
    auto sp = t.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(t.substr(sp + 1));
    // For "HTTP/1.1 503 Service Unavailable" the rest is "503 Service Unavailable": the code
    // becomes 503 and the whole rest is kept as StatusLine.
    int code = 0;
    for (char ch : rest.substr(0, 3)) {
      if (ch < '0' || ch > '9') break;
      code = code * 10 + (ch - '0');
    }
    c->reply.Status = code;
    c->reply.StatusLine = std::string(rest);
    // A new status line starts a new block, so the headers of an informational reply do not mix
    // with the final ones.
    c->reply.Headers.clear();
    c->finalStatus = code >= 200;
    // A server may answer before it has read the whole body; that counts as sent as well.
    if (!c->sent) {
      c->sent = true;
      c->sentAt = base::Clock::now();
    }
    return size * n;
  }
  // A blank line after a status such as 100 ends only that block, and the final one is still to
  // come.
  if (t.empty()) {
    if (c->finalStatus) c->headersDone = true;
    return size * n;
  }
  // Only the first colon splits, so a value may contain colons. Repeated names stay separate
  // entries in the order of arrival.
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    c->reply.Headers.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* c = static_cast<Call*>(userp);
  size_t len = size * n;
  if (c->req->OnBody) {
    if (auto st = c->req->OnBody(c->reply.Status, std::as_bytes(std::span(data, len))); !st) {
      // The error is kept here because libcurl reports only a failed write; Do puts it into the
      // reply's BodyErr.
      c->bodyErr = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // What exceeds MaxBody is dropped but reported as taken, so a long reply is cut and does not
  // fail. With MaxBody 65536 and 60000 bytes held, a piece of 10000 adds 5536.
  size_t room = c->req->MaxBody > c->reply.Body.size() ? c->req->MaxBody - c->reply.Body.size() : 0;
  c->reply.Body.append(data, std::min(room, len));
  return len;
}

// Feeds the request body from the Stream, else the Source, else Body. A return of 0 tells libcurl
// that the body has ended.
size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* c = static_cast<Call*>(userp);
  std::span<std::byte> out(reinterpret_cast<std::byte*>(buf), size * n);
  size_t got = 0;
  if (c->req->Stream != nullptr) {
    auto r = c->req->Stream->Take(out, *c->ctx);
    if (!r) {
      c->readErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  } else if (c->req->Source) {
    auto r = c->req->Source(out);
    if (!r) {
      c->readErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  } else {
    std::span<const std::byte> rest = c->req->Body.subspan(c->bodyOff);
    got = std::min(rest.size(), out.size());
    std::memcpy(out.data(), rest.data(), got);
    c->bodyOff += got;
  }
  if (c->req->Stream == nullptr) c->bodyOff += c->req->Source ? got : 0;
  size_t whole = c->req->Source ? static_cast<size_t>(c->req->SourceSize) : c->req->Body.size();
  // A body of known length ends with its last byte, since libcurl need not ask again after the
  // announced size; a Stream ends when Take returns 0. A 1000-byte Body read into a larger buffer
  // is therefore sent after one call.
  bool end = c->req->Stream != nullptr ? got == 0 : c->bodyOff >= whole;
  if (end && !c->sent) {
    c->sent = true;
    c->sentAt = base::Clock::now();
  }
  return got;
}

// The connection check, after the handshake and before any request byte.
int verifyServer(X509_STORE_CTX* x, void* arg) {
  // Returns 1 to accept and 0 to refuse. A certificate passes by its chain and host name or,
  // failing that, by a pin; with PinOnly just the pins count.
  auto* c = static_cast<Call*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (leaf == nullptr) {
    c->refusal = "server sent no certificate";
    return 0;
  }
  std::string reason;
  if (!c->trust->PinOnly) {
    // The host check below compares DNS names, so a server addressed by IP can pass only by a pin.
    if (!IsIPAddress(c->host)) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(x);
      // The name must be set before the verification, which then checks it together with the
      // chain. libcurl's own host check is switched off in Do.
      X509_VERIFY_PARAM_set1_host(param, c->host.c_str(), c->host.size());
      if (X509_verify_cert(x) == 1) return 1;
      reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(x));
      if (!c->shared->rootsErr.empty()) reason += " (" + c->shared->rootsErr + ")";
    } else {
      reason = "the server is reached by IP address and its certificate is not pinned";
    }
  }
  // With a null pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free. The pin
  // covers the server's whole own certificate, not an issuer's, so a renewed certificate needs a
  // new pin.
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len > 0) {
    Pin got = PinOf(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    bool match = false;
    for (const Pin& p : c->trust->Pins) match |= CRYPTO_memcmp(p.data(), got.data(), got.size()) == 0;
    if (match) {
      // A failed chain check has left its error in the context, and libcurl looks at the verify
      // result after the handshake. Without this reset a pinned certificate would still be
      // refused.
      X509_STORE_CTX_set_error(x, X509_V_OK);
      return 1;
    }
  }
  c->refusal = c->trust->PinOnly ? c->trust->PinMismatch : "untrusted server certificate: " + reason;
  return 0;
}

// Runs when a new TLS connection is set up. A call that reuses a pooled connection makes no
// handshake and does not come through here.
CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* c = static_cast<Call*>(userp);
  // The connection's trust store also takes the system's roots (a root already there stays once).
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* root : c->shared->roots) {
    // The store takes its own reference. A failed add is cleared from OpenSSL's error queue so
    // that it is not taken for a handshake error.
    if (X509_STORE_add_cert(store, root) != 1) ERR_clear_error();
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The check below sees this call's state only during this handshake: no second one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // This replaces OpenSSL's whole verification, which is why verifyServer has to call
  // X509_verify_cert itself.
  SSL_CTX_set_cert_verify_callback(ctx, verifyServer, userp);
  return CURLE_OK;
}

// Gives the host part of a URL, or an empty text if it does not parse. An IPv6 host keeps its
// brackets ("[::1]"), which IsIPAddress removes.
std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)), shared_(std::make_unique<Shared>()) {}

// Defined here because the unique_ptr can delete Shared only where the type is complete.
Transport::~Transport() = default;

base::Result<std::shared_ptr<Transport>> Transport::New(TransportOptions opts) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<Transport> t(new Transport(std::move(opts)));
  t->shared_->sh = curl_share_init();
  if (t->shared_->sh == nullptr) return base::Fail("http: cannot make a connection pool");
  // The lock functions and their argument are set before any data is shared. The argument stays
  // valid because Shared lives on the heap and does not move.
  curl_share_setopt(t->shared_->sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(t->shared_->sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(t->shared_->sh, CURLSHOPT_USERDATA, t->shared_.get());
  curl_share_setopt(t->shared_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(t->shared_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  const Trust& trust = t->opts_.Trust;
  // The system's roots are read only when chains are checked and the options bring no roots of
  // their own.
  if (!trust.PinOnly && trust.RootsPEM.empty()) {
    if (t->opts_.Security == nullptr) return base::Fail("http: no source for the system's root certificates");
    auto ders = t->opts_.Security->SystemRootCertificates();
    if (!ders) {
      // Pins still work; a refusal names this as well.
      t->shared_->rootsErr = "the system's root certificates could not be read: " + ders.error().Text();
    } else {
      for (const std::string& der : *ders) {
        // d2i_X509 moves the pointer it is given, so it gets a copy. The parsed certificate
        // belongs to roots, and ~Shared frees it.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) t->shared_->roots.push_back(x);
      }
      ERR_clear_error();  // of the certificates OpenSSL cannot read, which are left out
    }
  }
  return t;
}

// Blocks until the transfer ends. A failure before a final status is an error; once the server has
// answered, the Reply is returned and BodyErr says why its body is incomplete. An ended context
// comes back as its own error without method or URL, so callers can test for it.
base::Result<Reply> Transport::Do(const base::Context& ctx, const Request& req) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto failed = [&](std::string_view why) { return base::Fail("{} \"{}\": {}", req.Method, req.URL, why); };

  Call c;
  c.req = &req;
  c.trust = &opts_.Trust;
  c.shared = shared_.get();
  c.ctx = &ctx;
  c.host = hostOf(req.URL);

  // The multi handle is declared second and so destroyed first; by then the easy handle has been
  // removed from it.
  CurlEasy e;
  CurlMulti m;
  if (e.h == nullptr || m.h == nullptr) return failed("cannot start a request");
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  // Other schemes are refused, so the certificate check cannot be skipped with a plain http URL.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->sh);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(opts_.MaxIdlePerHost * 4));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Our own check replaces the TLS library's: verification stays on so that the callback runs,
  // the host name is checked there, and no session is resumed past it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &c);
  curl_blob roots{};
  if (!opts_.Trust.RootsPEM.empty()) {
    roots.data = const_cast<char*>(opts_.Trust.RootsPEM.data());
    roots.len = opts_.Trust.RootsPEM.size();
    // libcurl reads the roots in place; opts_ keeps them for as long as the Transport lives.
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  }
  // libcurl has one limit for connecting and the TLS handshake together, so the two are added.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((opts_.ConnectTimeout + opts_.HandshakeTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.KeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.KeepAlive.count()));
  // An empty proxy text also overrides proxies named in the environment.
  if (!opts_.UseProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);

  CurlList headers;
  for (const auto& [k, v] : req.Headers) headers.Add(k + ": " + v);
  // HasBody separates an empty body, sent with length 0, from no body at all.
  bool hasBody = req.HasBody || req.Stream != nullptr || static_cast<bool>(req.Source);
  if (hasBody) {
    // A header name without a value removes the header. libcurl would otherwise send "Expect:
    // 100-continue" with larger bodies and wait for the answer.
    headers.Add("Expect:");
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &c);
    // A length of -1 means unknown, and HTTP/1.1 then sends the body in chunks.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     req.Stream != nullptr ? curl_off_t{-1}
                     : req.Source      ? static_cast<curl_off_t>(req.SourceSize)
                                       : static_cast<curl_off_t>(req.Body.size()));
    // CURLOPT_UPLOAD makes the request a PUT; this puts the caller's method back.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Any other method without a body, such as a bare POST, goes out with a length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);

  curl_multi_add_handle(m.h, h);
  // The end of the call's context (a cancel, its deadline) wakes the poll below at once. The
  // child context goes with the call, and with it the callback.
  auto wake = std::make_shared<multiWake>(m.h);
  base::ScopeExit unwake([&] { wake->Clear(); });
  base::Context call = base::WithCancel(ctx);
  // The callback holds its own share of the waker, so a late one finds a live object whose handle
  // is already cleared.
  call.OnDone([wake] { wake->Wake(); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  std::optional<base::Error> stop;  // why we stopped the call ourselves
  while (!finished) {
    int running = 0;
    // The callbacks run inside this call. A Stream with no data blocks in here, which is why Take
    // watches the context itself.
    if (curl_multi_perform(m.h, &running) != CURLM_OK) {
      stop = base::Errorf("http: the transfer engine failed");
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.h, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    // Checked before the context, so a transfer that completes in the same round as a cancel still
    // counts as complete.
    if (finished) break;
    if (auto err = ctx.Err()) {
      stop = *err;
      break;
    }
    if (!c.sent && !hasBody) {
      // Without a body the request is on its way once the connection is ready.
      curl_off_t pre = 0;
      if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
        c.sent = true;
        c.sentAt = base::Clock::now();
      }
    }
    // The deadline covers only the time from the sent request to a final status; reading the body
    // is bounded by the context alone. Zero or less turns it off.
    if (c.sent && !c.finalStatus && opts_.HeaderTimeout.count() > 0 &&
        base::Clock::now() - c.sentAt > opts_.HeaderTimeout) {
      stop = base::Errorf("timeout awaiting response headers");
      break;
    }
    int wait = kPollMillis;
    if (c.sent) {
      wait = kIdlePollMillis;
      if (!c.finalStatus && opts_.HeaderTimeout.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(opts_.HeaderTimeout - (base::Clock::now() - c.sentAt));
        // The limit is rounded up and one added so that the poll ends just after the deadline and
        // not just before it. With 3 s left the wait is 3001 ms; with 20 s left it is capped at
        // 10000.
        wait = int(std::clamp<int64_t>(left.count() + 1, 1, kIdlePollMillis));
      }
    }
    curl_multi_poll(m.h, nullptr, 0, wait, nullptr);
  }
  wake->Clear();
  curl_multi_remove_handle(m.h, h);
  // Nobody will take more bytes, so a writer blocked in BodyPipe::Write is released with an error.
  if (req.Stream != nullptr) req.Stream->Shutdown();

  if (stop) {
    if (base::Is(*stop, base::kCanceled) || base::Is(*stop, base::kDeadlineExceeded)) return base::Fail(*stop);
    if (c.finalStatus) {
      c.reply.BodyErr = *stop;
      return std::move(c.reply);
    }
    return failed(stop->Text());
  }
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The body source's own error comes before libcurl's, which would only say that a callback
    // aborted.
    if (c.readErr) return base::Fail(*c.readErr);
    std::string why = c.refusal ? *c.refusal : (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    // A connection that breaks after the final status still yields the reply, so the caller sees
    // the status.
    if (c.headersDone || (c.finalStatus && !c.refusal)) {
      c.reply.BodyErr = c.bodyErr ? *c.bodyErr : base::Errorf("reading the reply: {}", why);
      return std::move(c.reply);
    }
    return failed(why);
  }
  if (!c.finalStatus) return failed("no reply");
  return std::move(c.reply);
}

// Lends data to the reader without copying it and returns once Take has used it all, so the bytes
// need to stay valid only during the call. It supports one writer at a time. Every way out leaves
// pending_ empty, so Take cannot see a span that is gone. Empty data returns at once and does not
// end the body; Close does that.
base::Status BodyPipe::Write(const base::Context& ctx, std::span<const std::byte> data) {
  std::unique_lock l(mu_);
  if (shut_ || closed_) return base::Fail("http: the request body is closed");
  pending_ = data;
  cv_.notify_all();
  while (!pending_.empty()) {
    if (shut_) {
      pending_ = {};
      return base::Fail("http: the request ended before its body was sent");
    }
    if (auto e = ctx.Err()) {
      pending_ = {};
      return base::Fail(*e);
    }
    // An ending context does not signal the condition variable, so the wait is kept short and the
    // context looked at again.
    cv_.wait_for(l, std::chrono::milliseconds(kPollMillis));
  }
  return {};
}

// The regular end of the body. Write has returned only after its bytes were taken, so closing
// after it loses nothing.
void BodyPipe::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

// The reader's end: a waiting Write fails, and so do later ones.
void BodyPipe::Shutdown() {
  std::lock_guard l(mu_);
  shut_ = true;
  cv_.notify_all();
}

// Waits for bytes and copies as many as fit; 0 means the end of the body. If 1000 bytes are
// pending and out holds 600, two calls give 600 and 400, and only the second wakes the writer.
base::Result<size_t> BodyPipe::Take(std::span<std::byte> out, const base::Context& ctx) {
  std::unique_lock l(mu_);
  while (pending_.empty()) {
    if (closed_ || shut_) return size_t{0};
    if (auto e = ctx.Err()) return base::Fail(*e);
    cv_.wait_for(l, std::chrono::milliseconds(kPollMillis));
  }
  size_t n = std::min(out.size(), pending_.size());
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  if (pending_.empty()) cv_.notify_all();
  return n;
}

// Takes IPv4 and IPv6 texts, the latter with or without brackets: "[::1]" is an address,
// "portal.example" is not.
bool IsIPAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

Pin PinOf(std::string_view der) {
  Pin p{};
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), reinterpret_cast<unsigned char*>(p.data()), &n, EVP_sha256(), nullptr);
  return p;
}

std::string PinText(const Pin& pin) { return base::Base64URL(std::span<const std::byte>(pin)); }

// Bad base64url and a wrong length give the same error; the length check also keeps the copy below
// within the 32-byte pin.
base::Result<Pin> ParsePin(std::string_view text) {
  auto b = base::ParseBase64URL(text);
  if (!b || b->size() != 32) return base::Fail("invalid certificate pin {}", base::Quote(text));
  Pin p{};
  std::copy(b->begin(), b->end(), p.begin());
  return p;
}

// Escapes a text for use as one path segment, so "/" and "%" are escaped too: "as?1 #2" becomes
// "as%3F1%20%232". Bytes above 127 are escaped one by one.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                std::strchr("-._~$&+:=@", ch) != nullptr;
    // strchr also finds the closing zero of its list, so a zero byte would pass as allowed without
    // the second test.
    if (keep && ch != 0) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace cloud

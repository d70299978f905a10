#include "internal/cloud/client.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "internal/cloud/sink.h"
#include "platform/win/host.h"

namespace cloud {

namespace {

constexpr size_t kRefusalBody = 65536;
constexpr int64_t kMinPart = 5 * 1024 * 1024;
constexpr int64_t kMaxPart = 1024 * 1024 * 1024;

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string uploadPath(const uploadapi::CreateResponse& u, std::string_view rest = {}) {
  return "/api/v1/uploads/" + PathEscape(u.ID) + std::string(rest);
}

// A digest over a running body.
class SHA256 {
 public:
  SHA256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~SHA256() { EVP_MD_CTX_free(ctx_); }
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  void Add(std::span<const std::byte> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::array<std::byte, 32> Sum() {
    std::array<std::byte, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

const base::Error kDamagedDownload =
    base::Error::Sentinel("the downloaded file is damaged (size or checksum mismatch)");

base::Error NewAPIError(APIError e) {
  std::string text = e.Message;
  return base::Error::WithPayload(std::move(e), std::move(text));
}

base::Error apiError(const Reply& reply) {
  std::string_view body(reply.Body);
  if (body.size() > kRefusalBody) body = body.substr(0, kRefusalBody);
  uploadapi::ErrorResponse er;
  base::Ignore(uploadapi::Decode(body, er));  // a body that is no refusal record still gives the status
  std::string msg = er.Error.empty() ? "server replied " + reply.StatusLine : er.Error;
  return NewAPIError(APIError{.Status = reply.Status, .Code = er.Code, .Message = std::move(msg)});
}

bool transient(const base::Error& err) {
  const APIError* api = base::As<APIError>(err);
  if (api == nullptr) return true;
  return api->Status >= 500 || api->Status == 429 || api->Status == 408;
}

base::Status sleepCtx(const base::Context& ctx, base::Duration d) {
  if (auto st = base::Sleep(ctx, d); !st) return st;
  if (auto e = ctx.Err()) return base::Fail(*e);
  return {};
}

base::Result<Client> Client::New(std::string_view base, const std::vector<std::string>& pins, win::Security& security) {
  return New(base, pins, TransportOptions{.Security = &security});
}

base::Result<Client> Client::New(std::string_view base, const std::vector<std::string>& pins, TransportOptions opts) {
  opts.Trust.Pins.clear();
  for (const std::string& p : pins) {
    if (p.empty()) continue;
    auto pin = ParsePin(p);
    if (!pin) return base::Fail(pin.error());
    opts.Trust.Pins.push_back(*pin);
  }
  opts.Trust.PinOnly = false;
  auto t = Transport::New(std::move(opts));
  if (!t) return base::Fail(t.error());
  Client c;
  c.Base = std::string(base);
  if (!c.Base.empty() && c.Base.back() == '/') c.Base.pop_back();
  c.http_ = std::move(*t);
  return c;
}

std::string Client::deviceAuth() const { return DeviceToken.empty() ? std::string() : "Device " + DeviceToken; }

std::string Client::uploadAuth(const uploadapi::CreateResponse& upload) {
  return upload.Token.empty() ? std::string() : "Upload " + upload.Token;
}

base::Duration Client::maxOffline() const {
  return MaxOffline.count() > 0 ? MaxOffline : base::Duration(std::chrono::hours(24));
}

base::Status Client::callAuth(const base::Context& ctx, std::string_view method, std::string_view path,
                              std::string_view auth, const base::Json* body, base::Json* reply) const {
  std::string text;
  Request req;
  req.Method = std::string(method);
  req.URL = Base + std::string(path);
  if (body != nullptr) {
    text = base::DumpJSON(*body);
    req.Body = bytesOf(text);
    req.HasBody = true;
    req.Headers.emplace_back("Content-Type", "application/json");
  }
  if (!auth.empty()) req.Headers.emplace_back("Authorization", std::string(auth));
  req.MaxBody = reply != nullptr ? (64u << 20) : kRefusalBody;
  auto r = http_->Do(ctx, req);
  if (!r) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail("cannot reach {}: {}", Base, r.error());
  }
  if (r->Status >= 300) return base::Fail(apiError(*r));
  if (reply == nullptr) return {};
  if (r->BodyErr) return base::Fail(*r->BodyErr);
  auto j = base::ParseJSON(r->Body);
  if (!j) return base::Fail(j.error());
  *reply = std::move(*j);
  return {};
}

base::Result<uploadapi::RegisterResponse> Client::Register(const base::Context& ctx,
                                                           const uploadapi::RegisterRequest& req) const {
  uploadapi::RegisterResponse out;
  if (auto st = callAuth(ctx, "POST", "/api/v1/devices", "", &req, &out); !st) return base::Fail(st.error());
  return out;
}

base::Result<uploadapi::PollResponse> Client::Poll(const base::Context& ctx, const uploadapi::PollRequest& req) const {
  uploadapi::PollResponse out;
  if (auto st = callAuth(ctx, "POST", "/api/v1/devices/self/poll", deviceAuth(), &req, &out); !st)
    return base::Fail(st.error());
  return out;
}

base::Result<uploadapi::PollResponse> Client::Enroll(const base::Context& ctx, std::string_view token) const {
  uploadapi::EnrollRequest req{.Token = std::string(token)};
  uploadapi::PollResponse out;
  if (auto st = callAuth(ctx, "POST", "/api/v1/devices/self/enroll", deviceAuth(), &req, &out); !st)
    return base::Fail(st.error());
  return out;
}

base::Status Client::ReportAssignment(const base::Context& ctx, std::string_view id, bool ok,
                                      std::string_view message) const {
  uploadapi::AssignmentResult req{.OK = ok, .Message = std::string(message)};
  return callAuth(ctx, "POST", "/api/v1/devices/self/assignments/" + PathEscape(id), deviceAuth(), &req,
                  static_cast<uploadapi::AssignmentResult*>(nullptr));
}

base::Status Client::ReportDiagnostic(const base::Context& ctx, std::string_view id, bool ok, std::string_view output,
                                      bool truncated) const {
  uploadapi::DiagnosticResult req{.OK = ok, .Output = std::string(output), .Truncated = truncated};
  return callAuth(ctx, "POST", "/api/v1/devices/self/diagnostics/" + PathEscape(id), deviceAuth(), &req,
                  static_cast<uploadapi::DiagnosticResult*>(nullptr));
}

base::Result<std::vector<uploadapi::DriverSuggestion>> Client::ReportMissing(
    const base::Context& ctx, const std::vector<uploadapi::MissingDevice>& devices) const {
  uploadapi::MissingReport req{.Devices = devices};
  uploadapi::MissingResponse out;
  if (auto st = callAuth(ctx, "POST", "/api/v1/devices/self/missing", deviceAuth(), &req, &out); !st)
    return base::Fail(st.error());
  return std::move(out.Suggestions);
}

base::Result<uploadapi::ScanResponse> Client::ReportScan(const base::Context& ctx,
                                                         const std::vector<uploadapi::ScanDevice>& devices) const {
  uploadapi::ScanReport req{.Devices = devices};
  uploadapi::ScanResponse out;
  if (auto st = callAuth(ctx, "POST", "/api/v1/devices/self/scan", deviceAuth(), &req, &out); !st)
    return base::Fail(st.error());
  return out;
}

base::Status Client::UploadInventory(const base::Context& ctx, std::string_view path, win::Files& files) const {
  auto h = files.CreateFile(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
  if (!h) return base::Fail(h.error());
  win::FileHandle f(&files, *h);
  auto size = files.GetFileSize(f.get());
  if (!size) return base::Fail(size.error());
  Request req;
  req.Method = "PUT";
  req.URL = Base + "/api/v1/devices/self/inventory";
  req.Headers.emplace_back("Content-Type", "application/zip");
  if (auto a = deviceAuth(); !a.empty()) req.Headers.emplace_back("Authorization", a);
  uint64_t off = 0;
  req.Source = [&](std::span<std::byte> out) -> base::Result<size_t> {
    if (off >= *size) return size_t{0};
    auto n = files.ReadAt(f.get(), out.subspan(0, std::min<uint64_t>(out.size(), *size - off)), off);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("{}: the file ended early", path);
    off += *n;
    return *n;
  };
  req.SourceSize = static_cast<int64_t>(*size);
  req.MaxBody = kRefusalBody;
  auto r = http_->Do(ctx, req);
  if (!r) return base::Fail(r.error());
  if (r->Status < 200 || r->Status > 299) return base::Fail(apiError(*r));
  return {};
}

base::Result<uploadapi::CreateResponse> Client::Create(const base::Context& ctx,
                                                       const uploadapi::CreateRequest& req) const {
  uploadapi::CreateResponse out;
  if (auto st = callAuth(ctx, "POST", "/api/v1/uploads", deviceAuth(), &req, &out); !st) return base::Fail(st.error());
  return out;
}

base::Result<uploadapi::StatusResponse> Client::Status(const base::Context& ctx,
                                                       const uploadapi::CreateResponse& upload) const {
  uploadapi::StatusResponse out;
  if (auto st = callAuth(ctx, "GET", uploadPath(upload), uploadAuth(upload),
                         static_cast<const uploadapi::BeginRequest*>(nullptr), &out);
      !st)
    return base::Fail(st.error());
  return out;
}

base::Status Client::Abort(const base::Context& ctx, const uploadapi::CreateResponse& upload) const {
  base::Json empty = base::Json::object();
  return callAuth(ctx, "POST", uploadPath(upload, "/abort"), uploadAuth(upload), &empty, nullptr);
}

base::Result<Upload> Client::Begin(const base::Context& ctx, const uploadapi::CreateResponse& upload,
                                   int64_t plannedBytes, Events events) const {
  uploadapi::BeginRequest req{.PlannedBytes = plannedBytes};
  uploadapi::BeginResponse out;
  if (auto st = callAuth(ctx, "POST", uploadPath(upload, "/begin"), uploadAuth(upload), &req, &out); !st)
    return base::Fail(st.error());
  if (out.PartSize < kMinPart || out.PartSize > kMaxPart)
    return base::Fail("server chose an invalid part size {}", out.PartSize);
  auto sink = std::make_shared<cloud::Sink>(*this, upload, std::move(events), out.PartSize, ctx);
  return Upload{.Sink = std::move(sink), .Storage = out.Storage};
}

base::Status Client::UploadLog(const base::Context& ctx, const uploadapi::CreateResponse& upload,
                               std::span<const std::byte> log) const {
  Request req;
  req.Method = "PUT";
  req.URL = Base + uploadPath(upload, "/log");
  req.Body = log;
  req.HasBody = true;
  req.Headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  if (auto a = uploadAuth(upload); !a.empty()) req.Headers.emplace_back("Authorization", a);
  req.MaxBody = 0;
  auto r = http_->Do(ctx, req);
  if (!r) return base::Fail(r.error());
  if (r->Status >= 300) return base::Fail("server replied {}", r->StatusLine);
  return {};
}

base::Result<Downloaded> Client::Download(const base::Context& ctx, std::string_view path,
                                          const BodyWriter& out) const {
  // A path that does not start with "/" could name another host once joined to Base.
  if (path.empty() || path.front() != '/') return base::Fail("invalid download path {}", base::Quote(path));
  Request req;
  req.Method = "GET";
  req.URL = Base + std::string(path);
  if (auto a = deviceAuth(); !a.empty()) req.Headers.emplace_back("Authorization", a);
  SHA256 sum;
  Downloaded d;
  std::string refusal;
  req.OnBody = [&](int status, std::span<const std::byte> b) -> base::Status {
    if (status != 200) {
      if (refusal.size() < kRefusalBody) refusal.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
    if (auto st = out(b); !st) return st;
    sum.Add(b);
    d.Bytes += static_cast<int64_t>(b.size());
    return {};
  };
  auto r = http_->Do(ctx, req);
  if (!r) return base::Fail(r.error());
  if (r->Status != 200) {
    r->Body = std::move(refusal);
    return base::Fail(apiError(*r));
  }
  if (r->BodyErr) return base::Fail(*r->BodyErr);
  d.SHA256 = sum.Sum();
  return d;
}

base::Status Client::DownloadFile(const base::Context& ctx, std::string_view path, std::string_view target,
                                  int64_t size, std::string_view sha256, win::Files& files) const {
  std::string part = std::string(target) + ".part";
  auto h = files.CreateFile(part, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_ALWAYS,
                            win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return base::Fail(h.error());
  base::Status result;
  {
    win::FileHandle f(&files, *h);
    uint64_t off = 0;
    auto d = Download(ctx, path, [&](std::span<const std::byte> b) -> base::Status {
      while (!b.empty()) {
        auto n = files.WriteAt(f.get(), b, off);
        if (!n) return base::Fail(n.error());
        off += *n;
        b = b.subspan(*n);
      }
      return {};
    });
    if (!d) {
      result = base::Fail(d.error());
    } else if (!sha256.empty() &&
               (d->Bytes != size || !base::EqualFoldASCII(base::Hex(std::span<const std::byte>(d->SHA256)), sha256))) {
      result = base::Fail(kDamagedDownload);
    }
    if (auto st = files.CloseHandle(f.Release()); !st && result) result = st;
  }
  if (!result) {
    base::Ignore(files.DeleteFile(part));  // best-effort clean-up; what is left is harmless
    return result;
  }
  base::Ignore(files.DeleteFile(target));  // best-effort clean-up; what is left is harmless
  return files.MoveFile(part, target, 0);
}

}  // namespace cloud

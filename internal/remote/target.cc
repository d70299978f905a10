// Upload URLs, connections, the ping and the log upload.
#include <chrono>
#include <string>

#include "base/text.h"
#include "internal/remote/internal.h"

namespace remote {

namespace {

constexpr std::string_view kScheme = "https://";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: %XX and "+" for a blank. False on a bad escape.
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

// A ":digits" suffix, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool hostChar(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

struct parsedURL {
  std::string scheme;
  std::string host;      // host and port as written, without user information
  std::string hostname;  // without the port
  std::string query;
};

// Reads the parts of a URL the target needs. The URL itself never goes into an error text: it
// carries the access key.
base::Result<parsedURL> parseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL");
  }
  parsedURL u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  // The scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = base::ToLowerASCII(s.substr(0, i));
      s = s.substr(i + 1);
    }
    break;
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!s.starts_with("//")) return u;  // no authority: no host
  std::string_view authority = s.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view name = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    name = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    for (char c : name.substr(1, name.size() - 2)) {
      if (!isDigit(c) && hexValue(c) < 0 && c != ':' && c != '.') return base::Fail("invalid character in host name");
    }
  } else {
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      name = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    for (char c : name) {
      if (!hostChar(c)) return base::Fail("invalid character in host name");
    }
  }
  if (!validOptionalPort(port)) return base::Fail("invalid port {} after host", base::Quote(port));
  u.host = std::string(authority);
  u.hostname = std::string(name);
  return u;
}

// The first value of `key` in a query; pairs with a bad escape or a ";" are skipped.
std::string firstValue(std::string_view query, std::string_view key) {
  std::string k, v;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!unescapeQuery(rawKey, k) || !unescapeQuery(rawValue, v)) continue;
    if (k == key) return v;
  }
  return {};
}

}  // namespace

bool IsURL(std::string_view text) {
  return base::ToLowerASCII(base::TrimSpace(text)).starts_with(kScheme);
}

base::Result<Target> ParseTarget(std::string_view text) {
  auto u = parseURL(base::TrimSpace(text));
  if (!u) return base::Fail("invalid upload URL: {}", u.error());
  if (u->scheme != "https" || u->hostname.empty()) {
    return base::Fail("invalid upload URL: it must start with https:// and name a server");
  }
  std::string key = firstValue(u->query, "key");
  std::string pin = firstValue(u->query, "pin");
  if (key.empty() || pin.empty()) {
    return base::Fail("invalid upload URL: the key or pin is missing. Copy the whole URL printed by plyxserver");
  }
  auto p = cloud::ParsePin(pin);
  if (!p) return base::Fail("invalid upload URL: bad certificate pin");
  return Target{.Base = std::string(kScheme) + u->host, .Key = std::move(key), .Pin = *p};
}

std::string Target::Host() const {
  std::string_view b = Base;
  if (b.starts_with(kScheme)) b.remove_prefix(kScheme.size());
  return std::string(b);
}

base::Result<std::shared_ptr<cloud::Transport>> httpClient(const Target& t) {
  cloud::TransportOptions o;
  o.Trust.Pins = {t.Pin};
  o.Trust.PinOnly = true;
  o.Trust.PinMismatch = "the server's certificate does not match the pin in the upload URL";
  o.ConnectTimeout = std::chrono::seconds(15);
  o.HandshakeTimeout = std::chrono::seconds(15);
  o.HeaderTimeout = std::chrono::milliseconds(0);  // the server answers an image once it has checked it
  o.KeepAlive = std::chrono::seconds(30);
  o.UseProxy = false;
  o.MaxIdlePerHost = 1;
  return cloud::Transport::New(std::move(o));
}

cloud::Request newRequest(const Target& t, std::string_view method, std::string_view path) {
  cloud::Request r;
  r.Method = std::string(method);
  r.URL = t.Base + std::string(path);
  r.Headers.emplace_back("Authorization", "Bearer " + t.Key);
  r.MaxBody = kMaxReplyBody;
  return r;
}

base::Error replyError(const cloud::Reply& reply) {
  std::string_view body = reply.Body;
  if (body.size() > kMaxReplyBody) body = body.substr(0, kMaxReplyBody);
  auto e = DecodeErrorReply(body);
  if (!e || e->Error.empty()) return base::Errorf("server replied {}", reply.StatusLine);
  return base::Errorf("server: {}", e->Error);
}

base::Result<PingInfo> Target::Ping(const base::Context& ctx) const {
  base::Context c = base::WithTimeout(ctx, std::chrono::seconds(30));
  auto client = httpClient(*this);
  if (!client) return base::Fail("cannot reach {}: {}", Host(), client.error());
  auto reply = (*client)->Do(c, newRequest(*this, "GET", "/v1/ping"));
  c.Cancel();
  if (!reply) return base::Fail("cannot reach {}: {}", Host(), reply.error());
  if (reply->Status != 200) return base::Fail(replyError(*reply));
  if (reply->BodyErr) return base::Fail("bad ping reply: {}", *reply->BodyErr);
  auto info = DecodePingInfo(reply->Body);
  if (!info) return base::Fail("bad ping reply: {}", info.error());
  return *info;
}

base::Status Target::UploadLog(const base::Context& ctx, std::string_view logName,
                               std::span<const std::byte> data) const {
  base::Context c = base::WithTimeout(ctx, std::chrono::seconds(60));
  auto client = httpClient(*this);
  if (!client) return base::Fail(client.error());
  cloud::Request req = newRequest(*this, "PUT", "/v1/logs/" + cloud::PathEscape(logName));
  req.Body = data;
  req.HasBody = true;
  auto reply = (*client)->Do(c, req);
  c.Cancel();
  if (!reply) return base::Fail(reply.error());
  if (reply->Status != 201) return base::Fail(replyError(*reply));
  return {};
}

}  // namespace remote

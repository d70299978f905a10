// The program's one HTTPS client, on libcurl with OpenSSL: HTTP/1.1 only, TLS 1.2 or later, a
// pool of connections shared by every copy of a transport, and a certificate check of our own
// that runs after each handshake, before any request byte is sent. The portal client and the
// own-server target each make a Transport with the trust and time limits they need.
//
// Thread safety: Do may be called from any number of tasks at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace win {
class Security;
}

namespace cloud {

using Pin = std::array<std::byte, 32>;  // SHA-256 of a certificate's DER encoding

// Which server certificates a transport accepts.
struct Trust {
  // Accepted whatever else is wrong with the certificate (self-signed, expired, another name).
  std::vector<Pin> Pins;
  // Only the pins count: the system's roots play no part and the host name is not checked.
  bool PinOnly = false;
  // With PinOnly: the refusal's text when no pin matches.
  std::string PinMismatch = "the server's certificate does not match the pin";
  // PEM roots used instead of the system's (for tests); empty means the system's roots: those of
  // the Windows ROOT store (win::Security::SystemRootCertificates) besides the TLS library's own.
  std::string RootsPEM;
};

struct TransportOptions {
  cloud::Trust Trust;
  std::chrono::milliseconds ConnectTimeout{20000};    // TCP (and proxy) connection
  std::chrono::milliseconds HandshakeTimeout{20000};  // TLS handshake
  // Limit for the reply header once the request has been sent; zero means no limit.
  std::chrono::milliseconds HeaderTimeout{120000};
  std::chrono::seconds KeepAlive{30};
  // Proxy from HTTPS_PROXY / NO_PROXY; false dials directly.
  bool UseProxy = true;
  int MaxIdlePerHost = 16;
  // Where the system's root certificates come from, read once when the transport is made (when
  // Trust uses them); required then, and New fails without it.
  win::Security* Security = nullptr;
};

// A request body of unknown length fed by a writer task, sent chunked. Write returns when the
// transport has taken the bytes (it copies them straight into the socket's send buffer, so the
// pipe holds no buffer of its own); Close ends the body.
class BodyPipe {
 public:
  // Fails when the request has ended (the transport stopped reading) or ctx ends.
  base::Status Write(const base::Context& ctx, std::span<const std::byte> data);
  void Close();
  // The request ended: wakes a waiting writer; later writes fail.
  void Shutdown();

  // For the transport: waits for bytes and copies up to out.size() of them; 0 at the end of the
  // body; the context's error when it ends first.
  base::Result<size_t> Take(std::span<std::byte> out, const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::byte> pending_;
  bool closed_ = false;
  bool shut_ = false;
};

struct Request {
  std::string Method = "GET";
  std::string URL;  // absolute https URL
  std::vector<std::pair<std::string, std::string>> Headers;
  // A body of known length (sent with its Content-Length), or
  std::span<const std::byte> Body;
  bool HasBody = false;
  // a body pulled from a source of known length (a file), or
  std::function<base::Result<size_t>(std::span<std::byte>)> Source;
  int64_t SourceSize = 0;
  // a streamed body (chunked) when set.
  BodyPipe* Stream = nullptr;
  // The reply body goes here as it arrives when set (the status is known by then); an error
  // stops the transfer and becomes the reply's BodyErr. Otherwise it is kept in Reply::Body, at
  // most MaxBody bytes of it (the rest is read and dropped).
  std::function<base::Status(int status, std::span<const std::byte>)> OnBody;
  size_t MaxBody = 1 << 20;
};

struct Reply {
  int Status = 0;
  std::string StatusLine;  // "503 Service Unavailable"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::optional<base::Error> BodyErr;  // OnBody's error, or a failure while reading the body
};

class Transport {
 public:
  static base::Result<std::shared_ptr<Transport>> New(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the reply. A failure to get a reply header is the error (the
  // context's own error when ctx ended, else `Method "URL": reason`); a failure after it is
  // Reply::BodyErr.
  base::Result<Reply> Do(const base::Context& ctx, const Request& req);

  const TransportOptions& Options() const { return opts_; }

  struct Shared;  // the connection pool; defined in http.cc

 private:
  explicit Transport(TransportOptions opts);
  TransportOptions opts_;
  std::unique_ptr<Shared> shared_;
};

// True when the host is an IPv4 or IPv6 address (brackets allowed) rather than a name.
bool IsIPAddress(std::string_view host);

// SHA-256 of DER bytes, and the pin text (unpadded base64url) of it.
Pin PinOf(std::string_view der);
std::string PinText(const Pin& pin);
// Reads a pin text; fails unless it is unpadded base64url of exactly 32 bytes.
base::Result<Pin> ParsePin(std::string_view text);

// Escapes a text for use as one path segment ("/" and every reserved byte are %-escaped).
std::string PathEscape(std::string_view segment);

}  // namespace cloud

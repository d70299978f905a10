/*
 * Runs an HTTPS server inside the calling process that plays the portal's side of the device and
 * upload protocols, with faults that can be switched on. Start makes the certificates, registers
 * the routes and listens on a background task; handlers and Portal methods then share one Impl,
 * whose mutex guards the changing state. An upload goes from create through begin, part addresses
 * and storage PUTs to complete, after which a background check makes it ready or rejected. Long
 * polls sleep on a condition variable that new replies and assignments wake. Stop wakes the
 * waiters before it joins the threads.
 */
#include "testing/fakeportal/fakeportal.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zip.h>

#include "base/json.h"
#include "base/scope.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/certs/certs.h"
#include "internal/plyx/format.h"
#include "internal/plyx/writer.h"

namespace fakeportal {

using httplib::Request;
using httplib::Response;
using namespace std::chrono;

namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string randomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The alphabet has 32 characters, leaving out I, O, 0 and 1, which are easily confused when read
// aloud or typed. As 256 is a multiple of 32, the remainder favours no character: a byte of 37
// gives index 5, an F.
std::string randomCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += kAlphabet[c % 32];
  return s;
}

// Encodes the 16 raw digest bytes, not their hex form, because that is how a Content-MD5 header
// carries them; storagePut compares the result with that header as text.
std::string md5Base64(std::string_view data) {
  unsigned char sum[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_md5(), nullptr);
  return base::Base64(std::string_view(reinterpret_cast<const char*>(sum), 16));
}

std::string sha256(std::string_view data) {
  unsigned char sum[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), 32);
}

void replyJSON(Response& res, const base::Json& j, int status = 200) {
  res.status = status;
  res.set_content(base::DumpJSON(j), "application/json");
}

// Without a code the reply has only the "error" field, so a client cannot tell such refusals apart
// except by status and text.
void refuse(Response& res, int status, const std::string& message, const std::string& code = "") {
  base::Json j = base::Json::object();
  j["error"] = message;
  if (!code.empty()) j["code"] = code;
  replyJSON(res, j, status);
}

// `scheme` includes its trailing space: "Device abc" with "Device " gives "abc". A missing header,
// another scheme and a scheme with nothing after it all give the empty string, which callers treat
// as no token.
std::string authToken(const Request& req, std::string_view scheme) {
  std::string a = req.get_header_value("Authorization");
  if (a.size() <= scheme.size() || a.compare(0, scheme.size(), scheme) != 0) return "";
  return a.substr(scheme.size());
}

// Ends the TCP connection a request came on, from inside its handler: the way a network drops a
// transfer halfway.
void dropConnection(const Request& req, int localPort) {
  // A handler is given no socket, so the process's own descriptors are searched for the one whose
  // local port is the server's and whose peer port is the request's. A client in the same process
  // has the two ports the other way round on its end, so that end does not match.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    // atoi turns "." and ".." into 0, so this skips them together with the standard streams.
    if (fd <= 2) continue;
    sockaddr_in6 local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Files and pipes fail getsockname and listening sockets fail getpeername, which leaves
    // connected sockets to compare.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // A sockaddr_in6 has room for either address family, so the family field decides which layout
    // to read; both keep the port in network byte order.
    auto port = [](const sockaddr_in6& a) {
      return a.sin6_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) : ntohs(a.sin6_port);
    };
    if (port(local) == localPort && port(peer) == req.remote_port) {
      // An abortive close: the peer gets a reset when the server lets go of the socket, rather
      // than a half-closed connection it may keep writing into.
      linger lg{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // The descriptor is shut down but not closed, because the server still owns it. Closing it
      // here would let the number be reused while the server goes on using it for this connection.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(d);
}

// Whether the client of a request has closed its connection (a long poll it gave up on).
bool clientGone(const Request& req, int localPort) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false, gone = false;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in6 local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port = [](const sockaddr_in6& a) {
      return a.sin6_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) : ntohs(a.sin6_port);
    };
    if (port(local) != localPort || port(peer) != req.remote_port) continue;
    found = true;
    // A zero timeout asks for the state at this moment. POLLRDHUP shows that the peer has closed
    // its sending side without reading bytes that belong to the server; POLLHUP and POLLERR are
    // reported without being requested.
    pollfd p{.fd = fd, .events = POLLRDHUP};
    gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    break;
  }
  closedir(d);
  // A connection that can no longer be found counts as closed as well. Only when the descriptor
  // directory cannot be opened is the client assumed to be there still.
  return !found || gone;
}

// Walks an image's records to its trailer and checks the digest: the result is the trailer or
// why the image is refused.
base::Result<plyx::Trailer> checkImage(const std::string& data) {
  auto bytes = std::as_bytes(std::span(data.data(), data.size()));
  if (bytes.size() < plyx::kHeaderSize + plyx::kRecordHeaderSize + plyx::kDigestSize)
    return base::Fail("the image is too short");
  auto meta = plyx::DecodeFileHeader(bytes.subspan(0, plyx::kHeaderSize));
  if (!meta) return base::Fail(meta.error());
  size_t end = bytes.size() - plyx::kDigestSize;
  // The digest covers everything before it, the payloads of ordinary records included, which is
  // why the walk below steps over those without looking at their own checksums.
  if (sha256(std::string_view(data.data(), end)) != data.substr(end)) return base::Fail("the image digest does not match");
  size_t pos = plyx::kHeaderSize + *meta;
  while (pos + plyx::kRecordHeaderSize <= end) {
    auto h = plyx::DecodeRecordHeader(bytes.subspan(pos).first<plyx::kRecordHeaderSize>());
    size_t payload = pos + plyx::kRecordHeaderSize;
    // With `end` at 1000 and a payload starting at 900, a length of 60 moves the walk on to 960,
    // while a length of 120 would reach 1020 and is refused.
    if (payload + h.PayloadLen > end) return base::Fail("a record runs past the end of the image");
    if (h.Type == plyx::recTrailer) {
      // The trailer has to finish exactly where the digest starts, so nothing can sit between the
      // two.
      if (payload + h.PayloadLen != end) return base::Fail("bytes follow the trailer");
      auto p = bytes.subspan(payload, h.PayloadLen);
      if (plyx::Crc32c(p) != h.Checksum) return base::Fail("the trailer checksum does not match");
      return plyx::ParseTrailer(std::string_view(data.data() + payload, h.PayloadLen));
    }
    pos = payload + h.PayloadLen;
  }
  return base::Fail("the image has no trailer");
}

// The message belongs to the error object, so it is copied before zip_error_fini releases it. Each
// caller therefore uses its error only once.
std::string zipError(zip_error_t* e) {
  std::string s = zip_error_strerror(e);
  zip_error_fini(e);
  return s;
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> ZipEntries(const std::string& zip) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 means libzip does not take over the buffer: it reads straight from `zip`, which has to
  // outlive the archive. The archive is discarded before this function returns.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) return base::Fail("reading a zip: {}", zipError(&err));
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) {
    // zip_open_from_source takes the source only when it succeeds; from then on the archive frees
    // it.
    zip_source_free(src);
    return base::Fail("reading a zip: {}", zipError(&err));
  }
  zip_error_fini(&err);
  // The archive is only read, so it is discarded, not closed, on every return, the failures inside
  // the loop included.
  base::ScopeExit closeZip([z] { zip_discard(z); });
  std::vector<std::pair<std::string, std::string>> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) return base::Fail("reading a zip: {}", zip_strerror(z));
    std::string name = st.name;
    // Directory entries have names ending in a slash and carry no data, so they are left out of
    // the result.
    if (name.ends_with("/")) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return base::Fail("reading {} from a zip: {}", name, zip_strerror(z));
    std::string data(static_cast<size_t>(st.size), '\0');
    // An empty entry is not read at all and counts as complete with 0 bytes. For the others a read
    // error gives -1, which the size comparison below catches together with a short read.
    zip_int64_t n = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    if (n != static_cast<zip_int64_t>(data.size())) return base::Fail("reading {} from a zip: short read", name);
    out.emplace_back(std::move(name), std::move(data));
  }
  return out;
}

// Writes the archive into a memory source and then reads that source back. Two references to it
// are needed: the archive takes one and lets it go when closed, and the other keeps the bytes
// alive for reading.
base::Result<std::string> MakeZip(const std::vector<std::pair<std::string, std::string>>& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buf == nullptr) return base::Fail("making a zip: {}", zipError(&err));
  zip_source_keep(buf);  // read back after the archive is closed
  base::ScopeExit freeBuf([buf] { zip_source_free(buf); });
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    zip_source_free(buf);  // the reference zip_open_from_source did not take
    return base::Fail("making a zip: {}", zipError(&err));
  }
  zip_error_fini(&err);
  for (const auto& [name, data] : files) {
    zip_source_t* f = zip_source_buffer(z, data.data(), data.size(), 0);  // read at zip_close, while `files` lives
    zip_int64_t i = f == nullptr ? -1 : zip_file_add(z, name.c_str(), f, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      // The archive takes over an entry's source only when zip_file_add succeeds, so after a
      // failure it is freed here. The error text belongs to `z` and is copied before the discard.
      if (f != nullptr) zip_source_free(f);
      std::string e = zip_strerror(z);
      zip_discard(z);
      return base::Fail("making a zip: adding {}: {}", name, e);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
  }
  // The entries are compressed and written here, not when they were added. A failed zip_close
  // leaves the archive open, hence the discard.
  if (zip_close(z) != 0) {
    std::string e = zip_strerror(z);
    zip_discard(z);
    return base::Fail("making a zip: {}", e);
  }
  if (zip_source_open(buf) != 0) return base::Fail("making a zip: {}", zip_error_strerror(zip_source_error(buf)));
  std::string out;
  char chunk[1 << 14];
  for (zip_int64_t n; (n = zip_source_read(buf, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  zip_source_close(buf);
  return out;
}

// Joins the parts in the order of their numbers, whatever order they arrived in. The first pass
// adds up the sizes so that the string is allocated once. With KeepParts off the stored parts are
// empty, and so is the result.
std::string Upload::Data() const {
  std::string s;
  size_t n = 0;
  for (const auto& [k, v] : Parts) n += v.size();
  s.reserve(n);
  for (const auto& [k, v] : Parts) s += v;
  return s;
}

struct Portal::Impl {
  Options o;
  certs::CertKey ca, leaf;
  std::unique_ptr<httplib::SSLServer> srv;
  base::Task loop;
  int port = 0;

  // Guards the fields below it. The options, certificates and port above are set by Start before
  // the server listens, and are read without the lock after that.
  mutable std::mutex mu;
  std::condition_variable pollCv;
  bool stopping = false;
  // One task for each completed upload. They stay here until Stop takes them out and joins them.
  std::vector<base::Task> checks;

  std::map<std::string, Device> devices;  // by token
  std::map<std::string, std::string> enrollTokens;
  std::map<std::string, std::deque<uploadapi::PollResponse>> queued;  // by device token, "" for any
  std::vector<uploadapi::PollRequest> polls;
  // A waiting poll keeps the number it was given; once the number here is higher, a newer poll of
  // the same device has arrived.
  std::map<std::string, uint64_t> pollSeq;  // by device token: polls received
  std::map<std::string, uploadapi::AssignmentResult> assignments;
  std::map<std::string, uploadapi::DiagnosticResult> diagnostics;
  std::vector<uploadapi::MissingReport> missing;
  std::vector<uploadapi::InstallRequest> installs;
  std::vector<uploadapi::ScanReport> scans;
  std::vector<std::string> inventories;
  std::vector<InventoryUpload> inventoryUploads;
  std::vector<uploadapi::DriverSuggestion> suggestions;
  std::map<std::string, std::string> files;
  std::set<std::string> deviceFiles;  // paths served to registered devices only
  std::map<std::string, int> downloads;
  // Driver approvals, what each device was last offered, and the installations asked for.
  struct approval {
    std::string hardwareID;
    DriverPackage package;
  };
  std::vector<approval> approvals;
  // Replaced at each report of missing devices. An approved driver can be installed only if it is
  // in this list.
  std::map<std::string, std::vector<uploadapi::DriverSuggestion>> offered;  // by device token
  std::set<std::string> pendingInstalls;                     // token, instance and package joined by "|"
  std::map<std::string, std::string> installAssignments;     // assignment ID -> its pendingInstalls key
  int assignSeq = 0;
  // Assignments and diagnostics handed out until they are reported, by device token ("" for
  // any device): a reply the agent gave up on (its poll woken) is not lost.
  template <class T>
  struct outstanding {
    T item;
    // Empty until the item first goes out in a poll reply, then the time it last did. The item is
    // due when this is empty or at least kResend old.
    std::optional<steady_clock::time_point> sent;
  };
  std::map<std::string, std::vector<outstanding<uploadapi::Assignment>>> openAssignments;
  std::map<std::string, std::vector<outstanding<uploadapi::Diagnostic>>> openDiagnostics;
  // The restore system and its faults.
  std::string restoreISO;
  bool restoreSet = false;
  Portal::RestoreFault restoreFault = Portal::RestoreFault::None;
  milliseconds restoreDelay{0};
  int restoreDrops = 0;
  int64_t restoreDropAfter = 0;
  int restoreDownloads = 0;

  std::map<std::string, Upload> uploads;
  // Creation order, which the map above does not keep: as text, "up-10" sorts before "up-2".
  std::vector<std::string> order;
  std::map<std::string, std::string> sigs;  // "id/part" -> the address's signature
  struct Ready {
    std::string id, sha;
    // 0 for a full image and one more than its parent's for an incremental one.
    int64_t chain = 0;
  };
  std::map<std::string, Ready> lastReady;  // by device token
  std::map<std::string, std::pair<int64_t, int64_t>> trailers;  // id -> records, captured bytes
  // Shared by devices and uploads: if a device registers first and an upload follows, they are
  // "dev-1" and "up-2".
  int seq = 0;

  // switches
  struct Failure {
    int n = 0;
    int status = 0;
    std::string code, pathPart;
  };
  std::vector<Failure> failNext;
  int storageFail = 0, storageFailStatus = 0, drops = 0, expires = 0;
  bool holdClaim = false;
  // Zero means that only Claim lifts the hold, however long the client waits.
  milliseconds claimAfter{0};
  std::optional<steady_clock::time_point> firstClaimRefusal;
  milliseconds storageDelay{0};
  std::string rejectReason, refuseIncremental;
  int64_t partSize = 0;

  Stats stats;
  int inflight = 0;
  std::set<int> peers;

  // REQUIRES: mu held.
  void count(const Request& req) {
    ++stats.Requests;
    // A connection is told from another by the client's port, and insert reports true only for a
    // port not seen before. Three requests over one kept-alive connection count as 3 requests and
    // 1 connection.
    if (peers.insert(req.remote_port).second) stats.Connections = static_cast<int>(peers.size());
  }

  // Addresses in replies use the host the client itself asked for, so one that connected to
  // "localhost" is not sent to a different name, which its certificate check or its routing might
  // not accept.
  std::string baseFor(const Request& req) const {
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = o.Host + ":" + std::to_string(port);
    return "https://" + host;
  }

  // REQUIRES: mu held. An injected failure for this call, if any.
  bool injected(const Request& req, Response& res) {
    for (auto& f : failNext) {
      // An empty pathPart is found in every path and so matches every call. When several entries
      // match, the earliest one with a count left is used up first, and only one is spent on each
      // call.
      if (f.n > 0 && req.path.find(f.pathPart) != std::string::npos) {
        --f.n;
        if (f.code.empty()) {
          res.status = f.status;  // a bare refusal, without a body
        } else {
          refuse(res, f.status, "injected failure", f.code);
        }
        return true;
      }
    }
    return false;
  }

  // An API handler: counts the call, applies the injected failures, then runs `fn` with the lock.
  template <class F>
  httplib::Server::Handler api(F fn) {
    // The lock is held from the counting until `fn` returns, so these handlers run one at a time.
    // `fn` gets the lock itself because the long poll has to release it while it waits. An
    // injected failure returns before `fn`, so the request is counted but the handler changes
    // nothing.
    return [this, fn](const Request& req, Response& res) {
      std::unique_lock l(mu);
      count(req);
      if (injected(req, res)) return;
      fn(req, res, l);
    };
  }

  template <class R>
  bool body(const Request& req, Response& res, R& out) {
    if (auto st = uploadapi::Decode(req.body, out); !st) {
      refuse(res, 400, "bad request: " + st.error().Text(), "bad_request");
      return false;
    }
    return true;
  }

  // The pointer leads into the map and is good only while the lock is held, since ForgetDevice may
  // erase the entry once the lock is free.
  Device* device(const Request& req, Response& res) {
    std::string tok = authToken(req, "Device ");
    auto it = devices.find(tok);
    if (tok.empty() || it == devices.end()) {
      refuse(res, 401, "unknown device", "unknown_device");
      return nullptr;
    }
    return &it->second;
  }

  Upload* upload(const Request& req, Response& res) {
    // The upload ID must be the first group of the route's pattern. An unknown ID gives 404 before
    // the token is looked at; a wrong token for a known upload gives 401.
    auto it = uploads.find(std::string(req.matches[1]));
    if (it == uploads.end()) {
      refuse(res, 404, "no such upload", "not_found");
      return nullptr;
    }
    if (authToken(req, "Upload ") != it->second.Token) {
      refuse(res, 401, "wrong upload token", "unauthorized");
      return nullptr;
    }
    return &it->second;
  }

  // REQUIRES: mu held. Whether a call on `u` that reaches `bytes` must wait for a claim.
  bool needsClaim(Upload& u, int64_t bytes) {
    if (u.Claimed || !holdClaim) return false;
    if (o.AnonymousLimit > 0 && bytes <= o.AnonymousLimit) return false;
    auto now = o.Now ? o.Now() : steady_clock::now();
    // The wait starts at the first refusal, not when HoldClaim was called. With claimAfter at 200
    // ms, the first call is refused, one 150 ms later is refused too, and one after 250 ms marks
    // its upload claimed and goes through. The start time is shared by all uploads.
    if (!firstClaimRefusal) firstClaimRefusal = now;
    if (claimAfter.count() > 0 && now - *firstClaimRefusal >= claimAfter) {
      u.Claimed = true;
      return false;
    }
    ++stats.ClaimRefusals;
    return true;
  }

  // REQUIRES: mu held.
  uploadapi::DriverDownload serveDriver(const DriverPackage& p) {
    std::string path = "/api/v1/driver-packages/" + p.ID + "/package.zip";
    files[path] = p.Zip;
    deviceFiles.insert(path);
    return uploadapi::DriverDownload{.ID = p.ID, .Name = p.Name, .Inf = p.Inf, .URL = path,
                                     .SHA256 = sha256Hex(p.Zip), .Size = static_cast<int64_t>(p.Zip.size())};
  }

  // REQUIRES: mu held. The approved packages for the reported devices.
  std::vector<uploadapi::DriverSuggestion> approvedFor(const std::string& token, const uploadapi::MissingReport& r) {
    std::vector<uploadapi::DriverSuggestion> out;
    for (const auto& dev : r.Devices) {
      for (const auto& a : approvals) {
        // Hardware IDs are compared without regard to ASCII case. A device gets one suggestion for
        // each approval that matches any of its IDs, so several may come back for it.
        bool match = std::any_of(dev.HardwareIDs.begin(), dev.HardwareIDs.end(),
                                 [&](const std::string& id) { return base::EqualFoldASCII(id, a.hardwareID); });
        if (!match) continue;
        const DriverPackage& p = a.package;
        out.push_back({.InstanceID = dev.InstanceID, .DeviceName = dev.Name, .PackageID = p.ID, .PackageName = p.Name,
                       .Version = p.Version, .Provider = p.Provider,
                       .Pending = pendingInstalls.contains(token + "|" + dev.InstanceID + "|" + p.ID)});
      }
    }
    return out;
  }

  // REQUIRES: mu held. Whether an outstanding item of the device is due: never handed out, or
  // handed out a while ago and still not reported.
  bool outstandingDue(const std::string& token, steady_clock::time_point now) {
    auto due = [&](const auto& list) {
      return std::any_of(list.begin(), list.end(), [&](const auto& o) { return !o.sent || now - *o.sent >= kResend; });
    };
    // Items under the empty token are open to every device, so both lists are looked at, here and
    // in the two functions below.
    for (const std::string& key : {token, std::string()}) {
      if (due(openAssignments[key]) || due(openDiagnostics[key])) return true;
    }
    return false;
  }
  // REQUIRES: mu held. Adds the device's outstanding items to a reply.
  void attachOutstanding(const std::string& token, uploadapi::PollResponse& out, steady_clock::time_point now) {
    for (const std::string& key : {token, std::string()}) {
      for (auto& o : openAssignments[key]) {
        // Attaches every outstanding item, those not yet due included, and restarts the resend
        // time of each. An item thus goes out again with each reply until it is reported.
        out.Assignments.push_back(o.item);
        o.sent = now;
      }
      for (auto& o : openDiagnostics[key]) {
        out.Diagnostics.push_back(o.item);
        o.sent = now;
      }
    }
  }
  // REQUIRES: mu held. A report for `id` ends its outstanding item.
  template <class T>
  void reported(std::map<std::string, std::vector<outstanding<T>>>& open, const std::string& token, const std::string& id) {
    // Items under another device's token are left alone, and an ID that is not outstanding changes
    // nothing, so a repeated report does no harm.
    for (const std::string& key : {token, std::string()}) {
      std::erase_if(open[key], [&](const auto& o) { return o.item.ID == id; });
    }
  }
  static constexpr milliseconds kResend{1500};

  void routes();
  void storagePut(const Request& req, Response& res, const httplib::ContentReader& reader);
  void check(std::string id);
};

// Handlers are tried in the order they are registered, so the catch-all GET has to stay last.
// Those wrapped in `api` run with the lock held and the body already read.
void Portal::Impl::routes() {
  auto& s = *srv;
  s.Post("/api/v1/devices", api([this](const Request& req, Response& res, auto&) {
    uploadapi::RegisterRequest r;
    if (!body(req, res, r)) return;
    // Each call makes a new device with a new token, even for a machine that has registered
    // before.
    Device d{.ID = "dev-" + std::to_string(++seq), .Token = randomHex(16), .Registration = r};
    // An unknown enrolment token is not an error here: the device is registered without an owner.
    // The enroll handler below refuses such a token instead.
    if (auto it = enrollTokens.find(r.EnrollToken); !r.EnrollToken.empty() && it != enrollTokens.end())
      d.Owner = it->second;
    devices[d.Token] = d;
    std::string code = randomCode();
    uploadapi::RegisterResponse out{.ID = d.ID, .Token = d.Token, .Code = code,
                                    .CodeDisplay = code.substr(0, 3) + "-" + code.substr(3),
                                    .StatusURL = baseFor(req) + "/devices/" + d.ID, .Owner = d.Owner};
    replyJSON(res, uploadapi::ToJson(out));
  }));

  s.Post("/api/v1/devices/self/poll", api([this](const Request& req, Response& res, std::unique_lock<std::mutex>& l) {
    Device* d = device(req, res);
    if (d == nullptr) return;
    uploadapi::PollRequest r;
    if (!body(req, res, r)) return;
    polls.push_back(r);
    // Copied because waiting releases the lock, and ForgetDevice may then erase the device; `d`
    // must not be used after the first wait.
    std::string tok = d->Token;
    // Only the newest poll of a device is answered: one the agent gave up on (it woke its poll
    // and asked again) ends empty-handed rather than take a reply meant for the next.
    uint64_t mine = ++pollSeq[tok];
    // Wakes every waiting poll. An older one of this device finds its number out of date and
    // returns, which frees the server thread it occupied.
    pollCv.notify_all();
    // A negative wait counts as 0, and MaxHold caps a long one: with a cap of 20 s, a request for
    // 60 s ends after 20.
    auto until = steady_clock::now() + std::min<milliseconds>(seconds(std::max<int64_t>(r.Wait, 0)), o.MaxHold);
    std::optional<uploadapi::PollResponse> out;
    for (;;) {
      if (pollSeq[tok] != mine) {
        replyJSON(res, base::Json::object());
        return;
      }
      // The device's own replies go before those meant for any device, and one poll takes at most
      // one queued reply.
      for (const std::string& key : {tok, std::string()}) {
        if (auto& q = queued[key]; !q.empty()) {
          // A poll whose client has left (it woke and is about to ask again) takes nothing.
          if (clientGone(req, port)) {
            replyJSON(res, base::Json::object());
            return;
          }
          out = q.front();
          q.pop_front();
          break;
        }
      }
      auto now = steady_clock::now();
      if (out || outstandingDue(tok, now) || stopping) break;
      // Woken by new replies or items; also when an item handed out becomes due again.
      if (pollCv.wait_until(l, std::min(until, now + kResend)) == std::cv_status::timeout && steady_clock::now() >= until)
        break;
    }
    // With nothing queued the reply starts empty, and outstanding items are still added. Stopping
    // the portal ends a poll in the same way.
    if (!out) out.emplace();
    attachOutstanding(tok, *out, steady_clock::now());
    // Looked up again because the device may have been forgotten during the wait. An owner already
    // set in a queued reply is kept.
    auto it = devices.find(tok);
    if (out->Owner.empty() && it != devices.end()) out->Owner = it->second.Owner;
    replyJSON(res, uploadapi::ToJson(*out));
  }));

  s.Post("/api/v1/devices/self/enroll", api([this](const Request& req, Response& res, auto&) {
    Device* d = device(req, res);
    if (d == nullptr) return;
    uploadapi::EnrollRequest r;
    if (!body(req, res, r)) return;
    auto it = enrollTokens.find(r.Token);
    if (it == enrollTokens.end()) return refuse(res, 400, "invalid enrolment token", "invalid_token");
    d->Owner = it->second;
    replyJSON(res, uploadapi::ToJson(uploadapi::PollResponse{.Owner = d->Owner}));
  }));

  s.Post(R"(/api/v1/devices/self/assignments/([^/]+))", api([this](const Request& req, Response& res, auto&) {
    Device* d = device(req, res);
    if (d == nullptr) return;
    uploadapi::AssignmentResult r;
    if (!body(req, res, r)) return;
    std::string id = std::string(req.matches[1]);
    assignments[id] = r;
    reported(openAssignments, d->Token, id);
    // Only a successful report ends the pending state of an installation. Assignments that did not
    // come from an install request are not in this map and need nothing more.
    if (auto it = installAssignments.find(id); it != installAssignments.end() && r.OK) {
      pendingInstalls.erase(it->second);
      installAssignments.erase(it);
    }
    replyJSON(res, base::Json::object());
  }));
  s.Post(R"(/api/v1/devices/self/diagnostics/([^/]+))", api([this](const Request& req, Response& res, auto&) {
    Device* d = device(req, res);
    if (d == nullptr) return;
    uploadapi::DiagnosticResult r;
    if (!body(req, res, r)) return;
    diagnostics[std::string(req.matches[1])] = r;
    reported(openDiagnostics, d->Token, std::string(req.matches[1]));
    replyJSON(res, base::Json::object());
  }));
  s.Post("/api/v1/devices/self/missing", api([this](const Request& req, Response& res, auto&) {
    Device* d = device(req, res);
    if (d == nullptr) return;
    uploadapi::MissingReport r;
    if (!body(req, res, r)) return;
    missing.push_back(r);
    std::vector<uploadapi::DriverSuggestion> approved = approvedFor(d->Token, r);
    // Kept for the install handler, which checks requests against it. The fixed suggestions are
    // added to the reply only, as that handler looks those up separately.
    offered[d->Token] = approved;
    uploadapi::MissingResponse out{.Suggestions = suggestions};
    out.Suggestions.insert(out.Suggestions.end(), approved.begin(), approved.end());
    replyJSON(res, uploadapi::ToJson(out));
  }));
  s.Post("/api/v1/devices/self/missing/install", api([this](const Request& req, Response& res, auto&) {
    Device* d = device(req, res);
    if (d == nullptr) return;
    uploadapi::InstallRequest r;
    if (!body(req, res, r)) return;
    installs.push_back(r);
    std::string tok = d->Token;
    const auto& list = offered[tok];
    auto s = std::find_if(list.begin(), list.end(), [&](const uploadapi::DriverSuggestion& x) {
      return x.InstanceID == r.InstanceID && x.PackageID == r.PackageID;
    });
    auto a = std::find_if(approvals.begin(), approvals.end(), [&](const approval& x) { return x.package.ID == r.PackageID; });
    bool fixed = std::any_of(suggestions.begin(), suggestions.end(), [&](const uploadapi::DriverSuggestion& x) {
      return x.InstanceID == r.InstanceID && x.PackageID == r.PackageID;
    });
    if (fixed) return replyJSON(res, base::Json::object());  // a suggestion of SetSuggestions: only recorded
    // Both are needed: the offer shows that this device was told of the package, and the approval
    // supplies the zip to serve.
    if (s == list.end() || a == approvals.end())
      return refuse(res, 404, "that driver is not approved for this device", "not_found");
    std::string key = tok + "|" + r.InstanceID + "|" + r.PackageID;
    // insert reports false when the key is already there, so asking twice for the same
    // installation creates one assignment. The new one has no sent time, so a waiting poll picks
    // it up at once.
    if (pendingInstalls.insert(key).second) {
      std::string id = "install-" + std::to_string(++assignSeq);
      installAssignments[id] = key;
      openAssignments[tok].push_back({uploadapi::Assignment{.ID = id, .Kind = "driver", .Driver = serveDriver(a->package)}});
      pollCv.notify_all();
    }
    replyJSON(res, base::Json::object());
  }));
  s.Post("/api/v1/devices/self/scan", api([this](const Request& req, Response& res, auto&) {
    if (device(req, res) == nullptr) return;
    uploadapi::ScanReport r;
    if (!body(req, res, r)) return;
    scans.push_back(r);
    int64_t problems = 0;
    // The comparison adds 1 for each device whose problem number is not zero.
    for (const auto& d : r.Devices) problems += d.Problem != 0;
    replyJSON(res, uploadapi::ToJson(uploadapi::ScanResponse{.Missing = problems}));
  }));
  s.Put("/api/v1/devices/self/inventory", api([this](const Request& req, Response& res, auto&) {
    if (device(req, res) == nullptr) return;
    if (req.get_header_value("Content-Type") != "application/zip") return refuse(res, 415, "expected a zip file");
    inventories.push_back(req.body);
    // The token was checked above under the same lock, so `at` finds the device.
    inventoryUploads.push_back({.Device = devices.at(authToken(req, "Device ")).ID, .Zip = req.body});
    replyJSON(res, base::Json::object());
  }));

  s.Post("/api/v1/uploads", api([this](const Request& req, Response& res, auto&) {
    std::string tok = authToken(req, "Device ");
    Device* d = nullptr;
    // An upload may come without a device token and then stays anonymous, but a token that is
    // given has to be known.
    if (!tok.empty()) {
      d = device(req, res);
      if (d == nullptr) return;
    }
    uploadapi::CreateRequest r;
    if (!body(req, res, r)) return;
    Upload u{.ID = "up-" + std::to_string(++seq), .Token = randomHex(16), .Device = tok, .Request = r};
    std::string code = randomCode();
    u.Reply = {.ID = u.ID, .Code = code, .CodeDisplay = code.substr(0, 3) + "-" + code.substr(3),
               .ClaimURL = baseFor(req) + "/claim/" + code, .Token = u.Token,
               .AnonymousLimitBytes = o.AnonymousLimit};
    // An upload from a device with an owner needs no claim and never gets an expiry; the others
    // expire 168 hours from now.
    u.Claimed = d != nullptr && !d->Owner.empty();
    if (!u.Claimed) u.Reply.ExpiresAt = base::Time{base::Time::NowUTC().utc + hours(24 * 7), 0};
    if (!r.Parent.empty()) {
      auto it = lastReady.find(tok);
      if (!refuseIncremental.empty()) {
        u.Reply.FullReason = refuseIncremental;
      } else if (it == lastReady.end() || it->second.id != r.Parent ||
                 !base::EqualFoldASCII(base::Hex(it->second.sha), r.ParentSHA256)) {
        u.Reply.FullReason = "the parent image is not the last one this PC finished";
      } else {
        u.Reply.Incremental = true;
        u.Reply.Parent = r.Parent;
        // After a full image with chain 0 the first incremental gets 1, and one built on that gets
        // 2.
        u.Reply.ChainLength = it->second.chain + 1;
      }
    }
    uploads[u.ID] = u;
    order.push_back(u.ID);
    replyJSON(res, uploadapi::ToJson(u.Reply));
  }));

  s.Post(R"(/api/v1/uploads/([^/]+)/begin)", api([this](const Request& req, Response& res, auto&) {
    Upload* u = upload(req, res);
    if (u == nullptr) return;
    uploadapi::BeginRequest r;
    if (!body(req, res, r)) return;
    u->Planned = r.PlannedBytes;
    u->Began = true;
    // Opens the upload: parts, storage PUTs and completion are refused in any other state.
    u->Status = "uploading";
    replyJSON(res, uploadapi::ToJson(uploadapi::BeginResponse{.PartSize = partSize, .Storage = "fake portal storage"}));
  }));

  s.Post(R"(/api/v1/uploads/([^/]+)/parts)", api([this](const Request& req, Response& res, auto&) {
    ++stats.PartRequests;
    Upload* u = upload(req, res);
    if (u == nullptr) return;
    uploadapi::PartRequest r;
    if (!body(req, res, r)) return;
    if (!u->Began || u->Status != "uploading") return refuse(res, 409, "the upload does not take parts", "bad_state");
    // Parts count from 1. Each may be smaller than the part size but not larger, and the size is
    // compared with the current setting, which SetPartSize may have changed since begin.
    if (r.Part < 1 || r.Size <= 0 || r.Size > partSize || r.MD5.empty())
      return refuse(res, 400, "bad part request", "bad_request");
    // The offset where the part ends: with parts of 8 MiB, part 3 of 1 MiB reaches 2 * 8 + 1 = 17
    // MiB.
    if (needsClaim(*u, (r.Part - 1) * partSize + r.Size))
      return refuse(res, 403, "this image must be claimed before more of it is stored", "claim_required");
    std::string sig = randomHex(12);
    // Asking again for the same part replaces its signature, so an address handed out earlier for
    // that part stops working.
    sigs[u->ID + "/" + std::to_string(r.Part)] = sig;
    uploadapi::PartResponse out{
        .URL = baseFor(req) + "/storage/" + u->ID + "/" + std::to_string(r.Part) + "?size=" + std::to_string(r.Size) +
               "&sig=" + sig,
        .Headers = {{"Content-MD5", r.MD5}, {"Content-Type", "application/octet-stream"}}};
    replyJSON(res, uploadapi::ToJson(out));
  }));

  s.Post(R"(/api/v1/uploads/([^/]+)/complete)", api([this](const Request& req, Response& res, auto&) {
    ++stats.Completions;
    Upload* u = upload(req, res);
    if (u == nullptr) return;
    uploadapi::CompleteRequest r;
    if (!body(req, res, r)) return;
    if (u->Status != "uploading") return refuse(res, 409, "the upload cannot be completed now", "bad_state");
    if (needsClaim(*u, r.Size))
      return refuse(res, 403, "this image must be claimed before it is stored", "claim_required");
    int64_t size = 0, n = 0;
    for (const auto& [k, v] : u->PartSizes) {
      // Parts are visited in ascending order and must count up from 1: with 1, 2 and 4 received,
      // the third step finds 4 and reports part 3 as missing. Parts missing at the end leave no
      // gap and are caught by the comparison below.
      if (k != ++n) return refuse(res, 400, "part " + std::to_string(n) + " is missing", "parts_missing");
      size += v;
    }
    if (n != r.Parts || size != r.Size)
      return refuse(res, 400, "the completion does not match the parts received", "parts_mismatch");
    u->Completion = r;
    u->Status = "verifying";
    // Runs as its own task because the check waits and takes the lock held here. From this state
    // on, storage PUTs for the upload are refused.
    checks.emplace_back([this, id = u->ID] { check(id); });
    replyJSON(res, base::Json::object());
  }));

  s.Get(R"(/api/v1/uploads/([^/]+))", api([this](const Request& req, Response& res, auto&) {
    ++stats.StatusCalls;
    Upload* u = upload(req, res);
    if (u == nullptr) return;
    int64_t got = 0;
    // A part sent twice counts once, with its latest size, so this is what is stored and not what
    // was transferred.
    for (const auto& [k, v] : u->PartSizes) got += v;
    auto t = trailers[u->ID];
    uploadapi::StatusResponse out{.Status = u->Status, .Claimed = u->Claimed, .ExpiresAt = u->Reply.ExpiresAt,
                                  .BytesUploaded = got, .Size = u->Completion ? u->Completion->Size : 0,
                                  .Records = t.first, .CapturedBytes = t.second, .Error = u->Error};
    replyJSON(res, uploadapi::ToJson(out));
  }));

  s.Post(R"(/api/v1/uploads/([^/]+)/abort)", api([this](const Request& req, Response& res, auto&) {
    Upload* u = upload(req, res);
    if (u == nullptr) return;
    ++u->AbortCalls;
    // An image that is ready stays ready. An abort during verification takes effect, because
    // `check` drops its result when the state is no longer "verifying".
    if (u->Status != "ready") u->Status = "aborted";
    replyJSON(res, base::Json::object());
  }));

  s.Put(R"(/api/v1/uploads/([^/]+)/log)", api([this](const Request& req, Response& res, auto&) {
    Upload* u = upload(req, res);
    if (u == nullptr) return;
    u->Log = req.body;
    res.status = 204;
  }));

  // Not wrapped in `api`, because the lock must not be held while a body streams in: parts could
  // then not arrive in parallel. FailNext therefore does not affect storage; FailStorageNext does.
  s.Put(R"(/storage/([^/]+)/(\d+))",
        [this](const Request& req, Response& res, const httplib::ContentReader& reader) { storagePut(req, res, reader); });
  // A plain sink for benchmarks: takes any body and keeps only its size.
  s.Put("/storage/raw", [](const Request&, Response& res, const httplib::ContentReader& reader) {
    size_t n = 0;
    reader([&](const char*, size_t len) {
      n += len;
      return true;
    });
    res.status = 200;
    res.set_content(std::to_string(n), "text/plain");
  });

  // Without a restore system the two paths are plain files (SetFile), as every other path.
  auto plain = [this](const Request& req, Response& res) {
    auto it = files.find(req.path);
    if (it == files.end()) return refuse(res, 404, "not found", "not_found");
    res.status = 200;
    res.set_content(it->second, "application/octet-stream");
  };
  s.Get("/download/ravurirod-SHA256SUMS", api([this, plain](const Request& req, Response& res, auto&) {
    if (!restoreSet) return plain(req, res);
    // The entry for another file comes first, so a client has to look for the right name. The
    // digest is that of the intact image even when the download is damaged, so that comparing the
    // two shows the damage.
    std::string list = std::string(64, 'a') + "  other-file.bin\n";
    if (restoreFault != Portal::RestoreFault::Unlisted) list += sha256Hex(restoreISO) + " *ravurirod.iso\n";
    res.status = 200;
    res.set_content(list, "text/plain");
  }));
  s.Get("/download/ravurirod.iso", api([this, plain](const Request& req, Response& res, auto&) {
    if (!restoreSet) return plain(req, res);
    ++restoreDownloads;
    // A copy shared with the provider, which runs after this handler has returned and released the
    // lock; SetRestoreSystem may replace the original during a download.
    auto body = std::make_shared<std::string>(restoreISO);
    // Changes one byte in the middle and leaves the length as it was, so only a check of the
    // content can notice.
    if (restoreFault == Portal::RestoreFault::Damaged && !body->empty()) (*body)[body->size() / 2] ^= 0x5a;
    int64_t dropAt = -1;
    if (restoreDrops > 0) {
      --restoreDrops;
      dropAt = restoreDropAfter;
    }
    milliseconds delay = restoreDelay;
    res.status = 200;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, dropAt, delay](size_t off, size_t, httplib::DataSink& sink) {
                               // `off` is a position in the file, so the limit is too. Returning
                               // false makes the server break off the response.
                               if (dropAt >= 0 && static_cast<int64_t>(off) >= dropAt) return false;  // connection lost
                               size_t n = std::min<size_t>(64 << 10, body->size() - off);
                               // Shortens the last chunk so that exactly dropAt bytes go out: for
                               // 100000, a first chunk of 65536 is followed by one of 34464, and
                               // the next call ends the transfer.
                               if (dropAt >= 0) n = std::min<size_t>(n, static_cast<size_t>(dropAt) - off);
                               if (!sink.write(body->data() + off, n)) return false;
                               if (delay.count() > 0) std::this_thread::sleep_for(delay);
                               return true;
                             });
  }));
  s.Get(".*", api([this](const Request& req, Response& res, auto&) {
    // Counted before the lookups, so requests that end in 401 or 404 are included.
    ++downloads[req.path];
    if (deviceFiles.contains(req.path) && device(req, res) == nullptr) return;
    auto it = files.find(req.path);
    if (it == files.end()) return refuse(res, 404, "not found", "not_found");
    res.status = 200;
    res.set_content(it->second, "application/octet-stream");
  }));
}

void Portal::Impl::storagePut(const Request& req, Response& res, const httplib::ContentReader& reader) {
  std::string id = std::string(req.matches[1]);
  int64_t part = std::stoll(std::string(req.matches[2]));
  int64_t expected = req.has_header("Content-Length") ? std::stoll(req.get_header_value("Content-Length")) : -1;
  bool drop = false, expire = false;
  int failStatus = 0;
  milliseconds delay;
  {
    std::lock_guard l(mu);
    count(req);
    ++stats.StoragePuts;
    // A PUT counts as in flight from its arrival, the artificial delay included, so slowing
    // storage makes overlapping PUTs easier to observe in PeakStorage.
    stats.PeakStorage = std::max(stats.PeakStorage, ++inflight);
    // At most one fault is chosen for each PUT, in the order drop, expire, fail. It is chosen and
    // counted under the lock, so parallel PUTs do not use up the same fault twice.
    if (drops > 0) {
      --drops;
      drop = true;
    } else if (expires > 0) {
      --expires;
      expire = true;
    } else if (storageFail > 0) {
      --storageFail;
      failStatus = storageFailStatus;
    }
    delay = storageDelay;
  }
  // Runs on every way out. It is declared before the lock taken further down and so is destroyed
  // after it; the other way round it would lock a mutex this thread already holds.
  base::ScopeExit leave([this] {
    std::lock_guard l(mu);
    --inflight;
  });
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::string data;
  if (expected > 0) data.reserve(static_cast<size_t>(expected));
  bool dropped = false;
  int64_t received = 0;
  reader([&](const char* p, size_t len) {
    received += static_cast<int64_t>(len);
    // Without KeepParts only the byte count is kept, which saves memory for large uploads.
    if (o.KeepParts) data.append(p, len);
    // Of an announced 1000 bytes the connection is cut once at least 500 have come in. Without a
    // Content-Length there is no half to measure, and the PUT runs to its end.
    if (drop && expected > 0 && received >= expected / 2) {
      dropConnection(req, port);
      dropped = true;
      return false;
    }
    return true;
  });
  // Nothing is stored and no reply is prepared, as the connection is already shut down.
  if (dropped) return;
  auto fail = [&](int status, const std::string& msg) {
    res.status = status;
    res.set_content("<Error><Message>" + msg + "</Message></Error>\n", "application/xml");
  };
  // The injected refusals come only after the whole body was read, so no unread bytes are left on
  // the connection for the next request.
  if (expire) return fail(403, "Request has expired");
  if (failStatus != 0) return fail(failStatus, "injected storage failure");
  std::lock_guard l(mu);
  auto sig = sigs.find(id + "/" + std::to_string(part));
  if (sig == sigs.end() || req.get_param_value("sig") != sig->second) return fail(403, "SignatureDoesNotMatch");
  auto u = uploads.find(id);
  if (u == uploads.end() || u->second.Status != "uploading") return fail(404, "NoSuchUpload");
  // The received count is compared with the size written into the address when it was handed out,
  // not with the Content-Length.
  if (std::to_string(received) != req.get_param_value("size")) return fail(400, "IncompleteBody");
  if (o.KeepParts && md5Base64(data) != req.get_header_value("Content-MD5")) return fail(400, "BadDigest");
  // A part sent again replaces the earlier one. The size is recorded separately because completion
  // and status need it even when the content is not kept.
  u->second.Parts[part] = std::move(data);
  u->second.PartSizes[part] = received;
  ++stats.StorageOK;
  res.status = 200;
}

void Portal::Impl::check(std::string id) {
  {
    std::unique_lock l(mu);
    // Imitates the time verification takes, with the lock released. Stop ends the wait early, so
    // it does not have to sit out VerifyTime for each task.
    pollCv.wait_for(l, o.VerifyTime, [&] { return stopping; });
  }
  std::string data;
  {
    std::lock_guard l(mu);
    // Copied so that walking and hashing a large image happens without the lock and other requests
    // can go on.
    data = uploads[id].Data();
  }
  std::string error;
  std::pair<int64_t, int64_t> totals{0, 0};
  if (o.VerifyImages) {
    auto t = checkImage(data);
    if (!t) error = t.error().Text();
    else totals = {t->Records, t->CapturedBytes};
  }
  std::lock_guard l(mu);
  Upload& u = uploads[id];
  // The lock was free in between, and an abort may have changed the state; the result of the check
  // is then dropped.
  if (u.Status != "verifying") return;
  // A fault found in the image itself is reported ahead of the reason set by RejectImages.
  if (error.empty() && !rejectReason.empty()) error = rejectReason;
  if (!error.empty()) {
    u.Status = "rejected";
    u.Error = error;
    return;
  }
  u.Status = "ready";
  trailers[id] = totals;
  int64_t chain = u.Reply.Incremental ? u.Reply.ChainLength : 0;
  // The image's last 32 bytes are its digest, which a later incremental upload must name as its
  // parent. With KeepParts off there is no data, so nothing is recorded here.
  if (data.size() >= 32) lastReady[u.Device] = {id, data.substr(data.size() - 32), chain};
  if (!o.Dir.empty()) std::ofstream(o.Dir + "/" + id + ".plyx", std::ios::binary) << data;
}

Portal::Portal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Portal::~Portal() { Stop(); }

base::Result<std::unique_ptr<Portal>> Portal::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->o = std::move(opts);
  impl->partSize = impl->o.PartSize;
  certs::CertRequest leaf{.CommonName = "fake portal", .Names = {"localhost", "127.0.0.1"}};
  if (!impl->o.SelfSigned) {
    auto ca = certs::MakeCert({.CommonName = "fake portal test authority", .Authority = true});
    if (!ca) return base::Fail("fake portal: {}", ca.error());
    impl->ca = std::move(*ca);
    // A pointer into the Impl, which is on the heap and keeps its address when its owner is moved.
    // The authority has to be in place before the leaf is made.
    leaf.Issuer = &impl->ca;
  }
  auto made = certs::MakeCert(leaf);
  if (!made) return base::Fail("fake portal: {}", made.error());
  impl->leaf = std::move(*made);
  impl->srv = std::make_unique<httplib::SSLServer>(impl->leaf.cert.get(), impl->leaf.key.get());
  if (!impl->srv->is_valid()) return base::Fail("fake portal: cannot set up TLS");
  int threads = impl->o.Threads;
  // A waiting long poll occupies a thread of this pool, so Threads has to exceed the number of
  // polls open at once, or other requests are left waiting.
  impl->srv->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  impl->srv->set_tcp_nodelay(true);  // replies go out at once, not after the peer's delayed ACK
  impl->srv->set_keep_alive_max_count(100000);
  impl->srv->set_keep_alive_timeout(5);
  impl->srv->set_read_timeout(30);
  impl->srv->set_write_timeout(30);
  impl->routes();
  // Port 0 lets the system choose a free port. Both branches end in -1 when binding fails, which
  // the check below relies on.
  impl->port = impl->o.Port == 0 ? impl->srv->bind_to_any_port(impl->o.Host)
                                 : (impl->srv->bind_to_port(impl->o.Host, impl->o.Port) ? impl->o.Port : -1);
  if (impl->port <= 0) return base::Fail("fake portal: cannot listen on {}:{}", impl->o.Host, impl->o.Port);
  Impl* p = impl.get();
  // The task keeps a plain pointer because the owner moves into the Portal below; the Impl itself
  // stays where it is.
  impl->loop = base::Task([p] { p->srv->listen_after_bind(); });
  // Waits up to 500 * 2 ms, one second in all, for the listening loop to run, so that a caller can
  // connect or stop the portal right away.
  for (int i = 0; i < 500 && !impl->srv->is_running(); ++i) std::this_thread::sleep_for(milliseconds(2));
  return std::unique_ptr<Portal>(new Portal(std::move(impl)));
}

void Portal::Stop() {
  // The server is reset at the end, so a second call does nothing, such as the destructor's after
  // an explicit Stop. The recorded data stays readable.
  if (!impl_ || !impl_->srv) return;
  {
    std::lock_guard l(impl_->mu);
    // Set before the server is stopped: the loop ends only when its handlers have returned, and a
    // long poll returns early only if it sees this flag.
    impl_->stopping = true;
  }
  impl_->pollCv.notify_all();
  impl_->srv->stop();
  impl_->loop.Join();
  std::vector<base::Task> checks;
  {
    std::lock_guard l(impl_->mu);
    // The loop has been joined, so no handler can add another check. They are moved out and joined
    // without the lock, because each still needs it to finish.
    checks.swap(impl_->checks);
  }
  checks.clear();  // joins them
  impl_->srv.reset();
}

std::string Portal::URL() const { return "https://" + impl_->o.Host + ":" + std::to_string(impl_->port); }
std::string Portal::NamedURL() const { return "https://localhost:" + std::to_string(impl_->port); }
int Portal::Port() const { return impl_->port; }
std::string Portal::Pin() const {
  std::string der = impl_->leaf.DER();
  // The pin is the digest of the whole certificate, not of its public key, so a new certificate
  // changes it even if the key were the same.
  return base::Base64URL(std::as_bytes(std::span(sha256(der).data(), 32)));
}
std::string Portal::CertPEM() const { return impl_->leaf.CertPEM(); }
// A self-signed certificate is its own root; the authority is made only in the other case.
std::string Portal::RootPEM() const { return impl_->o.SelfSigned ? impl_->leaf.CertPEM() : impl_->ca.CertPEM(); }

// Holds the lock until the end of the enclosing block. Methods that wake the polls put it in a
// block of its own, so a woken poll does not run straight into a lock still held.
#define LOCKED std::lock_guard l(impl_->mu)

void Portal::FailNext(int n, int status, std::string code, std::string pathPart) {
  LOCKED;
  // Adds to the failures already waiting, whereas the storage counters below replace what is left
  // of an earlier setting.
  impl_->failNext.push_back({n, status, std::move(code), std::move(pathPart)});
}
void Portal::FailStorageNext(int n, int status) {
  LOCKED;
  impl_->storageFail = n;
  impl_->storageFailStatus = status;
}
void Portal::DropNext(int n) {
  LOCKED;
  impl_->drops = n;
}
void Portal::ExpireNext(int n) {
  LOCKED;
  impl_->expires = n;
}
void Portal::HoldClaim(milliseconds after) {
  LOCKED;
  impl_->holdClaim = true;
  impl_->claimAfter = after;
  // Restarts the wait, so a refusal from an earlier hold does not count. Uploads already claimed
  // stay claimed.
  impl_->firstClaimRefusal.reset();
}
void Portal::Claim(const std::string& id) {
  LOCKED;
  if (auto it = impl_->uploads.find(id); it != impl_->uploads.end()) it->second.Claimed = true;
}
void Portal::SlowStorage(milliseconds delay) {
  LOCKED;
  impl_->storageDelay = delay;
}
void Portal::RejectImages(std::string reason) {
  LOCKED;
  // An empty reason switches the rejection off again, as `check` acts only on one that is not
  // empty; RefuseIncremental works the same way.
  impl_->rejectReason = std::move(reason);
}
void Portal::RefuseIncremental(std::string reason) {
  LOCKED;
  impl_->refuseIncremental = std::move(reason);
}
void Portal::SetPartSize(int64_t size) {
  LOCKED;
  impl_->partSize = size;
}
void Portal::QueuePoll(uploadapi::PollResponse reply, std::string token) {
  {
    LOCKED;
    impl_->queued[token].push_back(std::move(reply));
  }
  // Wakes all of them, because the waiting polls may belong to different devices and a single
  // wake-up could reach one that has no use for the reply.
  impl_->pollCv.notify_all();
}
void Portal::QueueCommand(uploadapi::Command cmd, std::string token) {
  QueuePoll(uploadapi::PollResponse{.Command = std::move(cmd)}, std::move(token));
}
void Portal::ForgetDevice(const std::string& token) {
  LOCKED;
  // The device's next call is refused as unknown, which makes it register again to go on. Its
  // uploads and queued replies stay.
  impl_->devices.erase(token);
}
void Portal::AddEnrollToken(std::string token, std::string owner) {
  LOCKED;
  impl_->enrollTokens[std::move(token)] = std::move(owner);
}
void Portal::SetFile(std::string path, std::string content) {
  LOCKED;
  // The path is compared with the request's path as it stands, so it needs its leading slash. A
  // path already marked for devices only stays so.
  impl_->files[std::move(path)] = std::move(content);
}
void Portal::SetRestoreSystem(std::string iso) {
  LOCKED;
  impl_->restoreISO = std::move(iso);
  // A flag of its own, so that an empty image still counts as set.
  impl_->restoreSet = true;
}
void Portal::SetRestoreFault(RestoreFault f) {
  LOCKED;
  impl_->restoreFault = f;
}
void Portal::SlowRestoreDownloads(milliseconds perChunk) {
  LOCKED;
  impl_->restoreDelay = perChunk;
}
void Portal::DropRestoreDownloads(int n, int64_t after) {
  LOCKED;
  impl_->restoreDrops = n;
  impl_->restoreDropAfter = after;
}
int Portal::RestoreDownloads() const {
  LOCKED;
  return impl_->restoreDownloads;
}
void Portal::SetSuggestions(std::vector<uploadapi::DriverSuggestion> s) {
  LOCKED;
  impl_->suggestions = std::move(s);
}
int Portal::Downloads(const std::string& path) const {
  LOCKED;
  auto it = impl_->downloads.find(path);
  return it == impl_->downloads.end() ? 0 : it->second;
}
uploadapi::DriverDownload Portal::ServeDriver(const DriverPackage& p) {
  LOCKED;
  return impl_->serveDriver(p);
}
std::string Portal::ServeSettings(const std::string& name, std::string ticket) {
  LOCKED;
  std::string path = "/api/v1/printer-settings/" + name + ".xml";
  impl_->files[path] = std::move(ticket);
  impl_->deviceFiles.insert(path);
  return path;
}
void Portal::ApproveDriver(std::string hardwareID, DriverPackage p) {
  LOCKED;
  impl_->approvals.push_back({std::move(hardwareID), std::move(p)});
}
void Portal::Assign(uploadapi::Assignment a, std::string token) {
  {
    LOCKED;
    // The item starts without a sent time, which makes it due at once. It stays until a report
    // with its ID arrives, unlike a queued reply, which is gone once taken.
    impl_->openAssignments[token].push_back({std::move(a)});
  }
  impl_->pollCv.notify_all();
}
void Portal::AskDiagnostic(uploadapi::Diagnostic d, std::string token) {
  {
    LOCKED;
    impl_->openDiagnostics[token].push_back({std::move(d)});
  }
  impl_->pollCv.notify_all();
}
// This and the getters below return copies made under the lock, so the caller can go through them
// while handlers keep adding.
std::vector<InventoryUpload> Portal::InventoryUploads() const {
  LOCKED;
  return impl_->inventoryUploads;
}
std::vector<Device> Portal::Devices() const {
  LOCKED;
  std::vector<Device> out;
  // Ordered by token, which is random, so the order says nothing about who registered first.
  for (const auto& [k, d] : impl_->devices) out.push_back(d);
  return out;
}
std::vector<uploadapi::PollRequest> Portal::Polls() const {
  LOCKED;
  return impl_->polls;
}
std::map<std::string, uploadapi::AssignmentResult> Portal::AssignmentReports() const {
  LOCKED;
  return impl_->assignments;
}
std::map<std::string, uploadapi::DiagnosticResult> Portal::DiagnosticReports() const {
  LOCKED;
  return impl_->diagnostics;
}
std::vector<uploadapi::MissingReport> Portal::MissingReports() const {
  LOCKED;
  return impl_->missing;
}
std::vector<uploadapi::InstallRequest> Portal::InstallRequests() const {
  LOCKED;
  return impl_->installs;
}
std::vector<uploadapi::ScanReport> Portal::ScanReports() const {
  LOCKED;
  return impl_->scans;
}
std::vector<std::string> Portal::Inventories() const {
  LOCKED;
  return impl_->inventories;
}
std::vector<std::string> Portal::UploadIDs() const {
  LOCKED;
  return impl_->order;
}
std::optional<Upload> Portal::GetUpload(const std::string& id) const {
  LOCKED;
  auto it = impl_->uploads.find(id);
  if (it == impl_->uploads.end()) return std::nullopt;
  // Copies the stored parts as well, and later changes to the upload do not show in the result.
  return it->second;
}
Stats Portal::GetStats() const {
  LOCKED;
  return impl_->stats;
}

#undef LOCKED

}  // namespace fakeportal

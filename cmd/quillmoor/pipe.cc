/*
 * Carries requests from a local client to the backup service over a named pipe, one JSON request
 * and one JSON reply per connection. servePipe waits for clients and gives each its own thread
 * running handlePipe, which performs the operation through pipeAgent and answers with the agent's
 * status. askServiceReq is the client side: it first checks that the pipe's server process is the
 * registered service, then sends and waits up to a time limit. The messages are limited to
 * kRequestMax and kReplyMax bytes on both sides.
 */
#include "cmd/quillmoor/pipe.h"

#include <memory>
#include <mutex>
#include <thread>

#include "buildconfig.h"
#include "internal/base/chan.h"
#include "platform/win/pipes.h"
#include "platform/win/services.h"

namespace quillmoor {

namespace {

constexpr size_t kRequestMax = 4096;
constexpr size_t kReplyMax = 65536;
constexpr uint32_t kPipeMode =
    win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_REJECT_REMOTE_CLIENTS | win::PIPE_WAIT;
constexpr char kAdminOnly[] =
    "This is a USB hard disk, not a removable stick: only an administrator can erase it. Use a USB stick, or "
    "start this window as administrator.";
constexpr char kNoUSBJob[] = "this version of Quillmoor cannot make restore USB sticks";

// A missing key and a value that is not a string both read as empty. A request such as {"op":5}
// therefore parses, and handlePipe answers it with "unknown request".
std::string Text(const base::Json& j, std::string_view key) {
  const base::Json* m = base::Member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

base::Json ToJson(const pipeRequest& r) {
  base::Json j = {{"op", r.Op}};
  if (!r.InstanceID.empty()) j["instanceId"] = r.InstanceID;
  if (!r.PackageID.empty()) j["packageId"] = r.PackageID;
  if (!r.Disk.empty()) j["disk"] = r.Disk;
  return j;
}

base::Result<pipeRequest> parsePipeRequest(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("invalid request: not a JSON object");
  return pipeRequest{Text(*j, "op"), Text(*j, "instanceId"), Text(*j, "packageId"), Text(*j, "disk")};
}

// The status fields form the top level of the reply, and version and opError are added beside
// them. opError appears only when the operation failed, so its absence means success.
base::Json ToJson(const pipeResponse& r) {
  base::Json j = agent::ToJson(r.Status);
  j["version"] = r.Version;
  if (!r.Error.empty()) j["opError"] = r.Error;
  return j;
}

base::Result<pipeResponse> parsePipeResponse(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("invalid reply: not a JSON object");
  pipeResponse r;
  if (auto st = agent::FromJson(*j, r.Status); !st) return base::Fail(st.error());
  r.Version = Text(*j, "version");
  r.Error = Text(*j, "opError");
  return r;
}

// The functions hold a reference, and servePipe copies them into its connection threads. The agent
// must outlive all of these copies.
pipeAgent pipeAgentOf(agent::Agent& a) {
  return pipeAgent{
      [&a] { return a.Status(); },
      [&a](const std::string& origin) { return a.StartBackup(origin); },
      [&a](const base::Context& ctx, const std::string& i, const std::string& p, const std::string& u) {
        return a.RequestDriver(ctx, i, p, u);
      },
  };
}

// Takes on the client's identity just long enough to open its token, and reverts before returning.
// The result is domain\name, the bare name when there is no domain, the SID when the account
// cannot be looked up, or empty when the token cannot be read.
std::string pipeClientUser(win::Handle pipe, win::Pipes& pipes) {
  if (!pipes.ImpersonateNamedPipeClient(pipe)) return {};
  std::string out;
  if (auto tok = pipes.OpenThreadToken()) {
    if (auto sid = pipes.GetTokenUserSid(*tok)) {
      if (auto acct = pipes.LookupAccountSid(*sid)) {
        out = acct->domain.empty() ? acct->name : acct->domain + "\\" + acct->name;
      } else {
        out = *sid;
      }
    }
    (void)pipes.CloseToken(*tok);
  }
  (void)pipes.RevertToSelf();
  return out;
}

// Every failure counts as not being an administrator, so an unreadable token leads to a refusal.
bool pipeClientAdmin(win::Handle pipe, win::Pipes& pipes) {
  if (!pipes.ImpersonateNamedPipeClient(pipe)) return false;
  bool admin = false;
  if (auto tok = pipes.OpenThreadToken()) {
    admin = pipes.CheckTokenMembership(*tok, win::WinBuiltinAdministratorsSid).value_or(false);
    (void)pipes.CloseToken(*tok);
  }
  (void)pipes.RevertToSelf();
  return admin;
}

// Returns 0 for every failure, which callers must not mistake for a process id.
uint32_t servicePID(win::Services& services) {
  auto scm = services.OpenSCManager(win::SC_MANAGER_CONNECT);
  if (!scm) return 0;
  win::ServiceHandle m(&services, *scm);
  auto svc = services.OpenService(*scm, kServiceName, win::SERVICE_QUERY_STATUS);
  if (!svc) return 0;
  win::ServiceHandle s(&services, *svc);
  auto st = services.QueryServiceStatus(*svc);
  return st ? st->process_id : 0;
}

// Owns the pipe handle from the call on; the closer releases it on each return. An unreadable or
// malformed request gets no reply, only a disconnect, whereas an unknown operation is answered
// with an error and the status.
void handlePipe(win::Handle pipe, const pipeAgent& a, const logFunc& log, win::Host& host) {
  win::Files& files = host.files();
  win::Pipes& pipes = host.pipes();
  // Disconnect and close on every way out.
  struct closer {
    win::Files& f;
    win::Pipes& p;
    win::Handle h;
    ~closer() {
      (void)p.DisconnectNamedPipe(h);
      (void)f.CloseHandle(h);
    }
  } done{files, pipes, pipe};

  std::string buf(kRequestMax, '\0');
  auto n = files.ReadAt(pipe, std::as_writable_bytes(std::span(buf)), 0);
  if (!n) return;  // a broken connection, or a message longer than 4,096 bytes
  auto req = parsePipeRequest(std::string_view(buf).substr(0, *n));
  if (!req) return;

  pipeResponse reply;
  if (req->Op == "status" || req->Op == "usb-status" || req->Op == "usb-cancel") {
    // Status only; there is no restore-USB write to cancel.
  } else if (req->Op == "backup") {
    if (auto st = a.StartBackup("local"); !st) {
      reply.Error = st.error().Text();
    } else {
      log("backup requested by the PC's user");
    }
  } else if (req->Op == "usb-list") {
    // No USB disks are listed without a restore-USB job.
  } else if (req->Op == "usb-write") {
    // Only an administrator may erase a disk that is not a removable stick; none is listed here.
    if (!pipeClientAdmin(pipe, pipes)) {
      reply.Error = kAdminOnly;
    } else {
      reply.Error = kNoUSBJob;
    }
  } else if (req->Op == "install-driver") {
    // The limit of 30 seconds keeps a driver request from holding the connection open
    // indefinitely, which would also delay the return of servePipe.
    base::Context ctx = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    std::string user = pipeClientUser(pipe, pipes);
    if (auto st = a.RequestDriver(ctx, req->InstanceID, req->PackageID, user); !st) reply.Error = st.error().Text();
  } else {
    reply.Error = "unknown request";
  }
  // The status is read after the operation, so it shows what the request started.
  reply.Status = a.Status();
  reply.Version = buildconfig::kVersion;
  std::string out = base::DumpJSON(ToJson(reply));
  (void)files.WriteAt(pipe, std::as_bytes(std::span(out)), 0);
  (void)files.FlushFileBuffers(pipe);  // returns once the client has read the reply
}

void servePipe(const base::Context& ctx, const pipeAgent& a, const logFunc& log, win::Host& host) {
  // The instance waiting for a client; the context's end closes it, which ends the wait.
  struct waiting {
    std::mutex mu;
    win::Handle h = win::kInvalidHandle;
  };
  // Shared with the callback, which may still exist after servePipe has returned.
  auto w = std::make_shared<waiting>();
  win::Files& files = host.files();
  ctx.OnDone([w, &files] {
    std::lock_guard l(w->mu);
    if (w->h != win::kInvalidHandle) (void)files.CloseHandle(w->h);
    w->h = win::kInvalidHandle;
  });

  // Connections are short (one request, one reply); they finish before the server returns, so
  // none outlives what it uses.
  base::WaitGroup connections;
  // Declared after connections and therefore destroyed before it, so the wait happens on every
  // return while the group still exists.
  struct drain {
    base::WaitGroup& wg;
    ~drain() { wg.Wait(); }
  } drained{connections};
  bool first = true;
  while (!ctx.Err()) {
    // The first instance must create the name: the call fails if a pipe of that name already
    // exists. Later instances leave the flag out, since the name is then our own. After a failure
    // first stays true, so the retry makes the same demand.
    uint32_t open_mode = win::PIPE_ACCESS_DUPLEX | (first ? win::FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    auto inst = host.pipes().CreateNamedPipe(kPipeName, open_mode, kPipeMode, win::PIPE_UNLIMITED_INSTANCES,
                                             kReplyMax, kRequestMax, 0, kPipeSDDL);
    if (!inst) {
      log(fmt::format("pipe: {}", inst.error()));
      if (!base::Sleep(ctx, std::chrono::seconds(5))) return;
      continue;
    }
    first = false;
    {
      // The check and the store share one lock. Either the callback finds the handle and closes
      // it, or this test sees that the context has ended. Otherwise an end between the two could
      // leave ConnectNamedPipe waiting with nobody to wake it.
      std::lock_guard l(w->mu);
      if (ctx.Err()) {
        (void)files.CloseHandle(*inst);
        return;
      }
      w->h = *inst;
    }
    auto st = host.pipes().ConnectNamedPipe(*inst);
    {
      std::lock_guard l(w->mu);
      if (w->h == win::kInvalidHandle) return;  // closed by the context's end
      // Takes the handle back from the callback. From here on the connection owns it, and the end
      // of the context no longer closes it.
      w->h = win::kInvalidHandle;
    }
    // ERROR_PIPE_CONNECTED means that the client arrived between the creation of the pipe and this
    // call, so it counts as a connection.
    if (!st && base::WindowsCode(st.error()) != win::ERROR_PIPE_CONNECTED) {
      (void)files.CloseHandle(*inst);
      continue;
    }
    // Counted before the thread starts, so that the final wait cannot miss it.
    connections.Add();
    std::thread([h = *inst, a, log, &host, &connections] {
      handlePipe(h, a, log, host);
      connections.Done();
    }).detach();
  }
}

base::Result<pipeResponse> askServiceReq(const std::string& op, const std::string& instance,
                                         const std::string& package, const std::string& disk,
                                         base::Duration timeout, win::Host& host) {
  // The exchange runs on its own; a late result is dropped with the queue it was meant for.
  auto results = std::make_shared<base::Chan<base::Result<pipeResponse>>>(1);
  pipeRequest req{op, instance, package, disk};
  std::thread([results, req, &host] {
    auto exchange = [&]() -> base::Result<pipeResponse> {
      win::Files& files = host.files();
      // The identification level lets the server learn who the client is without being able to act
      // as the client.
      auto h = files.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING,
                                win::SECURITY_SQOS_PRESENT | win::SECURITY_IDENTIFICATION);
      if (!h) return base::Fail(h.error());
      win::FileHandle pipe(&files, *h);
      auto server = host.pipes().GetNamedPipeServerProcessId(*h);
      // The test for 0 matters because servicePID also returns 0 on failure, and two zeros would
      // otherwise match. The check comes before the request is written.
      if (!server || *server == 0 || *server != servicePID(host.services())) {
        return base::Fail("the Quillmoor pipe is not served by the Quillmoor service");
      }
      std::string out = base::DumpJSON(ToJson(req));
      if (auto n = files.WriteAt(*h, std::as_bytes(std::span(out)), 0); !n) return base::Fail(n.error());
      std::string buf(kReplyMax, '\0');
      auto n = files.ReadAt(*h, std::as_writable_bytes(std::span(buf)), 0);
      if (!n) return base::Fail(n.error());
      return parsePipeResponse(std::string_view(buf).substr(0, *n));
    };
    (void)results->TrySend(exchange());
  }).detach();
  base::Context ctx = base::WithTimeout(base::Background(), timeout);
  auto r = results->Recv(ctx);
  // Only a missing result becomes this message. An error from the exchange itself, such as a
  // failed open, is passed on unchanged with its code.
  if (!r || !r->has_value()) return base::Fail("the Quillmoor service did not answer");
  return std::move(**r);
}

}  // namespace quillmoor

#include "internal/service/pipe.h"

#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/record.h"
#include "base/scope.h"
#include "base/task.h"
#include "buildconfig.h"
#include "platform/win/pipes.h"
#include "platform/win/services.h"

namespace service {

namespace {

constexpr size_t kRequestMax = 4096;
constexpr size_t kReplyMax = 65536;
constexpr uint32_t kPipeMode =
    win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_REJECT_REMOTE_CLIENTS | win::PIPE_WAIT;
constexpr char kAdminOnly[] =
    "This is a USB hard disk, not a removable stick: only an administrator can erase it. Use a USB stick, or "
    "start this window as administrator.";
constexpr char kNoUSBJob[] = "this version of Quillmoor cannot make restore USB sticks";

}  // namespace

// A request comes from any process of the session: a member of the wrong type is as good as
// absent.
constexpr base::Field<pipeRequest> kPipeRequest[] = {
    base::F<&pipeRequest::Op>("op", base::kLax),
    base::F<&pipeRequest::InstanceID>("instanceId", base::kOmitEmpty | base::kLax),
    base::F<&pipeRequest::PackageID>("packageId", base::kOmitEmpty | base::kLax),
    base::F<&pipeRequest::Disk>("disk", base::kOmitEmpty | base::kLax)};
QM_JSON_RECORD(pipeRequest, kPipeRequest)

base::Result<pipeRequest> parsePipeRequest(std::string_view text) {
  return base::ParseRecord<pipeRequest>(text, "invalid request: not a JSON object");
}

constexpr base::Field<pipeResponse> kPipeResponse[] = {
    base::Embed<&pipeResponse::Status>(),
    base::F<&pipeResponse::Version>("version", base::kLax),
    base::F<&pipeResponse::Error>("opError", base::kOmitEmpty | base::kLax),
    base::F<&pipeResponse::USB>("usb", base::kOmitEmpty | base::kLax),
    base::F<&pipeResponse::USBDisks>("usbDisks", base::kOmitEmpty | base::kLax)};
QM_JSON_RECORD(pipeResponse, kPipeResponse)

base::Result<pipeResponse> parsePipeResponse(std::string_view text) {
  return base::ParseRecord<pipeResponse>(text, "invalid reply: not a JSON object");
}

pipeAgent pipeAgentOf(agent::Agent& a) {
  return pipeAgent{
      [&a] { return a.Status(); },
      [&a](const std::string& origin) { return a.StartBackup(origin); },
      [&a](const base::Context& ctx, const std::string& i, const std::string& p, const std::string& u) {
        return a.RequestDriver(ctx, i, p, u);
      },
  };
}

pipeAgent pipeAgentOf(agent::Agent& a, usbjob::Jobs& usb) {
  pipeAgent p = pipeAgentOf(a);
  p.USBState = [&usb] { return usb.usbState(); };
  p.USBDisks = [&usb] { return usb.usbDisks(); };
  p.StartUSB = [&usb](const std::string& disk, const std::string& user, const logFunc& log) {
    return usb.startUSBWrite(disk, user, log);
  };
  p.CancelUSB = [&usb] { usb.cancelUSBWrite(); };
  return p;
}

namespace {

// Only an administrator may erase a disk that is not a removable stick: a disk of the fresh
// list marked removable may be written by anyone; a fixed USB disk, or an identity the list
// does not have, needs an administrator. Then the write starts for the caller.
std::string usbWrite(win::Handle pipe, const pipeAgent& a, const std::string& id, const logFunc& log,
                     win::Pipes& pipes) {
  if (!a.USBDisks || !a.StartUSB) {
    return pipeClientAdmin(pipe, pipes) ? kNoUSBJob : kAdminOnly;
  }
  bool removable = false;
  if (auto list = a.USBDisks()) {
    for (const usbstick::Disk& d : *list) {
      if (d.ID == id) removable = d.Removable;
    }
  }
  if (!removable && !pipeClientAdmin(pipe, pipes)) return kAdminOnly;
  if (auto st = a.StartUSB(id, pipeClientUser(pipe, pipes), log); !st) return st.error().Text();
  return {};
}

}  // namespace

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
    base::Ignore(pipes.CloseToken(*tok));  // a failed close leaves nothing to do
  }
  base::Ignore(pipes.RevertToSelf());  // the instance is finished with either way
  return out;
}

bool pipeClientAdmin(win::Handle pipe, win::Pipes& pipes) {
  if (!pipes.ImpersonateNamedPipeClient(pipe)) return false;
  bool admin = false;
  if (auto tok = pipes.OpenThreadToken()) {
    admin = pipes.CheckTokenMembership(*tok, win::WinBuiltinAdministratorsSid).value_or(false);
    base::Ignore(pipes.CloseToken(*tok));  // a failed close leaves nothing to do
  }
  base::Ignore(pipes.RevertToSelf());  // the instance is finished with either way
  return admin;
}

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

void handlePipe(const base::Context& ctx, win::Handle pipe, const pipeAgent& a, const logFunc& log, win::Host& host) {
  win::Files& files = host.files();
  win::Pipes& pipes = host.pipes();
  // Disconnect and close on every way out.
  base::ScopeExit done([&files, &pipes, pipe] {
    base::Ignore(pipes.DisconnectNamedPipe(pipe));  // the instance is finished with either way
    base::Ignore(files.CloseHandle(pipe));  // a failed close leaves nothing to do
  });

  std::string buf(kRequestMax, '\0');
  {
    // A client that connects and says nothing is dropped.
    base::Context wait = base::WithTimeout(ctx, kPipeRequestWait);
    auto n = pipes.ReadFile(wait, pipe, std::as_writable_bytes(std::span(buf)));
    if (!n) return;  // a broken connection, a message longer than 4,096 bytes, or no request in time
    buf.resize(*n);
  }
  auto req = parsePipeRequest(buf);
  if (!req) return;

  pipeResponse reply;
  if (req->Op == "status" || req->Op == "usb-status") {
    // Status only; every reply carries the restore-USB job.
  } else if (req->Op == "usb-cancel") {
    if (a.CancelUSB) a.CancelUSB();
  } else if (req->Op == "backup") {
    if (auto st = a.StartBackup("local"); !st) {
      reply.Error = st.error().Text();
    } else {
      log("backup requested by the PC's user");
    }
  } else if (req->Op == "usb-list") {
    // Afresh, not the agent's cached list: the window shows what is plugged in now.
    if (a.USBDisks) {
      if (auto list = a.USBDisks()) {
        reply.USBDisks = std::move(*list);
      } else {
        reply.Error = list.error().Text();
      }
    }
  } else if (req->Op == "usb-write") {
    reply.Error = usbWrite(pipe, a, req->Disk, log, pipes);
  } else if (req->Op == "install-driver") {
    base::Context limit = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    std::string user = pipeClientUser(pipe, pipes);
    if (auto st = a.RequestDriver(limit, req->InstanceID, req->PackageID, user); !st) reply.Error = st.error().Text();
  } else {
    reply.Error = "unknown request";
  }
  // The status is read after the operation, so it shows what the request started.
  reply.Status = a.Status();
  reply.Version = buildconfig::kVersion;
  if (a.USBState) reply.USB = a.USBState();
  std::string out = base::DumpJSON(ToJson(reply));
  base::Ignore(files.WriteAt(pipe, std::as_bytes(std::span(out)), 0));  // a client that left gets no reply
  base::Ignore(files.FlushFileBuffers(pipe));  // returns once the client has read the reply
}

void servePipe(const base::Context& ctx, const pipeAgent& a, const logFunc& log, win::Host& host) {
  win::Files& files = host.files();
  win::Pipes& pipes = host.pipes();
  // One token per open instance; taking one waits while kPipeInstancesMax are open.
  base::Chan<char> open(kPipeInstancesMax);
  // Connections are short (one request, one reply), each a task of its own; they are joined
  // before the server returns (declared after what they use), so none outlives what it uses.
  // Ended ones are joined as new ones start.
  std::vector<base::Task> connections;

  bool first = true;
  // Makes an instance for the next client; false when ctx ended. An instance that cannot be made
  // is logged and tried again after 5 seconds, unless `once`.
  auto create = [&](win::FileHandle& out, bool once) -> bool {
    for (;;) {
      if (!open.Send(ctx, 0)) return false;
      // Overlapped, so that the waits on it end with ctx (closing a handle does not end them).
      uint32_t open_mode = win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED |
                           (first ? win::FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
      auto inst = pipes.CreateNamedPipe(kPipeName, open_mode, kPipeMode, win::PIPE_UNLIMITED_INSTANCES, kReplyMax,
                                        kRequestMax, 0, kPipeSDDL);
      if (inst) {
        first = false;
        out = win::FileHandle(&files, *inst);
        return true;
      }
      (void)open.TryRecv();
      log(fmt::format("pipe: {}", inst.error()));
      if (once) return !ctx.Err();
      if (!base::Sleep(ctx, std::chrono::seconds(5))) return false;
    }
  };

  win::FileHandle waiting;
  if (!create(waiting, false)) return;
  for (;;) {
    auto st = pipes.ConnectNamedPipe(ctx, waiting.get());
    // The wait is over (a client, or cancelled and completed): closing the instance is safe.
    if (ctx.Err()) return;
    if (!st && base::WindowsCode(st.error()) != win::ERROR_PIPE_CONNECTED) {
      // This instance is done for (the client left before it was seen); its successor comes
      // first, here too.
      win::FileHandle failed = std::move(waiting);
      if (!create(waiting, true)) return;
      failed.Reset();
      (void)open.TryRecv();
      if (!waiting.valid() && !create(waiting, false)) return;
      continue;
    }
    // The next instance exists before this one is handed off, so the name stays taken.
    win::FileHandle served = std::move(waiting);
    if (!create(waiting, true)) return;
    std::erase_if(connections, [](const base::Task& t) { return t.Done(); });
    connections.emplace_back([ctx, h = served.Release(), a, log, &host, &open] {
      handlePipe(ctx, h, a, log, host);
      (void)open.TryRecv();
    });
    if (!waiting.valid() && !create(waiting, false)) return;
  }
}

base::Result<pipeResponse> askServiceReq(const std::string& op, const std::string& instance,
                                         const std::string& package, const std::string& disk,
                                         base::Duration timeout, win::Host& host) {
  // The waits of the exchange, for a free instance and for the reply, end with the time-out: the
  // read is cancelled and has completed when ReadFile returns, so the exchange needs no task of its
  // own and leaves nothing behind. The server check and the small request do not wait.
  base::Context ctx = base::WithTimeout(base::Background(), timeout);
  win::Files& files = host.files();
  win::Pipes& pipes = host.pipes();
  // FILE_WRITE_ATTRIBUTES lets the client set message read mode; overlapped lets the time-out
  // cancel the read.
  auto open = [&] {
    return files.CreateFile(kPipeName, win::GENERIC_READ | win::FILE_WRITE_DATA | win::FILE_WRITE_ATTRIBUTES, 0,
                            win::OPEN_EXISTING,
                            win::SECURITY_SQOS_PRESENT | win::SECURITY_IDENTIFICATION | win::FILE_FLAG_OVERLAPPED);
  };
  // Every instance busy (another client has just taken the waiting one, or all are in use): wait
  // for one within the time-out and open again, as a pipe client should.
  auto h = open();
  while (!h && base::WindowsCode(h.error()) == win::ERROR_PIPE_BUSY) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - base::Clock::now());
    if (left.count() <= 0) break;
    if (!pipes.WaitNamedPipe(kPipeName, static_cast<uint32_t>(left.count()))) break;
    h = open();
  }
  if (!h) return base::Fail(h.error());
  win::FileHandle pipe(&files, *h);
  auto server = pipes.GetNamedPipeServerProcessId(*h);
  if (!server || *server == 0 || *server != servicePID(host.services())) {
    return base::Fail("the Quillmoor pipe is not served by the Quillmoor service");
  }
  // A reply longer than the buffer fails rather than being cut.
  if (auto st = pipes.SetNamedPipeHandleState(*h, win::PIPE_READMODE_MESSAGE); !st) return base::Fail(st.error());
  std::string out = base::DumpJSON(ToJson(pipeRequest{op, instance, package, disk}));
  if (auto n = files.WriteAt(*h, std::as_bytes(std::span(out)), 0); !n) return base::Fail(n.error());
  std::string buf(kReplyMax, '\0');
  auto n = pipes.ReadFile(ctx, *h, std::as_writable_bytes(std::span(buf)));
  if (!n) {
    if (ctx.Err()) return base::Fail("the Quillmoor service did not answer");
    return base::Fail(n.error());
  }
  return parsePipeResponse(std::string_view(buf).substr(0, *n));
}

}  // namespace service

// win::Security and win::Pipes on the real Win32 calls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/sync.h"

#include "platform/win/files.h"
#include "platform/win/host.h"
#include "platform/win/pipes.h"
#include "platform/win/security.h"
#include "platform/win32/testdir.h"
#include "testing/wait/wait.h"

namespace win32 {
namespace {

TEST(Security, TokenAndPrivileges) {
  win::Security& s = win::Default().security();
  auto t = s.OpenProcessToken(win::TOKEN_ADJUST_PRIVILEGES | win::TOKEN_QUERY);
  ASSERT_TRUE(t) << t.error();
  win::TokenHandle token(&s, *t);
  EXPECT_TRUE(s.TokenIsElevated(token.get()));

  auto luid = s.LookupPrivilegeValue(win::SE_BACKUP_NAME);
  ASSERT_TRUE(luid) << luid.error();
  EXPECT_NE(*luid, 0u);
  auto last = s.AdjustTokenPrivileges(token.get(), *luid, win::SE_PRIVILEGE_ENABLED);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(*last == 0 || *last == win::ERROR_NOT_ALL_ASSIGNED) << *last;

  auto none = s.LookupPrivilegeValue("SeNoSuchPrivilege");
  ASSERT_FALSE(none);
  EXPECT_EQ(base::WindowsCode(none.error()), win::ERROR_NO_SUCH_PRIVILEGE);
}

TEST(Security, DescriptorFromSDDL) {
  win::Security& s = win::Default().security();
  auto sd = s.ConvertStringSecurityDescriptor("O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd) << sd.error();
  EXPECT_EQ(sd->owner, win::SID_ADMINISTRATORS);
  EXPECT_TRUE(sd->group.empty());
  EXPECT_NE(sd->control & win::SE_DACL_PROTECTED, 0);
  EXPECT_NE(sd->control & win::SE_DACL_AUTO_INHERITED, 0);
  ASSERT_TRUE(sd->dacl);
  ASSERT_EQ(sd->dacl->aces.size(), 2u);
  const char* sids[] = {"S-1-5-18", "S-1-5-32-544"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& a = sd->dacl->aces[i];
    EXPECT_EQ(a.type, win::ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(a.flags, win::OBJECT_INHERIT_ACE | win::CONTAINER_INHERIT_ACE);
    EXPECT_EQ(a.mask, win::FILE_ALL_ACCESS);
    EXPECT_EQ(a.sid, sids[i]);
  }
  auto no_dacl = s.ConvertStringSecurityDescriptor("O:SY");
  ASSERT_TRUE(no_dacl) << no_dacl.error();
  EXPECT_FALSE(no_dacl->dacl);
  EXPECT_FALSE(s.ConvertStringSecurityDescriptor("D:(not an ace)"));
}

TEST(Security, ProtectFolder) {
  TestDir dir("security");
  win::Security& s = win::Default().security();
  auto sd = s.ConvertStringSecurityDescriptor("O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd);
  auto st = s.SetNamedSecurityInfo(dir.path(), win::SE_FILE_OBJECT,
                                   win::OWNER_SECURITY_INFORMATION | win::DACL_SECURITY_INFORMATION |
                                       win::PROTECTED_DACL_SECURITY_INFORMATION,
                                   sd->owner, &*sd->dacl);
  EXPECT_TRUE(st) << st.error();
  auto missing = s.SetNamedSecurityInfo(win::PathJoin(dir.path(), "missing"), win::SE_FILE_OBJECT,
                                        win::DACL_SECURITY_INFORMATION, "", &*sd->dacl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::WindowsCode(missing.error()), win::ERROR_FILE_NOT_FOUND) << missing.error();
}

// A message-mode pipe: the server takes one request and answers it after checking who the
// client is; the client checks which process serves the pipe.
TEST(Pipes, MessageExchangeWithIdentityChecks) {
  win::Host& h = win::Default();
  const std::string name = "\\\\.\\pipe\\qm-win32-test-" + std::to_string(h.system().ProcessId());
  auto p = h.pipes().CreateNamedPipe(
      name, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE,
      win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT | win::PIPE_REJECT_REMOTE_CLIENTS, 4, 4096,
      4096, 0, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;AU)");
  ASSERT_TRUE(p) << p.error();
  win::FileHandle server(&h.files(), *p);
  // A second first instance of the same name is refused (Wine does not enforce it).
  if (!UnderWine()) {
    auto dup = h.pipes().CreateNamedPipe(name, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         win::PIPE_TYPE_MESSAGE, 4, 4096, 4096, 0, "");
    ASSERT_FALSE(dup);
    EXPECT_EQ(base::WindowsCode(dup.error()), win::ERROR_ACCESS_DENIED) << dup.error();
  }

  std::string got, user_sid;
  bool admin = false;
  std::jthread srv([&] {
    auto c = h.pipes().ConnectNamedPipe(base::Background(), server.get());
    if (!c && base::WindowsCode(c.error()) != win::ERROR_PIPE_CONNECTED) return;
    // A message longer than the buffer is not lost: the read says there is more, and the next
    // read takes the rest of the same message.
    std::vector<std::byte> head(4), rest(4096);
    auto first = h.files().ReadAt(server.get(), head, 0);
    if (first || base::WindowsCode(first.error()) != win::ERROR_MORE_DATA) return;
    auto n = h.files().ReadAt(server.get(), rest, 0);
    if (!n) return;
    got.assign(reinterpret_cast<const char*>(head.data()), head.size());
    got.append(reinterpret_cast<const char*>(rest.data()), *n);
    if (h.pipes().ImpersonateNamedPipeClient(server.get())) {
      if (auto t = h.pipes().OpenThreadToken()) {
        user_sid = h.pipes().GetTokenUserSid(*t).value_or("");
        admin = h.pipes().CheckTokenMembership(*t, win::WinBuiltinAdministratorsSid).value_or(false);
        base::Ignore(h.pipes().CloseToken(*t));
      }
      base::Ignore(h.pipes().RevertToSelf());
    }
    std::string reply = "{\"ok\":true}";
    base::Ignore(h.files().WriteAt(server.get(), std::as_bytes(std::span(reply)), 0));
    base::Ignore(h.files().FlushFileBuffers(server.get()));
    base::Ignore(h.pipes().DisconnectNamedPipe(server.get()));
  });

  win::FileHandle client;
  ASSERT_TRUE(testwait::Until(
      [&] {
        auto c = h.files().CreateFile(name, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING,
                                      win::SECURITY_SQOS_PRESENT | win::SECURITY_IDENTIFICATION);
        if (c) client = win::FileHandle(&h.files(), *c);
        return client.valid();
      },
      std::chrono::seconds(10), "the pipe to take a client"));
  auto pid = h.pipes().GetNamedPipeServerProcessId(client.get());
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, h.system().ProcessId());
  std::string req = "{\"cmd\":\"status\"}";
  ASSERT_TRUE(h.files().WriteAt(client.get(), std::as_bytes(std::span(req)), 0));
  std::vector<std::byte> reply(4096);
  auto n = h.files().ReadAt(client.get(), reply, 0);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()), *n), "{\"ok\":true}");
  srv.join();
  EXPECT_EQ(got, req);
  EXPECT_TRUE(user_sid.starts_with("S-1-5-")) << user_sid;
  auto who = h.pipes().LookupAccountSid(user_sid);
  ASSERT_TRUE(who) << who.error();
  EXPECT_FALSE(who->name.empty());
  (void)admin;  // the account's group membership is the machine's; the call itself must work
}

// A wait for a client on an overlapped instance ends within a second of its context ending, with
// nobody connected (closing the handle would not end it on Windows); so does a read that gets
// nothing. The call returns only after the cancelled request has completed.
TEST(Pipes, WaitsEndWithTheirContext) {
  using namespace std::chrono_literals;
  win::Host& h = win::Default();
  const std::string name = "\\\\.\\pipe\\qm-win32-ctx-" + std::to_string(h.system().ProcessId());
  auto p = h.pipes().CreateNamedPipe(name, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_FIRST_PIPE_INSTANCE |
                                               win::FILE_FLAG_OVERLAPPED,
                                     win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE, 4, 4096, 4096, 0, "");
  ASSERT_TRUE(p) << p.error();
  win::FileHandle server(&h.files(), *p);
  base::Context ctx = base::WithCancel(base::Background());
  std::optional<base::Status> st;
  base::Event returned;
  std::thread waiter([&] {
    st = h.pipes().ConnectNamedPipe(ctx, server.get());
    returned.Fire();
  });
  EXPECT_FALSE(returned.WaitFor(200ms));
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  bool ended = returned.WaitFor(1s);
  if (!ended) {
    // Let the waiter go before failing: a client ends its wait.
    auto c = h.files().CreateFile(name, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
    if (c) base::Ignore(h.files().CloseHandle(*c));
  }
  waiter.join();
  ASSERT_TRUE(ended) << "the wait for a client went on after its context ended";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(*st);
  EXPECT_EQ(base::WindowsCode(st->error()), win::ERROR_OPERATION_ABORTED) << st->error();

  // Connected, nothing sent: the read ends with its deadline.
  auto c = h.files().CreateFile(name, win::GENERIC_READ | win::FILE_WRITE_DATA | win::FILE_WRITE_ATTRIBUTES, 0,
                                win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED);
  ASSERT_TRUE(c) << c.error();
  win::FileHandle client(&h.files(), *c);
  auto conn = h.pipes().ConnectNamedPipe(base::Background(), server.get());
  ASSERT_TRUE(conn || base::WindowsCode(conn.error()) == win::ERROR_PIPE_CONNECTED) << conn.error();
  std::vector<std::byte> buf(64);
  start = std::chrono::steady_clock::now();
  auto r = h.pipes().ReadFile(base::WithTimeout(base::Background(), 300ms), server.get(), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::WindowsCode(r.error()), win::ERROR_OPERATION_ABORTED) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Every instance is taken: another client fails at once.
  auto busy = h.files().CreateFile(name, win::GENERIC_READ | win::FILE_WRITE_DATA, 0, win::OPEN_EXISTING, 0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::WindowsCode(busy.error()), win::ERROR_PIPE_BUSY) << busy.error();
  // A wait for a free instance ends with its time-out; a name nobody serves is not found.
  auto wait = h.pipes().WaitNamedPipe(name, 100);
  ASSERT_FALSE(wait);
  EXPECT_EQ(base::WindowsCode(wait.error()), win::ERROR_SEM_TIMEOUT) << wait.error();
  auto none = h.pipes().WaitNamedPipe("\\\\.\\pipe\\qm-nobody-serves-this", 100);
  ASSERT_FALSE(none);
  EXPECT_EQ(base::WindowsCode(none.error()), win::ERROR_FILE_NOT_FOUND) << none.error();

  // The client reads in byte mode until it sets message mode: then a message longer than the
  // buffer fails with ERROR_MORE_DATA instead of being cut.
  std::string msg = "0123456789";
  ASSERT_TRUE(h.files().WriteAt(server.get(), std::as_bytes(std::span(msg)), 0));
  std::vector<std::byte> small(4);
  auto cut = h.files().ReadAt(client.get(), small, 0);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, 4u);
  std::vector<std::byte> rest(64);
  auto more = h.files().ReadAt(client.get(), rest, 0);
  ASSERT_TRUE(more) << more.error();
  EXPECT_EQ(*more, 6u);
  ASSERT_TRUE(h.pipes().SetNamedPipeHandleState(client.get(), win::PIPE_READMODE_MESSAGE));
  ASSERT_TRUE(h.files().WriteAt(server.get(), std::as_bytes(std::span(msg)), 0));
  auto longer = h.pipes().ReadFile(base::Background(), client.get(), small);
  ASSERT_FALSE(longer);
  EXPECT_EQ(base::WindowsCode(longer.error()), win::ERROR_MORE_DATA) << longer.error();
  more = h.pipes().ReadFile(base::Background(), client.get(), rest);
  ASSERT_TRUE(more) << more.error();
  EXPECT_EQ(*more, 6u);
}

}  // namespace
}  // namespace win32

/*
 * Drives the portal client over HTTPS against a fake portal, plus a few cases that need no server.
 * The fixture starts a new portal for each of its tests and points a client at it. A test then
 * queues commands, injects failures or sets files on the portal, calls the client, and checks the
 * client's result and often what the portal recorded. Device calls go through registered() first,
 * because that is where the token comes from. Many error texts are compared word for word, so
 * rewording one in the client breaks a test here.
 */
#include "internal/cloud/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakeportal/fakeportal.h"
#include "testing/testhost/testhost.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes gtest skip the test body, so the tests may use portal and client
  // without checking them.
  void SetUp() override {
    auto p = fakeportal::Portal::Start({});
    ASSERT_TRUE(p) << p.error();
    portal = std::move(*p);
    // The trailing "/" and the empty pin are deliberate: New must drop the one and skip the other,
    // and TrailingSlashAndDeviceCalls compares Base with the plain URL.
    auto c = Client::New(portal->URL() + "/", {"", portal->Pin()}, seam->security());
    ASSERT_TRUE(c) << c.error();
    client = *c;
  }
  // Registers a PC and returns a copy of the client that carries its token. The fixture's own
  // client stays unregistered, so a test can use both side by side.
  Client registered() {
    auto r = client.Register(base::Background(), {.Info = {.Computer = "PC1", .ClientVersion = "0.16.2"}});
    EXPECT_TRUE(r) << r.error();
    Client c = client;
    // EXPECT does not stop the function, so a failed registration yields an empty token here
    // instead of reading an absent result.
    c.DeviceToken = r ? r->Token : "";
    return c;
  }
  // Members are destroyed in reverse order: the client goes first, then the portal, then the host
  // whose security the client was made with. Keep this order.
  std::unique_ptr<standin::Host> seam = standin::Host::Empty();
  std::unique_ptr<fakeportal::Portal> portal;
  Client client;
};

// A pin is 32 bytes, which unpadded base64url writes as 43 characters (43 * 6 = 258 bits, two of
// them spare). The refused cases are a text that is too short, one with "=" padding, and one of
// the right length with "+", which belongs to plain base64 and not to the URL alphabet.
TEST(ClientNew, Pins) {
  std::string good(43, 'A');
  struct Case {
    std::string pin;
    const char* err;
  } cases[] = {
      {good, nullptr},
      {"", nullptr},
      {"abc", "invalid certificate pin \"abc\""},
      {good + "=", "invalid certificate pin \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""},
      {std::string(42, 'A') + "+", "invalid certificate pin \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+\""},
  };
  auto seam = standin::Host::Empty();
  for (const Case& c : cases) {
    // Nothing listens under this name, so a success also shows that making a client does not
    // contact the portal.
    auto r = Client::New("https://portal.example", {c.pin}, seam->security());
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.pin;
    } else {
      ASSERT_FALSE(r) << c.pin;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST_F(ClientTest, TrailingSlashAndDeviceCalls) {
  EXPECT_EQ(client.Base, portal->URL());
  EXPECT_EQ(client.maxOffline(), std::chrono::hours(24));
  portal->AddEnrollToken("enrol-1", "ann@example.com");
  Client dev = registered();
  ASSERT_FALSE(dev.DeviceToken.empty());
  EXPECT_EQ(dev.deviceAuth(), "Device " + dev.DeviceToken);

  // The command is queued before the poll, so the poll has something to return and does not use up
  // its 30 seconds.
  portal->QueueCommand({.ID = "c1", .Type = "backup"}, dev.DeviceToken);
  auto poll = dev.Poll(base::Background(), {.Status = {.State = "idle"}, .Wait = 30});
  ASSERT_TRUE(poll) << poll.error();
  ASSERT_TRUE(poll->Command);
  EXPECT_EQ(poll->Command->Type, "backup");

  // The queue is empty now, so the portal holds the poll for its one second. The bound is 900 ms
  // to leave some slack for timers.
  auto t0 = base::Clock::now();
  poll = dev.Poll(base::Background(), {.Status = {.State = "idle"}, .Wait = 1});
  ASSERT_TRUE(poll) << poll.error();
  EXPECT_FALSE(poll->Command);
  EXPECT_GE(base::Clock::now() - t0, 900ms);  // held while there was nothing to say

  auto owner = dev.Enroll(base::Background(), "enrol-1");
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->Owner, "ann@example.com");

  // The identity holds "?", a blank and "#", which would cut a URL short if they were pasted in
  // unescaped.
  ASSERT_TRUE(dev.ReportAssignment(base::Background(), "as?1 #2", true, "installed"));
  ASSERT_TRUE(dev.ReportDiagnostic(base::Background(), "d1", false, "", false));
  auto sugg = dev.ReportMissing(base::Background(), {});
  ASSERT_TRUE(sugg) << sugg.error();
  auto scan = dev.ReportScan(base::Background(), {{.InstanceID = "x", .Name = "n", .Problem = 28}});
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->Missing, 1);
  // The identity went as one path segment and arrived whole, not as a query.
  EXPECT_EQ(portal->AssignmentReports().count("as?1 #2"), 1u);
  EXPECT_EQ(portal->DiagnosticReports().count("d1"), 1u);
  EXPECT_EQ(portal->MissingReports().size(), 1u);

  // Once the portal has dropped the device, the same token is refused. The code is there for
  // programs to test, while the error text is the message alone.
  portal->ForgetDevice(dev.DeviceToken);
  auto gone = dev.Poll(base::Background(), {.Status = {.State = "idle"}});
  ASSERT_FALSE(gone);
  const APIError* api = base::As<APIError>(gone.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Code, "unknown_device");
  EXPECT_EQ(gone.error().Text(), "unknown device");
}

TEST_F(ClientTest, Refusals) {
  // The expected text is apiError's fallback, the status line, which it uses when the body has no
  // "error" member. The next case brings a code and a message, and the message wins.
  portal->FailNext(1, 503, "", "/api/v1/uploads");
  auto r = client.Create(base::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "server replied 503 Service Unavailable");
  EXPECT_TRUE(transient(r.error()));

  portal->FailNext(1, 409, "claim_required", "/api/v1/uploads");
  r = client.Create(base::Background(), {});
  ASSERT_FALSE(r);
  const APIError* api = base::As<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 409);
  EXPECT_EQ(api->Code, "claim_required");
  EXPECT_EQ(api->Message, "injected failure");
  EXPECT_FALSE(transient(r.error()));
}

// The edges matter: 599 still counts as 5xx, and 300 is the lowest status that is a refusal. 429
// and 408 are the two retried refusals below 500.
TEST(Transient, Table) {
  for (int s : {500, 502, 503, 599, 429, 408}) EXPECT_TRUE(transient(NewAPIError({.Status = s}))) << s;
  for (int s : {300, 400, 401, 403, 404, 409}) EXPECT_FALSE(transient(NewAPIError({.Status = s}))) << s;
  EXPECT_TRUE(transient(base::Errorf("connection reset")));
  // A wrapped refusal stays a refusal.
  EXPECT_FALSE(transient(base::Errorf("completing upload: {}", NewAPIError({.Status = 403}))));
}

TEST(ClientUnreachable, CannotReach) {
  auto seam = standin::Host::Empty();
  auto c = Client::New("https://127.0.0.1:1", {}, seam->security());
  ASSERT_TRUE(c);
  auto r = c->Create(base::Background(), {});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. The client puts "cannot reach" and its base URL
  // before the transport's own text of method and quoted URL; the rest is the connection error,
  // whose wording is left open.
  EXPECT_EQ(r.error().Text().rfind("cannot reach https://127.0.0.1:1: POST \"https://127.0.0.1:1/api/v1/uploads\": ", 0), 0u)
      << r.error();
  EXPECT_TRUE(transient(r.error()));
}

TEST_F(ClientTest, CancelEndsAPollAtOnce) {
  Client dev = registered();
  base::Context ctx = base::WithCancel(base::Background());
  // The jthread is declared after ctx, so it is joined before the context it cancels goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  auto t0 = base::Clock::now();
  auto r = dev.Poll(ctx, {.Status = {.State = "idle"}, .Wait = 30});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error();
  EXPECT_EQ(r.error().Text(), "context canceled");
  // The portal would hold this poll for 30 seconds, and an idle call sleeps up to 10 seconds at a
  // time. Ending within one second therefore needs the cancel to wake the transfer.
  EXPECT_LT(base::Clock::now() - t0, 1s);
}

TEST_F(ClientTest, Downloads) {
  testhost::TempHost h;
  win::Files& f = h.host().files();
  portal->SetFile("/download/ravurirod.iso", "restore system");
  std::string hex = "5b0c0e4a1f4d0b1c39dbf8b3ac35ac1d1ba3eb2ec8d5d2f0f3a02bd5c4d1c1c4";  // not its digest

  std::string got;
  auto d = client.Download(base::Background(), "/download/ravurirod.iso", [&](std::span<const std::byte> b) {
    // The body may come in several pieces, so the writer appends; each span is used only during
    // its call.
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return base::Status{};
  });
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(got, "restore system");
  EXPECT_EQ(d->Bytes, 14);
  std::string sum = base::Hex(std::span<const std::byte>(d->SHA256));

  // Only 200 counts.
  portal->FailNext(1, 206, "", "/download");
  auto partial = client.Download(base::Background(), "/download/ravurirod.iso", [](auto) { return base::Status{}; });
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Text(), "server replied 206 Partial Content");
  // A path must stay on the portal.
  EXPECT_FALSE(client.Download(base::Background(), "@evil.example/x", [](auto) { return base::Status{}; }));

  h.Write("drives/c/target.iso", "old");
  const char* target = "C:\\target.iso";
  // The size (14) is right and only the digest is wrong. The old target must survive and the
  // partial file must be gone.
  auto bad = client.DownloadFile(base::Background(), "/download/ravurirod.iso", target, 14, hex, f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kDamagedDownload));
  EXPECT_EQ(bad.error().Text(), "the downloaded file is damaged (size or checksum mismatch)");
  EXPECT_EQ(h.Read("drives/c/target.iso"), "old");
  EXPECT_FALSE(h.Exists("drives/c/target.iso.part"));
  // The reverse case: the right digest with a size of 15 is refused too, so both checks count.
  auto wrongSize = client.DownloadFile(base::Background(), "/download/ravurirod.iso", target, 15, sum, f);
  EXPECT_TRUE(base::Is(wrongSize, kDamagedDownload));

  // The first hex digit goes in as upper case if it is a letter, so the digest comparison must
  // ignore case.
  ASSERT_TRUE(client.DownloadFile(base::Background(), "/download/ravurirod.iso", target, 14,
                                  base::ToLowerASCII(sum) == sum ? std::string(sum).replace(0, 1, std::string(1, std::toupper(sum[0]))) : sum, f));
  EXPECT_EQ(h.Read("drives/c/target.iso"), "restore system");
  // No digest: whatever arrived is kept, whatever its size.
  portal->SetFile("/download/ravurirod.iso", "other");
  ASSERT_TRUE(client.DownloadFile(base::Background(), "/download/ravurirod.iso", target, 999, "", f));
  EXPECT_EQ(h.Read("drives/c/target.iso"), "other");
  auto missing = client.DownloadFile(base::Background(), "/download/none", target, 1, "", f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<APIError>(missing.error())->Status, 404);
  EXPECT_EQ(h.Read("drives/c/target.iso"), "other");
}

TEST_F(ClientTest, UploadCalls) {
  Client dev = registered();
  auto up = dev.Create(base::Background(), {.Computer = "PC1"});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(Client::uploadAuth(*up), "Upload " + up->Token);

  // 1 << 20 is 1 MiB, below the 5 MiB minimum, so Begin must refuse before it opens a sink.
  portal->SetPartSize(1 << 20);
  auto b = dev.Begin(base::Background(), *up, 10, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "server chose an invalid part size 1048576");

  std::string log = "line one\r\n";
  ASSERT_TRUE(dev.UploadLog(base::Background(), *up, std::as_bytes(std::span(log))));
  EXPECT_EQ(portal->GetUpload(up->ID)->Log, log);
  uploadapi::CreateResponse wrong = *up;
  wrong.Token = "nope";
  auto refused = dev.UploadLog(base::Background(), wrong, std::as_bytes(std::span(log)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "server replied 401 Unauthorized");
  // UploadLog reports a refusal as a plain error and not as an APIError, so callers cannot read a
  // status or code from it.
  EXPECT_EQ(base::As<APIError>(refused.error()), nullptr);

  // The six status calls up to the check run one after another and may open one new connection at
  // most. A connection per call would add six.
  int conns = portal->GetStats().Connections;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dev.Status(base::Background(), *up));
  Client copy = dev;
  copy.DeviceToken = "other";  // copies share the pool
  ASSERT_TRUE(copy.Status(base::Background(), *up));
  EXPECT_LE(portal->GetStats().Connections, conns + 1);
  auto st = dev.Status(base::Background(), *up);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->Status, "uploading");
  ASSERT_TRUE(dev.Abort(base::Background(), *up));
  EXPECT_EQ(portal->GetUpload(up->ID)->Status, "aborted");

  testhost::TempHost h;
  // The length is given explicitly: four signature bytes, a blank and "zip" make 8.
  h.Write("drives/c/inventory.zip", std::string("PK\x03\x04 zip", 8));
  ASSERT_TRUE(dev.UploadInventory(base::Background(), "C:\\inventory.zip", h.host().files()));
  ASSERT_EQ(portal->Inventories().size(), 1u);
  EXPECT_EQ(portal->Inventories()[0], std::string("PK\x03\x04 zip", 8));
  EXPECT_FALSE(dev.UploadInventory(base::Background(), "C:\\missing.zip", h.host().files()));
}

}  // namespace
}  // namespace cloud

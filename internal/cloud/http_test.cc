/*
 * Runs real HTTPS requests through Transport::Do against fake portals, and checks the URL and pin
 * helpers directly. Each transport test starts its own portal, builds a transport with the trust
 * and limits it needs, and judges the outcome by the reply, the error text, the portal's request
 * count or the elapsed time. In the timing tests the portal holds its storage reply for longer
 * than the limit under test, and the time bound lies between the two, so a call that merely waited
 * for the reply would fail.
 */
#include "internal/cloud/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "platform/standin/standin.h"
#include "testing/fakeportal/fakeportal.h"

namespace cloud {
namespace {

// Dereferences the result unchecked, so the text must be a well-formed pin, as the portals' own
// pin texts are here.
Pin pinOf(const std::string& text) { return *ParsePin(text); }

// Every way the connection check accepts or refuses a server, against a CA-issued and a
// self-signed portal. A refused server never sees the request.
TEST(Transport, ConnectionCheck) {
  auto issued = fakeportal::Portal::Start({.SelfSigned = false});
  auto self = fakeportal::Portal::Start({.SelfSigned = true});
  ASSERT_TRUE(issued && self);
  fakeportal::Portal& I = **issued;
  fakeportal::Portal& S = **self;
  I.SetFile("/hello", "hi");
  S.SetFile("/hello", "hi");
  // A well-formed pin that matches neither portal, since PinOf hashes whatever bytes it is given.
  Pin otherPin = PinOf("not this certificate");

  // One row of the table: byName picks the portal's host-name URL over its IP one, and refusal is
  // a part of the error text, so a row may give just the prefix when the reason after it does not
  // matter.
  struct Case {
    const char* name;
    fakeportal::Portal* portal;
    bool byName;
    Trust trust;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"valid chain for the name", &I, true, {.RootsPEM = I.RootPEM()}, nullptr},
      {"valid chain, reached by IP, no pin", &I, false, {.RootsPEM = I.RootPEM()},
       "untrusted server certificate: the server is reached by IP address and its certificate is not pinned"},
      {"valid chain, reached by IP, pinned", &I, false, {.Pins = {pinOf(I.Pin())}, .RootsPEM = I.RootPEM()}, nullptr},
      {"unknown authority", &I, true, {.RootsPEM = S.RootPEM()}, "untrusted server certificate: "},
      {"self-signed, pinned", &S, true, {.Pins = {otherPin, pinOf(S.Pin())}}, nullptr},
      {"self-signed, pinned, by IP", &S, false, {.Pins = {pinOf(S.Pin())}}, nullptr},
      {"self-signed, not pinned", &S, true, {}, "untrusted server certificate: "},
      {"self-signed, wrong pin", &S, false, {.Pins = {otherPin}},
       "untrusted server certificate: the server is reached by IP address and its certificate is not pinned"},
      {"pin only, matching", &I, true, {.Pins = {pinOf(I.Pin())}, .PinOnly = true}, nullptr},
      {"pin only ignores the roots", &I, true,
       {.Pins = {otherPin}, .PinOnly = true, .PinMismatch = "the pin does not match", .RootsPEM = I.RootPEM()},
       "the pin does not match"},
  };
  auto seam = standin::Host::Empty();  // no system roots
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so that no pooled connection accepted under another case's
    // trust can be reused without a new check.
    auto t = Transport::New({.Trust = c.trust, .Security = &seam->security()});
    ASSERT_TRUE(t);
    // The portals are shared by the cases and their counts keep growing, so each case compares
    // with the count just before its own request.
    int before = c.portal->GetStats().Requests;
    std::string url = (c.byName ? c.portal->NamedURL() : c.portal->URL()) + "/hello";
    auto r = (*t)->Do(base::Background(), Request{.Method = "GET", .URL = url});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->Status, 200);
      EXPECT_EQ(r->Body, "hi");
      EXPECT_EQ(c.portal->GetStats().Requests, before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.refusal), std::string::npos) << r.error();
      // rfind from position 0 can match only at the start, so this checks that the text begins
      // with the method and the quoted URL.
      EXPECT_EQ(r.error().Text().rfind("GET \"" + url + "\": ", 0), 0u) << r.error();
      EXPECT_EQ(c.portal->GetStats().Requests, before);  // no request byte reached it
    }
  }
}

TEST(Transport, StreamedBodyIsChunked) {
  auto p = fakeportal::Portal::Start({});
  ASSERT_TRUE(p);
  // PinOnly leaves the system's roots unused, so New needs no Security here.
  auto t = Transport::New({.Trust = {.Pins = {pinOf((*p)->Pin())}, .PinOnly = true}});
  ASSERT_TRUE(t);
  BodyPipe pipe;
  // The pipe keeps a view of these bytes while a write waits. Declared before the writer, the pipe
  // and the text outlive it, because the jthread joins first on the way out.
  std::string chunk(300000, 'x');
  std::jthread writer([&] {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pipe.Write(base::Background(), std::as_bytes(std::span(chunk))));
    // Marks the end of the body; without it the transport would go on waiting for more bytes.
    pipe.Close();
  });
  Request req{.Method = "PUT", .URL = (*p)->URL() + "/storage/raw", .Stream = &pipe};
  auto r = (*t)->Do(base::Background(), req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 200);
  // The portal answers with the number of body bytes it received: 10 writes of 300000 give
  // "3000000".
  EXPECT_EQ(r->Body, std::to_string(chunk.size() * 10));
}

TEST(Transport, CancelEndsAHeldCallAtOnce) {
  auto p = fakeportal::Portal::Start({});
  ASSERT_TRUE(p);
  auto seam = standin::Host::Empty();
  auto t = Transport::New({.Trust = {.Pins = {pinOf((*p)->Pin())}}, .Security = &seam->security()});
  ASSERT_TRUE(t);
  (*p)->SlowStorage(std::chrono::milliseconds(1500));
  base::Context ctx = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  // Request::Body is a view, so the text needs a name that lives until Do returns.
  std::string body = "x";
  auto start = base::Clock::now();
  auto r = (*t)->Do(ctx, Request{.Method = "PUT", .URL = (*p)->URL() + "/storage/up-1/1?size=1",
                                 .Body = std::as_bytes(std::span(body)), .HasBody = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error();
  // The cancel comes at about 200 ms and the portal's reply at 1500 ms, so ending within 1 s shows
  // that the cancel ended the call.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(1));
}

// A held call sleeps until something happens: its context's deadline wakes it too, long before
// the wait's own limit.
TEST(Transport, DeadlineEndsAHeldCallAtOnce) {
  auto p = fakeportal::Portal::Start({});
  ASSERT_TRUE(p);
  auto seam = standin::Host::Empty();
  auto t = Transport::New({.Trust = {.Pins = {pinOf((*p)->Pin())}}, .Security = &seam->security()});
  ASSERT_TRUE(t);
  (*p)->SlowStorage(std::chrono::milliseconds(3000));
  base::Context ctx = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  std::string body = "x";
  auto start = base::Clock::now();
  auto r = (*t)->Do(ctx, Request{.Method = "PUT", .URL = (*p)->URL() + "/storage/up-1/1?size=1",
                                 .Body = std::as_bytes(std::span(body)), .HasBody = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error();
  // The deadline is 300 ms and the reply is held for 3000 ms; the bound leaves room for a slow
  // machine yet stays well short of the reply.
  EXPECT_LT(base::Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Transport, ReplyHeaderTimeLimit) {
  auto p = fakeportal::Portal::Start({});
  ASSERT_TRUE(p);
  (*p)->SlowStorage(std::chrono::milliseconds(1500));
  auto seam = standin::Host::Empty();
  auto t = Transport::New({.Trust = {.Pins = {pinOf((*p)->Pin())}},
                           .HeaderTimeout = std::chrono::milliseconds(300),
                           .Security = &seam->security()});
  ASSERT_TRUE(t);
  std::string body = "x";
  auto start = base::Clock::now();
  // The background context never ends, which leaves HeaderTimeout as the limit that stops this
  // call.
  auto r = (*t)->Do(base::Background(), Request{.Method = "PUT", .URL = (*p)->URL() + "/storage/up-1/1?size=1",
                                                .Body = std::as_bytes(std::span(body)), .HasBody = true});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos) << r.error();
  // On time: before the slow reply would have come.
  EXPECT_LT(base::Clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(Helpers, PathEscapeAndIPs) {
  EXPECT_EQ(PathEscape("up-1_a.b~"), "up-1_a.b~");
  // Dots pass unchanged, so ".." stays as it is, but the escaped slashes keep the whole text
  // within one path segment.
  EXPECT_EQ(PathEscape("../a/b?c#d e%"), "..%2Fa%2Fb%3Fc%23d%20e%25");
  EXPECT_TRUE(IsIPAddress("127.0.0.1"));
  EXPECT_TRUE(IsIPAddress("[::1]"));
  EXPECT_FALSE(IsIPAddress("localhost"));
  EXPECT_FALSE(IsIPAddress("portal.example"));
  // Three base64url characters decode to 2 bytes, not the 32 of a pin.
  EXPECT_FALSE(ParsePin("abc"));
  Pin p = PinOf("x");
  EXPECT_EQ(*ParsePin(PinText(p)), p);
  // 32 bytes make 43 characters; the "=" gives the correctly padded form of 44, which is refused
  // all the same.
  EXPECT_FALSE(ParsePin(PinText(p) + "="));
}

}  // namespace
}  // namespace cloud

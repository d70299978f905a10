#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Payload {
  int code;
};

const Error kFixed = Error::Sentinel("the download was damaged");

TEST(Error, WrappedTwiceKeepsInnermostCauseInspectable) {
  Error inner = Error::Windows(5, "Access is denied.");
  Error mid = Errorf("open {}: {}", "C:\\x", inner);
  Error outer = Errorf("creating image: {}", mid);
  EXPECT_EQ(outer.Text(), "creating image: open C:\\x: Access is denied.");
  EXPECT_EQ(WindowsCode(outer), 5u);
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), mid.Text());
}

TEST(Error, PayloadAndFixedValuesSeenThroughWrapping) {
  Error p = Error::WithPayload(Payload{429}, "portal refused: too many requests");
  Error w = Errorf("polling: {}", Errorf("sending: {}", p));
  const Payload* got = As<Payload>(w);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, 429);
  EXPECT_EQ(As<int>(w), nullptr);

  Error d = Errorf("downloading: {}", kFixed);
  EXPECT_TRUE(Is(d, kFixed));
  // Identity, not text: an error with the same words is a different error.
  EXPECT_FALSE(Is(Error("the download was damaged"), kFixed));
  EXPECT_FALSE(Is(d, kCanceled));
}

TEST(Error, OnlyTheFirstErrorArgumentIsTheCause) {
  Error a = Error::Windows(2, "a");
  Error b = Error::Windows(3, "b");
  Error e = Errorf("{} then {}", a, b);
  EXPECT_EQ(e.Text(), "a then b");
  EXPECT_TRUE(Is(e, a));
  EXPECT_FALSE(Is(e, b));
  EXPECT_EQ(WindowsCode(e), 2u);
  EXPECT_EQ(WindowsCode(Error("plain")), 0u);
}

TEST(Error, ResultHelpers) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Fail("reading {}: {}", "x", kCanceled);
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  auto r = f(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reading x: context canceled");
  EXPECT_TRUE(Is(r, kCanceled));
}

}  // namespace
}  // namespace base

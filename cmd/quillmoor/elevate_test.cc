/*
 * Checks argument quoting, the elevation request and the message box against a simulated host. The
 * host's settings decide whether the process counts as elevated and whether the prompt is
 * declined, and its log files show what was started or displayed. A log file that does not exist
 * proves that nothing of that kind happened.
 */
#include "cmd/quillmoor/elevate.h"

#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace quillmoor {
namespace {

// In a\\"b the two backslashes before the quote become 2 * 2 + 1 = 5, followed by the quote. The
// single backslash that ends the Program Files path becomes two, because the closing quote follows
// it.
TEST(QuoteArg, CommandLineToArgvRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"install", "install"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"C:\\x\\y", "C:\\x\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.want) << c.in;
}

TEST(Elevate, ElevatedRunsAtOnce) {
  testhost::TempHost h;
  EXPECT_TRUE(isElevated(h.host()));
  EXPECT_TRUE(elevate({"standalone"}, h.host()));
  EXPECT_FALSE(h.Exists("processes.log"));  // nothing was started
}

TEST(Elevate, DeclinedPromptShowsWarning) {
  testhost::TempHost h({{"elevated", false}, {"declineElevation", true}});
  EXPECT_FALSE(isElevated(h.host()));
  EXPECT_FALSE(elevate({"install", "-quiet"}, h.host()));
  std::string shown = h.Read("desktop.log");
  EXPECT_NE(shown.find("Quillmoor needs administrator rights for this, once."), std::string::npos) << shown;
  // 48 is 0x30, the value of MB_ICONWARNING.
  EXPECT_NE(shown.find("\"flags\":48"), std::string::npos) << shown;
  std::string started = h.Read("processes.log");
  EXPECT_NE(started.find("\"runas\""), std::string::npos) << started;
  EXPECT_NE(started.find("install -quiet"), std::string::npos) << started;
}

TEST(Elevate, NobodyAnswersThePromptOnTheStandIn) {
  testhost::TempHost h(base::Json{{"elevated", false}});
  EXPECT_FALSE(elevate({"standalone"}, h.host()));
  EXPECT_NE(h.Read("desktop.log").find("Quillmoor needs administrator rights for this, once."), std::string::npos);

  // A host that takes the elevated copy as started shows nothing.
  testhost::TempHost ok(base::Json{{"elevated", false}, {"declineElevation", false}});
  // Still false: the copy counts as started, but this process has gained no rights.
  EXPECT_FALSE(elevate({"standalone"}, ok.host()));
  EXPECT_FALSE(ok.Exists("desktop.log"));
}

TEST(MessageBox, AnswersTheDefaultButton) {
  testhost::TempHost h;
  EXPECT_EQ(messageBox(0, "Remove?", kTitle, win::MB_YESNO, h.host()), win::IDYES);
  // MB_DEFBUTTON2 moves the default from Yes to No.
  EXPECT_EQ(messageBox(0, "Remove?", kTitle, win::MB_YESNO | win::MB_DEFBUTTON2, h.host()), win::IDNO);
  EXPECT_EQ(messageBox(0, "Done.", kTitle, win::MB_ICONINFORMATION, h.host()), win::IDOK);
}

}  // namespace
}  // namespace quillmoor

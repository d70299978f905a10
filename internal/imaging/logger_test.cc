#include "internal/imaging/logger.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testhost/testhost.h"

namespace imaging {
namespace {

TEST(Logger, LinesAreTimedAndAppended) {
  testhost::TempHost h;
  h.Write("drives/d/run.log", "earlier\r\n");
  {
    auto log = newLogger("D:\\run.log", h.host().files());
    ASSERT_TRUE(log->hasFile());
    log->Printf("captured {} in {} records", "1.0 MB", 3);
    log->line("second");
  }
  std::string text = h.Read("drives/d/run.log");
  std::regex want(
      "earlier\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} captured 1\\.0 MB in 3 records\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} second\r\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(Logger, WithoutFileDropsLines) {
  testhost::TempHost h;
  auto log = newLogger("Q:\\nowhere\\run.log", h.host().files());
  EXPECT_FALSE(log->hasFile());
  log->Printf("dropped {}", 1);  // must not fail
}

TEST(Logger, LinesFromManyTasksStayWhole) {
  testhost::TempHost h;
  auto log = newLogger("D:\\many.log", h.host().files());
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log->Printf("task {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  log->Close();
  std::string text = h.Read("drives/d/many.log");
  std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} task \\d line \\d+ x{100}");
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, end - pos), line)) << text.substr(pos, end - pos);
    ++count;
    pos = end + 2;
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace imaging

/*
 * Checks both kinds of log by writing through the logger and reading the file back from a
 * temporary host. Run logs are tested for appending, for whole lines under concurrent writers and
 * for unescaped messages. Shared logs are tested for escaping, rotation at the size limit and room
 * for other writers, and both kinds for quietly dropping lines they cannot write.
 */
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
    // The block ends the logger's life, which closes the file before it is read back.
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
  // The host has no Q: drive. newLogger still returns an object, so callers need no null check.
  auto log = newLogger("Q:\\nowhere\\run.log", h.host().files());
  EXPECT_FALSE(log->hasFile());
  log->Printf("dropped {}", 1);  // must not fail
}

TEST(Logger, LinesFromManyTasksStayWhole) {
  testhost::TempHost h;
  auto log = newLogger("D:\\many.log", h.host().files());
  {
    // Leaving the block destroys the jthreads, which joins them; all 4 x 200 = 800 lines are
    // written before the log is closed and read.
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

TEST(Logger, SharedLogLinesAreOneLineEachAndRotateAbove5MiB) {
  testhost::TempHost h;
  auto log = newSharedLogger("C:\\ProgramData\\service.log", h.host().files());
  log->Printf("started {} with {}", "agent", "two\nlines\tand \u202Eevil");
  std::string text = h.Read("drives/c/ProgramData/service.log");
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} started agent with two\\nlines\\tand \\u202eevil\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // Exactly 5 MiB is kept; one byte more and the next line starts a fresh file.
  std::string big(kLogRotateSize, 'x');
  h.Write("drives/c/ProgramData/service.log", big);
  // Adds 27 bytes to the 5242880 already there, which takes the file over the limit, so the next
  // line rotates it.
  log->Printf("a");
  EXPECT_FALSE(h.Exists("drives/c/ProgramData/service.log.1"));
  EXPECT_GT(h.Read("drives/c/ProgramData/service.log").size(), kLogRotateSize);
  h.Write("drives/c/ProgramData/service.log.1", "older generation");
  log->Printf("b");
  // Only the first part is compared, because the rotated file also ends with the "a" line.
  EXPECT_EQ(h.Read("drives/c/ProgramData/service.log.1").substr(0, kLogRotateSize), big);  // replaced the older one
  std::string fresh = h.Read("drives/c/ProgramData/service.log");
  // The time, a blank, the one-letter message and "\r\n": 27 bytes, so nothing of the old file was
  // carried over.
  EXPECT_EQ(fresh.size(), 23u + 1 + 1 + 2);
  EXPECT_TRUE(fresh.ends_with(" b\r\n"));

  // The file is not held: another writer's lines land between ours.
  h.Write("drives/c/ProgramData/service.log", "other process\r\n");
  log->Printf("c");
  EXPECT_TRUE(h.Read("drives/c/ProgramData/service.log").starts_with("other process\r\n"));
  EXPECT_TRUE(h.Read("drives/c/ProgramData/service.log").ends_with(" c\r\n"));

  // A log that cannot be written drops the line and says nothing.
  auto broken = newSharedLogger("Q:\\nowhere\\x.log", h.host().files());
  broken->Printf("lost");

  // Closed, it drops every line.
  log->Close();
  log->Printf("after close");
  EXPECT_EQ(h.Read("drives/c/ProgramData/service.log").find("after close"), std::string::npos);
}

TEST(Logger, RunLogKeepsMessagesAsTheyAre) {
  testhost::TempHost h;
  {
    auto log = newLogger("D:\\run.log", h.host().files());
    // Unlike a shared log, a run log lets the line feed through, so one message may span several
    // lines of the file.
    log->Printf("two\nlines");
  }
  std::string text = h.Read("drives/d/run.log");
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} two\nlines\r\n"))) << text;
}

}  // namespace
}  // namespace imaging

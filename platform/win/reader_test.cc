#include "platform/win/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testhost/testhost.h"

namespace win {
namespace {

TEST(FileReader, ReadsExactlyOrFails) {
  testhost::TempHost h;
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
  h.Write("drives/c/disk.img", data);
  auto r = FileReader::Open(h.host().files(), "C:\\disk.img");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*(*r)->Size(), 10000u);

  std::string got(1000, 'x');
  ASSERT_TRUE((*r)->ReadAt(std::as_writable_bytes(std::span(got)), 9000));
  EXPECT_EQ(got, data.substr(9000));

  // A read that runs past the end is a failure, not a short read.
  auto st = (*r)->ReadAt(std::as_writable_bytes(std::span(got)), 9500);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::WindowsCode(st.error()), ERROR_HANDLE_EOF);
  EXPECT_NE(st.error().Text().find("offset 10000"), std::string::npos) << st.error();
  EXPECT_FALSE((*r)->ReadAt(std::as_writable_bytes(std::span(got)), -1));

  EXPECT_EQ(base::WindowsCode(FileReader::Open(h.host().files(), "C:\\missing.img").error()), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace win

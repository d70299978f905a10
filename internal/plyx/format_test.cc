/*
 * Pins the checksum and the header layouts to fixed values, so that a change to the format shows
 * up even when encoder and decoder change together. The two CRC implementations are also compared
 * with each other over many lengths and starting points.
 */
#include "internal/plyx/format.h"

#include <gtest/gtest.h>

#include "internal/plyx/testutil.h"

namespace plyx {
namespace {

TEST(Crc32c, KnownValuesAndContinuation) {
  std::string s = "123456789";
  auto b = std::as_bytes(std::span(s));
  // The standard check value of CRC-32C for these nine digits.
  EXPECT_EQ(Crc32c(b), 0xE3069283u);
  EXPECT_EQ(Crc32cPortable(b), 0xE3069283u);
  EXPECT_EQ(Crc32c({}), 0u);
  // The hardware and the table agree at every length and alignment, and a crc can be continued.
  auto data = testing::RandomBytes(5000, 7);
  for (size_t start : {0, 1, 3, 7}) {
    // 7 uses only the byte loop, 8 only the block loop and 9 both; 4993 from start 7 reaches
    // exactly the end of the 5000 bytes.
    for (size_t len : {0, 1, 7, 8, 9, 63, 4096, 4993}) {
      auto sp = std::span(data).subspan(start, len);
      ASSERT_EQ(Crc32c(sp), Crc32cPortable(sp)) << start << " " << len;
      ASSERT_EQ(Crc32c(sp.subspan(len / 3), Crc32c(sp.first(len / 3))), Crc32c(sp));
    }
  }
}

TEST(Layout, FileAndRecordHeaders) {
  auto fh = EncodeFileHeader(0x00A10203);
  // Literal bytes fix the little-endian order, which a round trip through PutU32 and GetU32 could
  // not.
  const uint8_t want[16] = {0x50, 0x4C, 0x59, 0x58, 0x0D, 0x0A, 0x1A, 0x0A, 2, 0, 0, 0, 3, 2, 0xA1, 0};
  EXPECT_EQ(std::memcmp(fh.data(), want, 16), 0);
  EXPECT_EQ(*DecodeFileHeader(fh), 0x00A10203u);
  EXPECT_FALSE(DecodeFileHeader(EncodeFileHeader(kMaxMetadata + 1)));
  fh[8] = std::byte{3};
  EXPECT_FALSE(DecodeFileHeader(fh));
  fh[0] = std::byte{'Q'};
  EXPECT_FALSE(DecodeFileHeader(fh));

  RecordHeader h{recCompressed, 1048576, 0x0102030405060708, 1234, 0xAABBCCDD};
  std::array<std::byte, kRecordHeaderSize> b{};
  // Filled with junk to show that the encoder clears the reserved bytes itself.
  b.fill(std::byte{0xEE});
  EncodeRecordHeader(h, b);
  EXPECT_EQ(b[0], std::byte{1});
  EXPECT_EQ(GetU32(&b[4]), 1048576u);
  EXPECT_EQ(GetU64(&b[8]), 0x0102030405060708u);
  EXPECT_EQ(GetU32(&b[16]), 1234u);
  EXPECT_EQ(GetU32(&b[20]), 0xAABBCCDDu);
  bool reserved = false;
  EXPECT_EQ(DecodeRecordHeader(b, &reserved), h);
  EXPECT_TRUE(reserved);  // 1..3 and 24..31 were cleared
  b[25] = std::byte{1};
  DecodeRecordHeader(b, &reserved);
  EXPECT_FALSE(reserved);
}

}  // namespace
}  // namespace plyx

#include "internal/plyx/bitmap.h"

#include <gtest/gtest.h>

namespace plyx {
namespace {

std::vector<std::byte> bits(std::initializer_list<int> v) {
  std::vector<std::byte> b((v.size() + 7) / 8);
  size_t i = 0;
  for (int x : v) {
    if (x) b[i / 8] |= std::byte(1 << (i % 8));
    i++;
  }
  return b;
}

TEST(AllocatedRuns, Cases) {
  struct Case {
    std::vector<std::byte> bitmap;
    int64_t bits, gap;
    std::vector<plyx::Run> want;
  } cases[] = {
      {bits({1, 1, 0, 0, 1}), 5, 1, {{0, 2}, {4, 5}}},
      {bits({1, 1, 0, 0, 1}), 5, 2, {{0, 5}}},
      {bits({1, 1, 0, 0, 1}), 5, 0, {{0, 2}, {4, 5}}},
      {bits({0, 0, 0}), 3, 5, {}},
      // Whole bytes: 0x00 skipped, 0xFF taken, the end clamped to the number of bits.
      {{std::byte{0}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0x01}}, 20, 0, {{8, 20}}},
      {{std::byte{0xFF}, std::byte{0}, std::byte{0x80}}, 24, 0, {{0, 8}, {23, 24}}},
      {{std::byte{0xFF}, std::byte{0}, std::byte{0x80}}, 24, 15, {{0, 24}}},
      {{std::byte{0xFF}, std::byte{0}, std::byte{0x80}}, 24, 14, {{0, 8}, {23, 24}}},
      {{std::byte{0xF0}}, 6, 0, {{4, 6}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllocatedRuns(c.bitmap, c.bits, c.gap), c.want) << c.bits << " gap " << c.gap;
  }
}

TEST(SplitRuns, Cases) {
  struct Case {
    std::vector<plyx::Run> runs, holes, outside, inside;
  } cases[] = {
      {{{0, 100}}, {{10, 20}, {20, 30}}, {{0, 10}, {30, 100}}, {{10, 30}}},
      {{{0, 100}}, {}, {{0, 100}}, {}},
      {{{10, 20}, {40, 50}}, {{0, 15}, {45, 60}}, {{15, 20}, {40, 45}}, {{10, 15}, {45, 50}}},
      // A hole spanning two runs clips into both; holes before and after touch nothing.
      {{{10, 20}, {30, 40}}, {{0, 5}, {15, 35}, {90, 99}}, {{10, 15}, {35, 40}}, {{15, 20}, {30, 35}}},
      {{{0, 10}}, {{0, 10}}, {}, {{0, 10}}},
  };
  for (const auto& c : cases) {
    SplitResult r = SplitRuns(c.runs, c.holes);
    EXPECT_EQ(r.Outside, c.outside);
    EXPECT_EQ(r.Inside, c.inside);
  }
}

}  // namespace
}  // namespace plyx

#include "base/resource_usage.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(ResourceUsage, ByteSizesReadAsPeopleWriteThem) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {200ull << 20, "200 MiB"},
      {340ull << 20, "340 MiB"},
      {(340ull << 20) + (600ull << 10), "341 MiB"},  // no decimals from 100 on
      {2ull << 30, "2 GiB"},
      {static_cast<std::uint64_t>(2.1 * (1ull << 30)), "2.1 GiB"},
      {(2ull << 30) + (1ull << 20), "2 GiB"},  // 2.001 rounds to a whole number
      {500'000'000, "477 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(ResourceUsage, CpuTimeInTenthsThenMinutes) {
  struct Case {
    std::uint64_t micros;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0s"},         {40'000, "0.0s"},      {50'000, "0.1s"},
      {900'000, "0.9s"},   {12'340'000, "12.3s"}, {59'940'000, "59.9s"},
      {59'960'000, "1m00s"}, {65'000'000, "1m05s"}, {3'725'000'000, "62m05s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_cpu_time(c.micros), c.text) << c.micros;
}

TEST(ResourceUsage, BoardKeepsTheLatestFigureOfEachSlot) {
  SlotMemoryBoard board;
  board.publish(2, 10);
  board.publish(0, 5);
  board.publish(2, 30);
  auto slots = board.snapshot();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], 5u);
  EXPECT_FALSE(slots[1].has_value());
  EXPECT_EQ(slots[2], 30u);
}

}  // namespace
}  // namespace drovar

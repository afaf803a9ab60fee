// The record's floats: JsonFloat against printf's "%.*g" at the fewest
// digits that strtof reads back as the same float, the text the record
// has always carried.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "record/record.h"

namespace {

float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The reference, through the C library alone.
Json PrintfFloat(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  for (int digits = 1; digits < 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) return std::strtod(text, nullptr);
  }
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return std::strtod(text, nullptr);
}

// The same bytes in the record, and the same double behind them (the dump
// alone could hide a sign of zero).
::testing::AssertionResult SameAsPrintf(float value) {
  const Json made = JsonFloat(value), reference = PrintfFloat(value);
  if (made.dump() != reference.dump())
    return ::testing::AssertionFailure() << value << ": " << made.dump() << " vs printf's "
                                         << reference.dump();
  if (made.is_number() && std::signbit(made.get<double>()) != std::signbit(reference.get<double>()))
    return ::testing::AssertionFailure() << value << ": sign of zero";
  return ::testing::AssertionSuccess();
}

TEST(JsonFloat, WorkedExamples) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.8f, "0.8"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {1.0f / 3.0f, "0.33333334"},     // 7 digits are 4e-8 off; half the gap is 1.5e-8
      {16777217.0f, "16777216.0"},     // not a float: 2^24 is
      {1073741824.0f, "1073741800.0"},  // 2^30: 24 below it is inside half the gap below (32)
      // 2^-96 = 1.26217744835...e-29: eight digits round down to ...774e-29,
      // 4.8e-37 below, outside half the gap below (2^-121, 3.8e-37); the shortest
      // that reads back (...775e-29) lies above, where rounding to nearest
      // does not go, so the record has nine digits.
      {0x1p-96f, "1.26217745e-29"},
      {1e-45f, "1e-45"},      // the smallest subnormal, 1.4e-45
      {-1e-45f, "-1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(JsonFloat(c.value)).dump(), c.text);
    EXPECT_EQ(PrintfFloat(c.value).dump(), c.text) << "printf's for " << c.text;
  }
  EXPECT_EQ(JsonFloat(std::numeric_limits<float>::quiet_NaN()), nullptr);
  EXPECT_EQ(JsonFloat(-std::numeric_limits<float>::quiet_NaN()), nullptr);
  EXPECT_EQ(JsonFloat(std::numeric_limits<float>::infinity()), nullptr);
  EXPECT_EQ(JsonFloat(-std::numeric_limits<float>::infinity()), nullptr);
}

TEST(JsonFloat, MatchesPrintfAtEveryExponent) {
  // A power of two (where the gap below is half the gap above), its
  // neighbours and a few mantissas in between, subnormals and zero included.
  for (uint32_t biased = 0; biased < 255; ++biased) {
    for (uint32_t fraction : {0u, 1u, 2u, 0x400000u, 0x3fffffu, 0x7ffffeu, 0x7fffffu, 0x123456u}) {
      for (uint32_t sign : {0u, 0x80000000u}) ASSERT_TRUE(SameAsPrintf(FromBits(sign | biased << 23 | fraction)));
    }
  }
}

TEST(JsonFloat, MatchesPrintfOnRandomFloats) {
  std::mt19937 random(20261220);
  for (int i = 0; i < 300000; ++i) {
    const float value = FromBits(static_cast<uint32_t>(random()));
    if (!SameAsPrintf(value)) FAIL() << SameAsPrintf(value).message();
  }
  // Coordinates, colours and factors as models have them.
  std::uniform_real_distribution<float> coordinate(-1e4f, 1e4f), unit(0.0f, 1.0f);
  for (int i = 0; i < 300000; ++i) {
    const float value = i % 2 == 0 ? coordinate(random) : unit(random);
    if (!SameAsPrintf(value)) FAIL() << SameAsPrintf(value).message();
  }
  // Short decimals, which have short texts: 0.01 to 100 in hundredths.
  for (int k = 1; k <= 10000; ++k) ASSERT_TRUE(SameAsPrintf(static_cast<float>(k) / 100.0f));
}

}  // namespace

// The log writer: exact two-decimal formatting and buffered output.
#include "report/log_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "capture.h"

namespace {

std::string Fast(float value) {
  char text[64];
  return std::string(text, FormatFixed2(text, value));
}

std::string Reference(float value) {
  char text[64];
  return std::string(text, static_cast<size_t>(std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value))));
}

float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(FormatFixed2, EdgeClasses) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.00"},
      {-0.0f, "-0.00"},
      {-0.001f, "-0.00"},
      {-0.004f, "-0.00"},
      {0.005f, "0.00"},   // stored a little below 0.005
      {0.025f, "0.03"},   // stored a little above 0.025
      {0.125f, "0.12"},  // exact ties go to the even neighbour
      {0.375f, "0.38"},
      {-0.625f, "-0.62"},
      {2.5f, "2.50"},
      {0.8f, "0.80"},
      {1e-45f, "0.00"},   // smallest subnormal
      {-1e-45f, "-0.00"},
      {99.995f, "100.00"},  // stored above the tie, carries into the integer
      {1234567.0f, "1234567.00"},
      {16777216.0f, "16777216.00"},
      {4294967296.0f, "4294967296.00"},
      {1e19f, "9999999980506447872.00"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.00"},
      {-std::numeric_limits<float>::max(), "-340282346638528859811704183484516925440.00"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "-nan"},
      {FromBits(0x7f800001u), "nan"},  // signalling payload
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fast(c.value), c.text) << "bits of " << c.text;
    EXPECT_EQ(Reference(c.value), c.text) << "reference for " << c.text;
  }
}

TEST(FormatFixed2, EveryExponentAroundEachBoundary) {
  // Each exponent, with the mantissa at both ends and around a tie.
  for (uint32_t biased = 0; biased < 255; ++biased) {
    for (uint32_t fraction : {0u, 1u, 0x400000u, 0x3fffffu, 0x7fffffu, 0x123456u}) {
      for (uint32_t sign : {0u, 0x80000000u}) {
        const float value = FromBits(sign | biased << 23 | fraction);
        ASSERT_EQ(Fast(value), Reference(value)) << std::hexfloat << value;
      }
    }
  }
}

TEST(FormatFixed2, MatchesPrintfOnRandomBitPatterns) {
  std::mt19937 random(20261213);
  for (int i = 0; i < 10000000; ++i) {
    const float value = FromBits(static_cast<uint32_t>(random()));
    if (Fast(value) != Reference(value)) {
      FAIL() << std::hexfloat << value << ": " << Fast(value) << " vs " << Reference(value);
    }
  }
}

TEST(FormatFixed2, MatchesPrintfOnModelRange) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-1e4f, 1e4f);
  for (int i = 0; i < 10000000; ++i) {
    const float value = coordinate(random);
    if (Fast(value) != Reference(value)) {
      FAIL() << std::hexfloat << value << ": " << Fast(value) << " vs " << Reference(value);
    }
  }
  // Every hundredth tie candidate near zero, where rounding decides the digit.
  for (int k = -200000; k <= 200000; ++k) {
    const float value = static_cast<float>(k) / 200.0f;
    ASSERT_EQ(Fast(value), Reference(value)) << std::hexfloat << value;
  }
}

std::string FastUnsigned(uint64_t value) {
  char text[48];
  return std::string(text, FormatUnsigned(text, value));
}

std::string ReferenceUnsigned(uint64_t value) {
  char text[48];
  return std::string(text, static_cast<size_t>(std::snprintf(text, sizeof text, "%llu",
                                                              static_cast<unsigned long long>(value))));
}

TEST(FormatUnsigned, MatchesPrintf) {
  // Every count and index a mesh of ten million vertices can have.
  for (uint64_t value = 0; value < 10000000; ++value) {
    if (FastUnsigned(value) != ReferenceUnsigned(value)) FAIL() << value;
  }
  // Each power of ten and its neighbours, up to the 64-bit limit.
  for (uint64_t power = 1;; power *= 10) {
    for (uint64_t value : {power - 1, power, power + 1, 2 * power - 1, 9 * power + 1}) {
      ASSERT_EQ(FastUnsigned(value), ReferenceUnsigned(value)) << value;
    }
    if (power > UINT64_MAX / 10) break;
  }
  ASSERT_EQ(FastUnsigned(UINT64_MAX), "18446744073709551615");
  ASSERT_EQ(FastUnsigned(UINT32_MAX), "4294967295");
  std::mt19937_64 random(11);
  for (int i = 0; i < 1000000; ++i) {
    const uint64_t wide = random();
    const uint64_t value = i % 2 == 0 ? wide : wide >> (wide % 64);  // every length
    if (FastUnsigned(value) != ReferenceUnsigned(value)) FAIL() << value;
  }
}

// The formatters store whole words past the end of their text; callers
// reserve that slack and no more, so nothing may land beyond it.
TEST(FormatNumbers, StoreNothingBeyondTheirSlack) {
  const float floats[] = {0.0f, -0.05f, 7.0f, 99.99f, -100.5f, 12345.67f, -8388607.5f,
                          8388608.0f, 1e19f, -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::quiet_NaN()};
  const uint64_t integers[] = {0, 5, 9999, 10000, 99999999, 100000000, 4294967295u, UINT64_MAX};
  auto check = [](auto format) {
    char text[128];
    std::memset(text, '#', sizeof text);
    const char* end = format(text);
    const size_t limit = static_cast<size_t>(end - text) + kFormatSlack;
    for (size_t i = limit; i < sizeof text; ++i) ASSERT_EQ(text[i], '#') << "byte " << i;
  };
  for (float value : floats) check([value](char* out) { return FormatFixed2(out, value); });
  for (uint64_t value : integers) check([value](char* out) { return FormatUnsigned(out, value); });
}

// Lines of varying length that cross the buffer's end at every offset.
TEST(LogWriter, LinesAcrossBufferBoundaries) {
  MemoryStream stream;
  std::string expected;
  {
    LogWriter writer(stream.file);
    for (int i = 0; expected.size() < 3 * LogWriter::kCapacity; ++i) {
      char* out = ReserveLog(writer, LogWriter::kLineRoom);
      const std::string line = std::string(static_cast<size_t>(i % 13), 'x') + std::to_string(i) + "\n";
      CommitLog(writer, CopyText(out, line.data(), line.size()));
      expected += line;
      if (i % 1000 == 0) {
        WriteFormat(writer, "[%d]\n", i);
        expected += "[" + std::to_string(i) + "]\n";
      }
    }
    FlushLog(writer);
    EXPECT_EQ(writer.error, 0);
  }
  EXPECT_EQ(stream.Text(), expected);
}

TEST(LogWriter, FormattedTextLongerThanTheBuffer) {
  MemoryStream stream;
  const std::string longText(LogWriter::kCapacity + 100, 'a');
  LogWriter writer(stream.file);
  WriteFormat(writer, "head ");
  WriteFormat(writer, "%s|", longText.c_str());
  WriteFormat(writer, "tail\n");
  FlushLog(writer);
  EXPECT_EQ(stream.Text(), "head " + longText + "|tail\n");
}

// A stream whose every write fails, counting the attempts.
ssize_t FailingWrite(void* cookie, const char*, size_t) {
  ++*static_cast<int*>(cookie);
  errno = ENOSPC;
  return -1;
}

TEST(LogWriter, FailedWriteIsKeptAndLaterOutputDropped) {
  int attempts = 0;
  cookie_io_functions_t functions{};
  functions.write = FailingWrite;
  FILE* failing = fopencookie(&attempts, "w", functions);
  ASSERT_NE(failing, nullptr);
  std::setvbuf(failing, nullptr, _IONBF, 0);
  LogWriter writer(failing);
  WriteFormat(writer, "Has 1 meshes\n");
  FlushLog(writer);
  EXPECT_EQ(writer.error, ENOSPC);
  EXPECT_NE(std::ferror(failing), 0);
  const int attemptsAtFailure = attempts;
  EXPECT_GE(attemptsAtFailure, 1);
  // Nothing more is handed to a stream that has failed.
  for (int i = 0; i < 1000; ++i) {
    char* out = ReserveLog(writer, LogWriter::kLineRoom);
    CommitLog(writer, CopyText(out, std::string(512, 'v').c_str(), 512));
  }
  FlushLog(writer);
  EXPECT_EQ(attempts, attemptsAtFailure);
  // The first failure's reason stays, whatever else fails after it.
  errno = EPIPE;
  WriteFormat(writer, "%s", std::string(2 * LogWriter::kCapacity, 'x').c_str());
  EXPECT_EQ(writer.error, ENOSPC);
  std::fclose(failing);
}

}  // namespace

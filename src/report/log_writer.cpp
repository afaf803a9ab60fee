// Buffered log output and exact two-decimal formatting of floats.
#include "log_writer.h"

#include <cstdarg>

namespace {

constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334"
    "3536373839404142434445464748495051525354555657585960616263646566676869"
    "707172737475767778798081828384858687888990919293949596979899";

char* WriteTwoDigits(char* out, unsigned value) {
  std::memcpy(out, kDigitPairs + 2 * value, 2);
  return out + 2;
}

// Rounds mantissa * 100 / 2^shift to the nearest integer, ties to even, as
// the C library does for an exact binary tie such as 0.125.
uint64_t RoundHundredths(uint64_t mantissa, int shift) {
  const uint64_t scaled = mantissa * 100;  // below 2^31
  if (shift >= 32) return 0;               // always below half a hundredth
  const uint64_t whole = scaled >> shift;
  const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  return whole + (rest > half || (rest == half && (whole & 1)));
}

}  // namespace

char* FormatUnsigned(char* out, uint64_t value) {
  char digits[20];
  char* p = digits + sizeof digits;
  while (value >= 100) {
    p -= 2;
    WriteTwoDigits(p, static_cast<unsigned>(value % 100));
    value /= 100;
  }
  if (value >= 10) {
    p -= 2;
    WriteTwoDigits(p, static_cast<unsigned>(value));
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return CopyText(out, p, static_cast<size_t>(digits + sizeof digits - p));
}

char* FormatFixed2(char* out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t biased = (bits >> 23) & 0xff;
  const uint32_t fraction = bits & 0x7fffff;
  const int exponent = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  // Integers of 2^63 and more need wider arithmetic than they are worth.
  if (biased != 0xff && exponent > 39)
    return out + std::snprintf(out, 48, "%.2f", static_cast<double>(value));

  if (bits >> 31) *out++ = '-';
  if (biased == 0xff) return CopyText(out, fraction ? "nan" : "inf", 3);

  const uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000u);
  if (exponent >= 0) {
    out = FormatUnsigned(out, mantissa << exponent);
    return CopyText(out, ".00");
  }
  const uint64_t hundredths = RoundHundredths(mantissa, -exponent);
  out = FormatUnsigned(out, hundredths / 100);
  *out++ = '.';
  return WriteTwoDigits(out, static_cast<unsigned>(hundredths % 100));
}

void FlushLog(LogWriter& writer) {
  if (!writer.failed && writer.used != 0 &&
      std::fwrite(writer.data, 1, writer.used, writer.file) != writer.used)
    writer.failed = true;
  writer.used = 0;
}

void WriteFormat(LogWriter& writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const size_t room = LogWriter::kCapacity - writer.used;
  const int length = std::vsnprintf(writer.data + writer.used, room, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < room) {
    writer.used += static_cast<size_t>(length);
  } else if (length >= 0) {
    // Did not fit behind what is buffered: write that out first, then the
    // text straight to the file (it may be longer than the whole buffer).
    FlushLog(writer);
    if (!writer.failed && std::vfprintf(writer.file, format, again) < 0)
      writer.failed = true;
  }
  va_end(again);
}

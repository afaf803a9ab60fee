// Numbers as text, each way side by side over the same 65536 floats: the
// log's two decimals (the tool's FormatFixed2, std::to_chars with precision
// 2, snprintf "%.2f") and the record's floats (the tool's JsonFloat, made
// with std::to_chars, against the snprintf/strtof loop it replaced).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "record/record.h"
#include "report/log_writer.h"

namespace {

// Coordinates of a model a few metres across, normals and texture
// coordinates: what a listing and a record mostly hold.
const std::vector<float>& Values() {
  static const std::vector<float> values = [] {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f), unit(-1.0f, 1.0f);
    std::vector<float> made(1 << 16);
    for (size_t i = 0; i < made.size(); ++i) made[i] = i % 2 == 0 ? coordinate(random) : unit(random);
    return made;
  }();
  return values;
}

template <typename Format>
void Run(benchmark::State& state, Format format) {
  const std::vector<float>& values = Values();
  char text[64 + kFormatSlack];
  for (auto _ : state) {
    size_t length = 0;
    for (const float value : values) length += static_cast<size_t>(format(text, value) - text);
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

void Fixed2Tool(benchmark::State& state) { Run(state, FormatFixed2); }

void Fixed2ToChars(benchmark::State& state) {
  Run(state, [](char* out, float value) {
    return std::to_chars(out, out + 64, static_cast<double>(value), std::chars_format::fixed, 2).ptr;
  });
}

void Fixed2Printf(benchmark::State& state) {
  Run(state, [](char* out, float value) { return out + std::snprintf(out, 64, "%.2f", static_cast<double>(value)); });
}

// The record's float before std::to_chars: printf's rounding at one digit
// more each time until strtof reads the float back.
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

template <Json (*Make)(float)>
void RecordFloat(benchmark::State& state) {
  const std::vector<float>& values = Values();
  for (auto _ : state) {
    double sum = 0;
    for (const float value : values) sum += Make(value).template get<double>();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

BENCHMARK(Fixed2Tool)->Name("log %.2f: FormatFixed2")->Unit(benchmark::kMicrosecond);
BENCHMARK(Fixed2ToChars)->Name("log %.2f: to_chars")->Unit(benchmark::kMicrosecond);
BENCHMARK(Fixed2Printf)->Name("log %.2f: snprintf")->Unit(benchmark::kMicrosecond);
BENCHMARK(RecordFloat<JsonFloat>)->Name("record float: JsonFloat (to_chars)")->Unit(benchmark::kMicrosecond);
BENCHMARK(RecordFloat<PrintfFloat>)->Name("record float: snprintf/strtof loop")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

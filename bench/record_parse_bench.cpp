// Reading a file of records (NDJSON, named as the first argument): each
// line parsed whole by the JSON library, against the tool's reader making
// values of the whole record, and of no more than what makes a record;
// with a rules file as the second argument, also of what --check reads
// for those rules.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "record/record.h"
#include "rules/rules.h"

namespace {

void JsonLibrary(benchmark::State& state, const std::string& records) {
  for (auto _ : state) {
    size_t members = 0;
    for (size_t at = 0, end; at < records.size(); at = end + 1) {
      end = std::min(records.find('\n', at), records.size());
      members += Json::parse(records.begin() + at, records.begin() + end, nullptr, false).size();
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

void Reader(benchmark::State& state, const std::string& records, const RecordParts& parts) {
  for (auto _ : state) {
    FILE* in = fmemopen(const_cast<char*>(records.data()), records.size(), "r");
    size_t members = 0;
    long long whole = 0;
    std::string said;
    const bool read = ScanRecords(in, "records", "refusing it", CutLine::kRefuse, parts,
                                  [&members](const Json& record, std::string_view) { members += record.size(); },
                                  whole, said);
    std::fclose(in);
    if (!read) state.SkipWithError(said.c_str());
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: record_parse_bench [BENCHMARK-OPTION...] RECORDS.ndjson [RULES.toml]\n");
    return 2;
  }
  Rules rules;
  std::string error;
  if (argc == 3 && !ReadRules(argv[2], rules, error)) {
    std::fprintf(stderr, "record_parse_bench: %s\n", error.c_str());
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string records((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  benchmark::RegisterBenchmark("json library, whole", JsonLibrary, records)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reader, whole", Reader, records, RecordParts())->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reader, what makes a record", Reader, records, RecordParts::object())
      ->Unit(benchmark::kMillisecond);
  if (argc == 3)
    benchmark::RegisterBenchmark("reader, what the rules read", Reader, records, RuleParts(rules))
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

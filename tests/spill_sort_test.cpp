// Sorting in bounded memory: whatever the runs, the fan-in and the bytes
// read ahead, the entries come back in order, each once; bytes kept aside
// come back from where they were put, held or spilled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "spill_sort.h"

namespace {

bool ByBytes(std::string_view a, std::string_view b) { return a < b; }

// Entries of 0 to 40 bytes, some of them repeated.
std::vector<std::string> Entries(size_t count) {
  std::mt19937 random(7);
  std::vector<std::string> entries;
  for (size_t i = 0; i < count; ++i) {
    if (i % 10 == 9) {
      entries.push_back(entries[random() % entries.size()]);
      continue;
    }
    std::string entry(random() % 41, '\0');
    for (char& c : entry) c = static_cast<char>(random() % 256);  // NUL and high bytes too
    entries.push_back(entry);
  }
  return entries;
}

struct SortCase {
  const char* name;
  SortLimits limits;
};

void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SpillSortOrder : public testing::TestWithParam<SortCase> {};

TEST_P(SpillSortOrder, EveryEntryOnceInOrder) {
  std::vector<std::string> entries = Entries(3000);
  SpillSort sort(ByBytes, GetParam().limits);
  ASSERT_TRUE(SortOpenSpill(sort));
  for (const std::string& entry : entries) SortAdd(sort, entry);
  ASSERT_TRUE(SortFinish(sort)) << sort.error;
  std::vector<std::string> sorted;
  std::string_view entry;
  while (SortNext(sort, entry)) sorted.emplace_back(entry);
  EXPECT_EQ(sort.error, 0);
  std::sort(entries.begin(), entries.end());
  EXPECT_TRUE(sorted == entries) << sorted.size() << " entries of " << entries.size();
}

// In memory; runs merged in one pass; passes of two runs at a time (about
// 700 runs: ten passes) reading a byte at a time; entries larger than a run.
INSTANTIATE_TEST_SUITE_P(
    SpillSort, SpillSortOrder,
    testing::Values(SortCase{"Held", {size_t{1} << 20, 256, size_t{64} << 10}},
                    SortCase{"OnePass", {size_t{4} << 10, 256, 100}},
                    SortCase{"PassesOfTwo", {128, 2, 1}},
                    SortCase{"PassesOfThreeEntriesOverARun", {16, 3, 5}}),
    [](const testing::TestParamInfo<SortCase>& row) { return std::string(row.param.name); });

TEST(SpillSort, NothingAdded) {
  SpillSort sort(ByBytes, {16, 2, 1});
  ASSERT_TRUE(SortFinish(sort));
  std::string_view entry;
  EXPECT_FALSE(SortNext(sort, entry));
  EXPECT_EQ(sort.error, 0);
}

// Pieces appended, then copied back by where each began: held under the
// limit, spilled past it (the pieces held before it included).
TEST(SpillBytes, CopiedBackFromWhereTheyWerePut) {
  for (const size_t limit : {size_t{1} << 20, size_t{50}}) {
    SCOPED_TRACE(limit);
    SpillBytes store;
    store.limit = limit;
    std::vector<std::pair<uint64_t, std::string>> pieces;
    for (int i = 0; i < 200; ++i) {
      const std::string piece = std::to_string(i * 7919) + std::string(static_cast<size_t>(i % 5), '\0') + ";";
      pieces.emplace_back(store.size, piece);
      BytesAppend(store, piece);
    }
    EXPECT_EQ(store.file != nullptr, limit == 50);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    std::string expected;
    for (size_t i = pieces.size(); i-- > 0;) {  // last first
      ASSERT_TRUE(BytesCopy(store, pieces[i].first, pieces[i].second.size(), out));
      expected += pieces[i].second;
    }
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), expected);
    std::free(text);
  }
}

}  // namespace

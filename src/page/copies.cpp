// The duplicates the page shows: each file's copy (its content's hashes,
// its bytes, its path) sorted in bounded memory by kind and hash, and the
// groups that waste the most read off the sorted copies.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <simdjson.h>

#include "page/document.h"
#include "page/rows.h"
#include "paths.h"

namespace {

constexpr size_t kGroups = 100, kGroupFiles = 10;

}  // namespace

std::string CopyText(const DuplicateCopy& copy) {
  std::string text;
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind) {
    text += copy.has[kind] ? '\1' : '\0';
    text.append(copy.hashes[kind].begin(), copy.hashes[kind].end());
  }
  text += BigEndian(static_cast<uint64_t>(copy.modelBytes));
  text += BigEndian(static_cast<uint64_t>(copy.setBytes));
  return text + copy.path;
}

namespace {

using Node = simdjson::dom::element;
using NodeType = simdjson::dom::element_type;

bool Get(const Node& object, const char* key, Node& out) {
  return object.type() == NodeType::OBJECT && simdjson::dom::object(object).at_key(key).get(out) == simdjson::SUCCESS;
}

bool IsIntegerNode(const Node& value) { return value.type() == NodeType::INT64 || value.type() == NodeType::UINT64; }

long long IntegerOf(const Node& value) {
  return value.type() == NodeType::INT64 ? int64_t(value) : static_cast<long long>(uint64_t(value));
}

// HexDigit of every byte, looked up for every digit of three hashes a
// record.
struct HexDigits {
  signed char value[256];
  constexpr HexDigits() : value() {
    for (int c = 0; c < 256; ++c)
      value[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                 : -1);
  }
};
constexpr HexDigits kHexDigits;

int DigitOf(char c) { return kHexDigits.value[static_cast<unsigned char>(c)]; }

// A hash's flag and bytes as CopyText writes them: a string of 32 hex
// digits, else none.
void AppendHash(const Node* value, std::string& text) {
  constexpr size_t kDigits = 2 * sizeof(DuplicateCopy::Hash);
  const std::string_view hex = value != nullptr && value->type() == NodeType::STRING ? std::string_view(*value) : "";
  char bytes[sizeof(DuplicateCopy::Hash)] = {};
  bool read = hex.size() == kDigits;
  for (size_t i = 0; read && i < kDigits; i += 2) {
    const int high = DigitOf(hex[i]), low = DigitOf(hex[i + 1]);
    read = high >= 0 && low >= 0;
    bytes[i / 2] = static_cast<char>(high * 16 + low);
  }
  text += read ? '\1' : '\0';
  if (!read) std::fill(std::begin(bytes), std::end(bytes), '\0');
  text.append(bytes, sizeof bytes);
}

// The bytes of the files found, as DuplicateCopyOf adds them up.
long long SetBytesOf(const Node* files) {
  long long sum = 0;
  if (files == nullptr || files->type() != NodeType::ARRAY) return 0;
  for (const Node file : simdjson::dom::array(*files)) {
    Node found, bytes;
    if (Get(file, "found", found) && found.type() == NodeType::BOOL && bool(found) && Get(file, "size_bytes", bytes) &&
        IsIntegerNode(bytes))
      sum += IntegerOf(bytes);
  }
  return sum;
}

}  // namespace

void DocumentCopyText(const TopMembers& document, std::string& text) {
  text.clear();
  text.reserve(kDuplicateKindCount * (1 + sizeof(DuplicateCopy::Hash)) + 16 + 64);
  Node hash, size;
  const Node *content = document[Top::kContent], *input = document[Top::kInput];
  for (const char* member : {"model_hash", "set_hash", "geometry"})
    AppendHash(content != nullptr && Get(*content, member, hash) ? &hash : nullptr, text);
  const bool sized = input != nullptr && Get(*input, "size_bytes", size) && IsIntegerNode(size);
  text += BigEndian(static_cast<uint64_t>(sized ? IntegerOf(size) : 0));
  text += BigEndian(static_cast<uint64_t>(SetBytesOf(document[Top::kFiles])));
  text += document.path;
}

namespace {

constexpr size_t kHashBytes = sizeof(DuplicateCopy::Hash);
constexpr size_t kCopyHead = kDuplicateKindCount * (1 + kHashBytes) + 16;

// A group being read from the sorted copies, and one kept for the page.
struct StreamedGroup {
  size_t kind;
  std::string hash;
  unsigned long long copies = 0;
  long long sum = 0, least = -1;
  std::vector<std::pair<std::string, std::pair<long long, long long>>> files;  // the first by path: row, bytes
  unsigned long long wasted() const { return static_cast<unsigned long long>(sum - least); }
};

bool Before(const StreamedGroup& a, const StreamedGroup& b) {
  if (a.wasted() != b.wasted()) return a.wasted() > b.wasted();
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.hash < b.hash;
}

}  // namespace

// Each kind the copy has is an item: kind, hash, path, order, bytes, row.
void AddCopy(PageDuplicates& duplicates, std::string_view copyText, long long row) {
  if (copyText.size() < kCopyHead) return;
  const std::string_view path = copyText.substr(kCopyHead);
  const uint64_t bytes[] = {FromBigEndian(copyText.substr(kCopyHead - 16)), FromBigEndian(copyText.substr(kCopyHead - 8))};
  const uint64_t order = duplicates.order++;
  std::string item;  // one at a time: the sort keeps a copy
  item.reserve(1 + kHashBytes + 24 + path.size() + sizeof(uint32_t));
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind) {
    const size_t at = kind * (1 + kHashBytes);
    if (copyText[at] == '\0') continue;
    // By kind and hash only: a group's first files by path are kept as
    // its copies come, and short keys sort fast.
    item.assign(1, static_cast<char>(kind));
    item.append(copyText.substr(at + 1, kHashBytes));
    char numbers[24];
    size_t written = 0;
    for (const uint64_t number : {order, bytes[kind == 0 ? 0 : 1], static_cast<uint64_t>(row + 1)})
      for (int shift = 56; shift >= 0; shift -= 8) numbers[written++] = static_cast<char>(number >> shift & 0xff);
    item.append(numbers, sizeof numbers);
    item.append(path);
    const uint32_t size = static_cast<uint32_t>(path.size());
    item.append(reinterpret_cast<const char*>(&size), sizeof size);
    SortAdd(duplicates.byHash, item);
  }
}

namespace {

// The groups being read: each kind's count and waste, the kGroups that
// waste the most (in order), and the group at hand.
struct GroupsRead {
  unsigned long long groups[kDuplicateKindCount] = {}, wasted[kDuplicateKindCount] = {};
  std::vector<StreamedGroup> top;
  StreamedGroup group{kDuplicateKindCount, "", 0, 0, -1, {}};
};

// Counts the group at hand, when it is one (two copies or more).
void CloseGroup(GroupsRead& read) {
  const StreamedGroup& group = read.group;
  if (group.copies < 2) return;
  ++read.groups[group.kind];
  read.wasted[group.kind] += group.wasted();
  if (read.top.size() == kGroups && !Before(group, read.top.back())) return;
  read.top.insert(std::upper_bound(read.top.begin(), read.top.end(), group, Before), group);
  if (read.top.size() > kGroups) read.top.pop_back();
}

// A copy as AddCopy made it an item, into its group.
void ReadCopy(GroupsRead& read, std::string_view text) {
  uint32_t pathSize = 0;
  std::memcpy(&pathSize, text.data() + text.size() - sizeof pathSize, sizeof pathSize);
  const std::string_view path = text.substr(text.size() - sizeof pathSize - pathSize, pathSize);
  const std::string_view tail = text.substr(static_cast<size_t>(path.data() - text.data()) - 24, 24);
  const size_t kind = static_cast<size_t>(text[0]);
  const std::string_view hash = text.substr(1, kHashBytes);
  StreamedGroup& group = read.group;
  if (kind != group.kind || hash != group.hash) {
    CloseGroup(read);
    group = StreamedGroup{kind, std::string(hash), 0, 0, -1, {}};
  }
  const long long bytes = static_cast<long long>(FromBigEndian(tail.substr(8)));
  const long long row = static_cast<long long>(FromBigEndian(tail.substr(16))) - 1;
  ++group.copies;
  group.sum += bytes;
  group.least = group.least < 0 ? bytes : std::min(group.least, bytes);
  // Among equal paths, the earlier copy first, as they come.
  const auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (group.files.size() == kGroupFiles && !(path < group.files.back().first)) return;
  std::pair<std::string, std::pair<long long, long long>> file{std::string(path), {row, bytes}};
  group.files.insert(std::upper_bound(group.files.begin(), group.files.end(), file, byPath), std::move(file));
  if (group.files.size() > kGroupFiles) group.files.pop_back();
}

}  // namespace

Json DuplicatesJson(PageDuplicates& duplicates) {
  GroupsRead read;
  const bool whole = SortEach(duplicates.byHash, [&read](std::string_view item) { ReadCopy(read, item); });
  CloseGroup(read);
  if (!whole) return nullptr;
  Json kinds = Json::array();
  for (size_t kind = 0; kind < kDuplicateKindCount; ++kind)
    kinds.push_back({kDuplicateKinds[kind], read.groups[kind], read.wasted[kind]});
  Json listed = Json::array();
  for (StreamedGroup& kept : read.top) {
    DuplicateCopy::Hash hash{};
    std::memcpy(hash.data(), kept.hash.data(), kHashBytes);
    Json files = Json::array();
    for (const auto& [path, at] : kept.files) files.push_back({path, at.first, ExtensionOf(path), at.second});
    listed.push_back({kDuplicateKinds[kept.kind], DuplicateHashText(hash), kept.copies, kept.wasted(), std::move(files)});
  }
  return {{"kinds", std::move(kinds)}, {"groups", std::move(listed)}};
}

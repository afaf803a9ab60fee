// A record line edited in its bytes: one member's items put in place of
// another's, without making or writing the rest of the record again.
#include <algorithm>
#include <cstring>
#include <functional>

#include "record/record.h"

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && Space(text[at])) ++at;
  return at;
}

// Past the string that opens at `at` (its quote); npos when it does not end.
size_t SkipString(std::string_view text, size_t at) {
  for (size_t from = at + 1;;) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) return std::string_view::npos;
    const size_t end = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    size_t slashes = 0;
    while (end - slashes > at + 1 && text[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return end + 1;
    from = end + 1;
  }
}

// Past the value that begins at `at`; npos when it does not end. The line
// is whole JSON (its reader said so), so brackets need no matching.
size_t SkipValue(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return SkipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !Space(text[at])) ++at;
    return at;
  }
  for (size_t depth = 0; at < text.size();) {
    const char c = text[at];
    if (c == '"') {
      at = SkipString(text, at);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return std::string_view::npos;
}

// Where the top-level member `key`'s value begins and ends; false when
// the line is no object, or has it none or twice.
bool FindMember(std::string_view line, std::string_view key, size_t& begin, size_t& end) {
  size_t at = SkipSpace(line, 0);
  if (at >= line.size() || line[at] != '{') return false;
  bool found = false;
  for (at = SkipSpace(line, at + 1); at < line.size() && line[at] == '"';) {
    const size_t keyEnd = SkipString(line, at);
    if (keyEnd == std::string_view::npos) return false;
    const bool wanted = line.substr(at + 1, keyEnd - at - 2) == key;
    at = SkipSpace(line, keyEnd);
    if (at >= line.size() || line[at] != ':') return false;
    const size_t valueBegin = SkipSpace(line, at + 1), valueEnd = SkipValue(line, valueBegin);
    if (valueEnd == std::string_view::npos) return false;
    if (wanted) {
      if (found) return false;
      found = true;
      begin = valueBegin;
      end = valueEnd;
    }
    at = SkipSpace(line, valueEnd);
    if (at < line.size() && line[at] == ',') at = SkipSpace(line, at + 1);
  }
  return found;
}

// The same, found as DumpRecord lays out this tool's records (no spaces,
// the member near the end) without reading every value before it: the
// first "key": in the line (a quote in a string is escaped, so it is a
// member's start), after a comma, with only other members of the top level
// after its value. False when that does not hold; FindMember then reads
// the line from its start.
bool FindMemberQuickly(std::string_view line, std::string_view key, size_t& begin, size_t& end) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const auto found = std::search(line.begin(), line.end(), std::boyer_moore_horspool_searcher(pattern.begin(), pattern.end()));
  const size_t at = static_cast<size_t>(found - line.begin());
  if (found == line.end() || at == 0 || line[at - 1] != ',') return false;
  const size_t valueBegin = at + pattern.size(), valueEnd = SkipValue(line, valueBegin);
  if (valueEnd == std::string_view::npos) return false;
  size_t next = SkipSpace(line, valueEnd);
  while (next < line.size() && line[next] == ',') {
    next = SkipSpace(line, next + 1);
    if (next >= line.size() || line[next] != '"') return false;
    const size_t keyEnd = SkipString(line, next);
    if (keyEnd == std::string_view::npos || line.substr(next + 1, keyEnd - next - 2) == key) return false;
    next = SkipSpace(line, keyEnd);
    if (next >= line.size() || line[next] != ':') return false;
    next = SkipValue(line, SkipSpace(line, next + 1));
    if (next == std::string_view::npos) return false;
    next = SkipSpace(line, next);
  }
  if (next >= line.size() || line[next] != '}' || SkipSpace(line, next + 1) != line.size()) return false;
  begin = valueBegin;
  end = valueEnd;
  return true;
}

}  // namespace

bool SpliceItems(std::string_view line, const char* key, const std::vector<bool>& keep, const Json& added,
                 std::string& out) {
  size_t begin = 0, end = 0;
  if (!FindMemberQuickly(line, key, begin, end) && !FindMember(line, key, begin, end)) return false;
  if (line[begin] != '[') return false;
  std::string items;
  size_t count = 0;
  for (size_t at = SkipSpace(line, begin + 1); at < end - 1; ++count) {
    const size_t itemEnd = SkipValue(line, at);
    if (itemEnd == std::string_view::npos || count >= keep.size()) return false;
    if (keep[count]) {
      if (!items.empty()) items += ',';
      items.append(line.substr(at, itemEnd - at));
    }
    at = SkipSpace(line, itemEnd);
    if (at < end - 1 && line[at] == ',') at = SkipSpace(line, at + 1);
  }
  if (count != keep.size()) return false;
  for (const Json& item : added) {
    if (!items.empty()) items += ',';
    items += DumpRecord(item);
  }
  out.clear();
  out.reserve(line.size() + items.size());
  out.append(line.substr(0, begin));
  out += '[';
  out += items;
  out += ']';
  out.append(line.substr(end));
  return true;
}

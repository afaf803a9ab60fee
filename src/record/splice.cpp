// A record line edited in its bytes: one member's items put in place of
// another's, without making or writing the rest of the record again.
#include <nlohmann/json.hpp>
#include <string.h>  // memrchr

#include <cstring>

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

// Past the members of the top level that follow a value ending at `at`,
// and its closing brace: npos unless that is all the line holds.
size_t SkipToEnd(std::string_view line, size_t at) {
  at = SkipSpace(line, at);
  while (at < line.size() && line[at] == ',') {
    at = SkipSpace(line, at + 1);
    if (at >= line.size() || line[at] != '"') return std::string_view::npos;
    at = SkipString(line, at);
    if (at == std::string_view::npos) return at;
    at = SkipSpace(line, at);
    if (at >= line.size() || line[at] != ':') return std::string_view::npos;
    at = SkipValue(line, SkipSpace(line, at + 1));
    if (at == std::string_view::npos) return at;
    at = SkipSpace(line, at);
  }
  if (at >= line.size() || line[at] != '}' || SkipSpace(line, at + 1) != line.size()) return std::string_view::npos;
  return line.size();
}

// Where the top-level member `key`'s value begins and ends, read from the
// line's start; the last of that name, whose value a reader keeps. False
// when the line is no object or has no such member.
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
// the member near the end) without reading the values before it: the last
// ,"key": of the line (a quote in a string is escaped, so that is a
// member's start) with only members of the top level after its value.
// False when that does not hold; FindMember then reads from the start.
bool FindMemberFromTheEnd(std::string_view line, std::string_view key, size_t& begin, size_t& end) {
  // Each quote from the end that closes the key and its colon: a record's
  // last few members are short, so this is near.
  size_t at = std::string_view::npos;
  for (size_t from = line.size(); from > key.size() + 2;) {
    const void* quote = memrchr(line.data(), '"', from);
    if (quote == nullptr) return false;
    const size_t close = static_cast<size_t>(static_cast<const char*>(quote) - line.data());
    from = close;
    if (close + 1 < line.size() && line[close + 1] == ':' && close >= key.size() + 2 &&
        line.compare(close - key.size() - 2, 2, ",\"") == 0 && line.compare(close - key.size(), key.size(), key) == 0) {
      at = close - key.size() - 2;
      break;
    }
  }
  if (at == std::string_view::npos) return false;
  const size_t valueBegin = SkipSpace(line, at + key.size() + 4), valueEnd = SkipValue(line, valueBegin);
  if (valueEnd == std::string_view::npos || SkipToEnd(line, valueEnd) == std::string_view::npos) return false;
  begin = valueBegin;
  end = valueEnd;
  return true;
}

}  // namespace

bool SpliceItems(std::string_view line, const char* key, const std::vector<bool>& keep, std::string_view added,
                 std::string& out) {
  size_t begin = 0, end = 0;
  if (!FindMemberFromTheEnd(line, key, begin, end) && !FindMember(line, key, begin, end)) return false;
  if (line[begin] != '[') return false;
  const size_t start = out.size();
  out.append(line.substr(0, begin + 1));
  bool first = true;
  size_t count = 0;
  for (size_t at = SkipSpace(line, begin + 1); at < end - 1; ++count) {
    const size_t itemEnd = SkipValue(line, at);
    if (itemEnd == std::string_view::npos || count >= keep.size()) {
      out.resize(start);
      return false;
    }
    if (keep[count]) {
      if (!first) out += ',';
      out.append(line.substr(at, itemEnd - at));
      first = false;
    }
    at = SkipSpace(line, itemEnd);
    if (at < end - 1 && line[at] == ',') at = SkipSpace(line, at + 1);
  }
  if (count != keep.size()) {
    out.resize(start);
    return false;
  }
  if (!added.empty()) {
    if (!first) out += ',';
    out.append(added);
  }
  out += ']';
  out.append(line.substr(end));
  return true;
}

namespace {

// Where a record line's seconds begin (its last member, an object of
// numbers, the record's closing brace after it), or npos when it has none.
size_t SecondsAt(std::string_view line) {
  const size_t at = LastOf(line, ",\"seconds\":{");
  return at != std::string_view::npos && line.find('}', at) + 2 == line.size() ? at : std::string_view::npos;
}

}  // namespace

bool HasRecordSeconds(std::string_view line) { return SecondsAt(line) != std::string_view::npos; }

bool CachedRecordLine(std::string_view record, bool timed, double lookupSeconds, std::string& line) {
  const size_t secondsAt = SecondsAt(record);
  if (record.empty() || record.back() != '}' || (timed && secondsAt == std::string_view::npos)) return false;
  line.assign(record.substr(0, timed ? secondsAt : record.size() - 1));
  line += ",\"cached\":true";
  if (timed) {
    line += record.substr(secondsAt, record.size() - 2 - secondsAt);
    line += ",\"lookup\":" + Json(lookupSeconds).dump() + "}";
  }
  line += "}";
  return true;
}

bool RecordNamesFile(const std::string& line, const std::string& path, const std::string& key) {
  Json names = {{"path", path}};
  if (!key.empty()) names.update(KeySection(key));
  std::string head = DumpRecord(names);
  head.pop_back();  // the closing brace: the size comes next
  return RecordLineHas(line, "\"input\":" + head + ",\"size_bytes\":");
}

bool RecordLineHasWarning(const std::string& line, std::string_view code) {
  std::string member = "\"code\":";
  AppendJsonText(code, member);
  return RecordLineHas(line, member);
}

bool RecordLineHasError(const std::string& line, std::string_view error) {
  std::string member = "\"error\":";
  AppendJsonText(error, member);
  return RecordLineHas(line, member);
}

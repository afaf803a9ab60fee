// Records read back: the one test of what is this tool's record, the one
// loop over a file of them, and the few members read without parsing a
// whole line.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "record/record.h"

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool BytesFromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

const Json& Member(const Json& object, const char* key) {
  static const Json kNull;
  return object.is_object() && object.contains(key) ? object[key] : kNull;
}

std::string PathBytes(const Json& entry) {
  if (!entry.is_object()) return "";
  if (!entry.contains("path_bytes")) return entry.contains("path") && entry["path"].is_string() ? entry["path"].get<std::string>() : "";
  std::string bytes;
  const bool read = entry["path_bytes"].is_string() && BytesFromHex(entry["path_bytes"].get<std::string>(), bytes);
  return read ? bytes : "";
}

bool RecordLineHas(const std::string& line, std::string_view text) {
  return std::search(line.begin(), line.end(), std::boyer_moore_horspool_searcher(text.begin(), text.end())) !=
         line.end();
}

size_t LastOf(std::string_view text, std::string_view part) {
  if (part.empty() || part.size() > text.size()) return std::string_view::npos;
  // Backwards, a skip table at a time: rfind compares at every place.
  const std::string reversed(part.rbegin(), part.rend());
  const auto found = std::search(text.rbegin(), text.rend(),
                                 std::boyer_moore_horspool_searcher(reversed.begin(), reversed.end()));
  return found == text.rend() ? std::string_view::npos : static_cast<size_t>(text.rend() - found) - part.size();
}

Json RecordTail(const std::string& line) {
  const size_t at = LastOf(line, ",\"files\":[");
  if (at == std::string::npos) return nullptr;
  std::string tail;
  tail.reserve(line.size() - at);
  tail += '{';
  tail.append(line, at + 1, std::string::npos);
  const Json parsed = Json::parse(tail, nullptr, false);
  return parsed.is_object() ? parsed : Json(nullptr);
}

std::string RecordStart() {
  return "{\"schema_version\":" + std::to_string(kRecordSchemaVersion) + ",\"tool\":{\"name\":\"model-inspect\",";
}

bool IsRecordStart(const std::string& text) {
  const std::string start = RecordStart();
  const size_t common = std::min(text.size(), start.size());
  return text.compare(0, common, start, 0, common) == 0;
}

std::string RecordedPath(const Json& record) { return PathBytes(Member(record, "input")); }

std::string RecordedKey(const Json& record) {
  const Json& input = Member(record, "input");
  if (!Member(input, "key").is_string()) return RecordedPath(record);
  if (!input.contains("key_bytes")) return input["key"].get<std::string>();
  std::string bytes;
  return Member(input, "key_bytes").is_string() && BytesFromHex(input["key_bytes"].get<std::string>(), bytes) ? bytes : "";
}

bool IsToolRecord(const Json& record) {
  return Member(record, "schema_version") == kRecordSchemaVersion &&
         Member(Member(record, "tool"), "name") == "model-inspect" && Member(record, "status").is_string() &&
         !RecordedPath(record).empty();
}

std::string TextMember(const Json& object, const char* key, const std::string& otherwise) {
  const Json& value = Member(object, key);
  return value.is_string() ? value.get<std::string>() : otherwise;
}

bool ScanRecords(FILE* in, const std::string& file, const char* refusal, CutLine cut, const RecordVisitor& visit,
                 long long& whole, FILE* err) {
  char* line = nullptr;
  size_t capacity = 0;
  whole = 0;
  bool ok = true;
  unsigned long number = 0;
  for (ssize_t length; ok && (length = getline(&line, &capacity, in)) >= 0;) {
    ++number;
    const bool ended = line[length - 1] == '\n';
    const size_t size = static_cast<size_t>(length) - (ended ? 1 : 0);
    const Json record = Json::parse(line, line + size, nullptr, false);
    if (IsToolRecord(record)) {
      if (visit) visit(record, std::string_view(line, size));
      if (ended) whole += length;
    } else if (!ended && IsRecordStart(std::string(line, static_cast<size_t>(length)))) {
      if (cut != CutLine::kPassOver)
        std::fprintf(err, "model-inspect: '%s' ends in an unfinished line (a run stopped while writing it)%s%s\n",
                     file.c_str(), cut == CutLine::kRefuse ? "; " : "", cut == CutLine::kRefuse ? refusal : "");
      ok = cut != CutLine::kRefuse;
    } else {
      std::fprintf(err, "model-inspect: line %lu of '%s' is no record of this tool (schema version %d); %s\n",
                   number, file.c_str(), kRecordSchemaVersion, refusal);
      ok = false;
    }
  }
  if (ok && std::ferror(in) != 0) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", file.c_str(), std::strerror(errno));
    ok = false;
  }
  std::free(line);
  return ok;
}

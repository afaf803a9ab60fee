// Records read back: the one test of what is this tool's record, the one
// loop over a file of them, and the few members read without parsing a
// whole line.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <simdjson.h>

#include "paths.h"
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

namespace {

// The events of the record's end, read as they come: the entries of
// "files" (an object each, at depth 3) and "preview" (at depth 1).
struct DependencyReader : nlohmann::json_sax<Json> {
  RecordDependencies& out;
  int depth = 0;
  std::string topKey, entryKey;
  bool inFiles = false, hasBytes = false, whole = true;
  explicit DependencyReader(RecordDependencies& dependencies) : out(dependencies) {}

  bool Value(bool isString, const std::string& text, long long number, bool isNumber, bool flag, bool isFlag) {
    if (depth == 1 && topKey == "preview" && isString) out.preview = text;
    if (inFiles && depth == 2) whole = false;  // an entry that is no object
    if (!inFiles || depth != 3) return true;
    RecordDependencies::File& file = out.files.back();
    if (entryKey == "path" && isString && !hasBytes) file.path = text;
    if (entryKey == "path_bytes" && isString) {
      file.path.clear();
      whole = whole && BytesFromHex(text, file.path);
      hasBytes = true;
    }
    if (entryKey == "size_bytes" && isNumber) file.sizeBytes = number;
    if (entryKey == "found" && isFlag) file.found = flag;
    if (entryKey == "hash" && isString) file.hash = text;
    return true;
  }
  bool null() override { return Value(false, "", 0, false, false, false); }
  bool boolean(bool value) override { return Value(false, "", 0, false, value, true); }
  bool number_integer(number_integer_t value) override { return Value(false, "", value, true, false, false); }
  bool number_unsigned(number_unsigned_t value) override {
    return Value(false, "", static_cast<long long>(value), true, false, false);
  }
  bool number_float(number_float_t, const string_t&) override { return Value(false, "", 0, false, false, false); }
  bool string(string_t& value) override { return Value(true, value, 0, false, false, false); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    if (inFiles && depth == 3) {
      out.files.push_back({"", -1, false, ""});
      hasBytes = false;
    }
    return true;
  }
  bool key(string_t& value) override {
    (depth == 1 ? topKey : entryKey) = value;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    if (depth == 2 && topKey == "files") inFiles = true;
    if (inFiles && depth == 3) whole = false;  // an entry that is no object
    return true;
  }
  bool end_array() override {
    if (depth == 2) inFiles = false;
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

bool ReadDependencies(const std::string& line, RecordDependencies& out) {
  const size_t at = LastOf(line, ",\"files\":[");
  if (at == std::string::npos) return false;
  std::string tail;
  tail.reserve(line.size() - at);
  tail += '{';
  tail.append(line, at + 1, std::string::npos);
  DependencyReader reader(out);
  return Json::sax_parse(tail, &reader) && reader.whole && !out.files.empty();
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

KeyedPath KeyedPathOf(const std::string& path, const std::string& key) {
  return KeyedPath{PathHash(path), PathHash(key), !path.empty() && path[0] == '/', !key.empty() && key[0] != '/'};
}

bool RecordedKeyedPath(const Json& record, KeyedPath& out) {
  if (!Member(Member(record, "input"), "key").is_string()) return false;
  out = KeyedPathOf(RecordedPath(record), RecordedKey(record));
  return true;
}

bool KeyedApart(const KeyedPath& a, const KeyedPath& b) {
  return a.path == b.path && a.key != b.key && (a.pathAbsolute || (a.keyBelowRoot && b.keyBelowRoot));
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

RecordParts BothParts(const RecordParts& a, const RecordParts& b) {
  if (!a.is_object() || !b.is_object()) return a.is_object() ? b : a;
  RecordParts both = a;
  for (const auto& [key, part] : b.items()) both[key] = both.contains(key) ? BothParts(both[key], part) : part;
  return both;
}

namespace {

// What a reader builds beside what it is asked for.
RecordParts WithIdentity(const RecordParts& parts) {
  return BothParts(parts, {{"schema_version", true}, {"tool", true}, {"status", true}, {"input", true}});
}

// `value`, of `parts` (see RecordParts; none: the whole value), as the JSON
// library's value: numbers as its own parser makes them (unsigned when not
// negative).
Json Built(simdjson::dom::element value, const RecordParts* parts) {
  using Type = simdjson::dom::element_type;
  switch (value.type()) {
    case Type::OBJECT: {
      Json object = Json::object();
      auto& members = object.get_ref<Json::object_t&>();
      // Room for every member first: a member moved into a larger vector is
      // copied, key and value, which made most of the reader's time.
      const simdjson::dom::object read(value);
      members.reserve(parts == nullptr ? read.size() : std::min(read.size(), parts->size()));
      for (const simdjson::dom::key_value_pair member : read) {
        if (parts == nullptr) {
          members[std::string(member.key)] = Built(member.value, nullptr);
        } else if (const auto part = parts->find(member.key); part != parts->end()) {
          members[std::string(member.key)] = Built(member.value, part->is_object() ? &*part : nullptr);
        }
      }
      return object;
    }
    case Type::ARRAY: {
      Json array = Json::array();
      for (const simdjson::dom::element item : simdjson::dom::array(value)) array.push_back(Built(item, parts));
      return array;
    }
    case Type::INT64: {
      const int64_t number = int64_t(value);
      return number < 0 ? Json(number) : Json(static_cast<uint64_t>(number));
    }
    case Type::UINT64: return Json(uint64_t(value));
    case Type::DOUBLE: return Json(double(value));
    case Type::STRING: return Json(std::string(std::string_view(value)));
    case Type::BOOL: return Json(bool(value));
    case Type::NULL_VALUE: break;
  }
  return Json();
}

// `value` with only `parts` kept, as Built keeps them.
Json Kept(Json&& value, const RecordParts* parts) {
  if (parts == nullptr || !value.is_structured()) return std::move(value);
  if (value.is_array()) {
    for (Json& item : value) item = Kept(std::move(item), parts);
    return std::move(value);
  }
  Json object = Json::object();
  for (auto& member : value.items())
    if (const auto part = parts->find(member.key()); part != parts->end())
      object[member.key()] = Kept(std::move(member.value()), part->is_object() ? &*part : nullptr);
  return object;
}

// The line's record: simdjson validates and parses a record about ten
// times as fast as the JSON library, and only `parts` are made values of.
// A line it refuses (deeper than it goes, a number past 64 bits, a byte
// order mark) is the JSON library's to judge.
Json ParsedLine(simdjson::dom::parser& parser, std::string_view line, const RecordParts& parts) {
  simdjson::dom::element document;
  const RecordParts* kept = parts.is_object() ? &parts : nullptr;
  if (parser.parse(line.data(), line.size(), true).get(document) == simdjson::SUCCESS) return Built(document, kept);
  Json record = Json::parse(line.begin(), line.end(), nullptr, false);
  return record.is_discarded() ? record : Kept(std::move(record), kept);
}

}  // namespace

Json ParseRecordLine(std::string_view line, const RecordParts& parts) {
  simdjson::dom::parser parser;
  return ParsedLine(parser, line, WithIdentity(parts));
}

bool ScanRecordFile(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                    const RecordVisitor& visit, FILE* err) {
  FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "re");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  long long whole = 0;
  const bool ok = ScanRecords(in, name == "-" ? "standard input" : name, refusal, cut, parts, visit, whole, err);
  if (in != stdin) std::fclose(in);
  return ok;
}

bool ScanRecords(FILE* in, const std::string& file, const char* refusal, CutLine cut, const RecordParts& parts,
                 const RecordVisitor& visit, long long& whole, FILE* err) {
  const RecordParts kept = WithIdentity(parts);
  simdjson::dom::parser parser;
  char* line = nullptr;
  size_t capacity = 0;
  whole = 0;
  bool ok = true;
  unsigned long number = 0;
  for (ssize_t length; ok && (length = getline(&line, &capacity, in)) >= 0;) {
    ++number;
    const bool ended = line[length - 1] == '\n';
    const size_t size = static_cast<size_t>(length) - (ended ? 1 : 0);
    const Json record = ParsedLine(parser, std::string_view(line, size), kept);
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

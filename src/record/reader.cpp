// Records read back: the one test of what is this tool's record, the one
// loop over a file of them, and the few members read without parsing a
// whole line.
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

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
  if (!object.is_object()) return kNull;
  // One pass over the members, each name's length compared first: a
  // record's objects are small, and contains() then [] would look twice.
  const std::string_view name(key);
  for (const auto& [member, value] : object.get_ref<const Json::object_t&>())
    if (member == name) return value;
  return kNull;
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

namespace {

// The statuses a record of this schema version has (the schema's list).
bool IsRecordStatus(const Json& status) {
  if (!status.is_string()) return false;
  const std::string& text = status.get_ref<const std::string&>();
  for (const char* known : {"ok", "import_error", "timeout", "crashed", "memory_limit", "skipped", "unreadable"})
    if (text == known) return true;
  return false;
}

}  // namespace

bool IsToolRecord(const Json& record) {
  return Member(record, "schema_version") == kRecordSchemaVersion &&
         Member(Member(record, "tool"), "name") == "model-inspect" && IsRecordStatus(Member(record, "status")) &&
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

// Whether an object in `value` names a member twice: readers of JSON part
// over which of the two counts, and this tool never writes one.
// A name's length and its first and last bytes: two names of one tag are
// compared byte for byte, the rest not at all.
uint32_t NameTag(std::string_view name) {
  if (name.empty()) return 0;
  return static_cast<uint32_t>(name.size()) << 16 ^ static_cast<uint32_t>(static_cast<unsigned char>(name.front())) << 8 ^
         static_cast<unsigned char>(name.back());
}

bool Structured(simdjson::dom::element value) {
  const simdjson::dom::element_type type = value.type();
  return type == simdjson::dom::element_type::OBJECT || type == simdjson::dom::element_type::ARRAY;
}

bool NamesAMemberTwice(simdjson::dom::element value) {
  if (value.type() == simdjson::dom::element_type::ARRAY) {
    for (const simdjson::dom::element item : simdjson::dom::array(value))
      if (Structured(item) && NamesAMemberTwice(item)) return true;
    return false;
  }
  if (value.type() != simdjson::dom::element_type::OBJECT) return false;
  // A record's objects are small: each name against those before it of
  // its tag, and past the first few, all of them sorted.
  constexpr size_t kFew = 16;
  std::string_view few[kFew];
  uint32_t tags[kFew];
  std::vector<std::string_view> many;
  size_t count = 0;
  for (const simdjson::dom::key_value_pair member : simdjson::dom::object(value)) {
    if (count < kFew) {
      const uint32_t tag = NameTag(member.key);
      for (size_t i = 0; i < count; ++i)
        if (tags[i] == tag && few[i] == member.key) return true;
      few[count] = member.key;
      tags[count] = tag;
    } else {
      if (count == kFew) many.assign(few, few + kFew);
      many.push_back(member.key);
    }
    ++count;
    if (Structured(member.value) && NamesAMemberTwice(member.value)) return true;
  }
  std::sort(many.begin(), many.end());
  return std::adjacent_find(many.begin(), many.end()) != many.end();
}

// The line as the JSON library reads it; discarded, as a line that is not
// whole JSON is, when an object in it names a member twice.
Json ParsedByTheLibrary(std::string_view line) {
  std::vector<std::set<std::string>> open;  // the names of each object being read
  bool twice = false;
  const Json::parser_callback_t note = [&open, &twice](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
      twice = true;
    return true;
  };
  Json record = Json::parse(line.begin(), line.end(), note, false);
  return twice ? Json(Json::value_t::discarded) : record;
}

// The line's record (discarded when the line is not whole JSON, or names
// a member twice): simdjson validates and parses a record about ten times
// as fast as the JSON library, and only `parts` are made values of. A line
// it refuses (deeper than it goes, a number past 64 bits, a byte order
// mark) is the JSON library's to judge. `document`, when given, gets the
// whole line as simdjson parsed it (valid until the parser's next line),
// or null when it did not.
Json ParsedLine(simdjson::dom::parser& parser, std::string_view line, const RecordParts& parts,
                std::optional<simdjson::dom::element>* document = nullptr) {
  simdjson::dom::element parsed;
  const RecordParts* kept = parts.is_object() ? &parts : nullptr;
  if (document != nullptr) document->reset();
  if (parser.parse(line.data(), line.size(), true).get(parsed) == simdjson::SUCCESS) {
    if (NamesAMemberTwice(parsed)) return Json(Json::value_t::discarded);
    if (document != nullptr) *document = parsed;
    return Built(parsed, kept);
  }
  Json record = ParsedByTheLibrary(line);
  return record.is_discarded() ? record : Kept(std::move(record), kept);
}

}  // namespace

Json ParseRecordLine(std::string_view line, const RecordParts& parts) {
  simdjson::dom::parser parser;
  return ParsedLine(parser, line, WithIdentity(parts));
}

bool ScanRecordFile(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                    const RecordVisitor& visit, FILE* err, const OtherLine& other) {
  FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "re");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", TerminalText(name).c_str(), std::strerror(errno));
    return false;
  }
  long long whole = 0;
  const bool ok = ScanRecords(in, name == "-" ? "standard input" : name, refusal, cut, parts, visit, whole, err, other);
  if (in != stdin) std::fclose(in);
  return ok;
}

namespace {

// A records file read a block at a time, so that a line can be looked at
// as it comes: a NUL byte ends the reading at once (no record holds one,
// and /dev/zero would otherwise be read into memory without end).
struct LineSource {
  FILE* in;
  char block[64 * 1024];
  size_t at = 0, size = 0;
};

enum class LineRead { kLine, kEnd, kNul, kFailed, kNoMemory };

// The next line of `source` into `line`, without its end (`ended`: it had
// one): kFailed with `error` set when the file cannot be read, kNoMemory
// when the line is longer than the memory left (which glibc's getline
// would have told only by errno, as if the file ended there).
LineRead NextLine(LineSource& source, std::string& line, bool& ended, int& error) {
  line.clear();
  ended = false;
  for (;;) {
    if (source.at == source.size) {
      errno = 0;
      source.size = std::fread(source.block, 1, sizeof source.block, source.in);
      source.at = 0;
      if (source.size == 0 && std::ferror(source.in) != 0) {
        error = errno != 0 ? errno : EIO;
        return LineRead::kFailed;
      }
      if (source.size == 0) return line.empty() ? LineRead::kEnd : LineRead::kLine;
    }
    const char* start = source.block + source.at;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', source.size - source.at));
    const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : source.size - source.at;
    if (std::memchr(start, '\0', take) != nullptr) return LineRead::kNul;
    try {
      line.append(start, take);
    } catch (const std::bad_alloc&) {
      return LineRead::kNoMemory;
    } catch (const std::length_error&) {
      return LineRead::kNoMemory;
    }
    source.at += take + (newline != nullptr ? 1 : 0);
    if (newline != nullptr) {
      ended = true;
      return LineRead::kLine;
    }
  }
}

// The record's text in `line`: without a byte order mark and the white
// space (a CR of a line end written on Windows) around it, as this tool
// writes records.
std::string_view RecordText(std::string_view line) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return line.substr(line.size());
  return line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
}

// How one file of records is read, and what it is read for.
struct RecordScan {
  FILE* in;
  const std::string& file;
  const char* refusal;
  CutLine cut;
  const RecordParts& kept;
  const RecordVisitor& visit;
  const OtherLine& other;
  FILE* err;
  simdjson::dom::parser parser;
  const DocumentVisitor* visitDocument = nullptr;  // in place of `visit`
  std::optional<simdjson::dom::element> document;  // the line's, for visitDocument
};

// Hands the record `text` holds on, or judges a line that is none: true
// when the reading goes on (a record, a line `other` took, a cut last
// line passed over), false after one line on `err`. `size` of the line
// read, counted into `whole` for a record.
bool TakeLine(RecordScan& scan, const Json& record, std::string_view text, size_t size, bool ended,
              unsigned long number, long long& whole) {
  if (IsToolRecord(record)) {
    if (scan.visitDocument != nullptr) (*scan.visitDocument)(record, scan.document ? &*scan.document : nullptr, text);
    else if (scan.visit) scan.visit(record, text);
    whole += static_cast<long long>(size);
    return true;
  }
  if (scan.other && scan.other(record, text, number)) return true;
  const char* file = scan.file.c_str();
  if (!ended && !text.empty() && IsRecordStart(std::string(text))) {
    const bool refuse = scan.cut == CutLine::kRefuse;
    if (scan.cut != CutLine::kPassOver)
      std::fprintf(scan.err, "model-inspect: '%s' ends in an unfinished line (a run stopped while writing it)%s%s\n",
                   file, refuse ? "; " : "", refuse ? scan.refusal : "");
    return !refuse;
  }
  std::fprintf(scan.err, "model-inspect: line %lu of '%s' is no record of this tool (schema version %d); %s\n", number,
               file, kRecordSchemaVersion, scan.refusal);
  return false;
}

// Reads the file of `scan` to its end or to the line that refuses it.
bool Scan(RecordScan& scan, long long& whole) {
  FILE* in = scan.in;
  const std::string& file = scan.file;
  const char* refusal = scan.refusal;
  FILE* err = scan.err;
  auto source = std::make_unique<LineSource>(LineSource{in, {}, 0, 0});
  std::string line;
  whole = 0;
  unsigned long number = 0;
  for (bool ended = false;;) {
    int error = 0;
    LineRead read = NextLine(*source, line, ended, error);
    if (read == LineRead::kEnd) return true;
    ++number;
    if (read == LineRead::kLine) {
      const std::string_view text = RecordText(line);
      Json record;
      try {
        record = ParsedLine(scan.parser, text, scan.kept, scan.visitDocument != nullptr ? &scan.document : nullptr);
      } catch (const std::bad_alloc&) {  // a record longer than its reading has memory for
        read = LineRead::kNoMemory;
      }
      // What the command does with the record is its own: out of memory
      // there is the run's (one line and status 1 at the top), not the file's.
      if (read == LineRead::kLine && TakeLine(scan, record, text, line.size() + (ended ? 1 : 0), ended, number, whole))
        continue;
    }
    if (read == LineRead::kNul)
      std::fprintf(err, "model-inspect: line %lu of '%s' holds a NUL byte, which no record does; %s\n", number,
                   TerminalText(file).c_str(), refusal);
    if (read == LineRead::kFailed)
      std::fprintf(err, "model-inspect: cannot read '%s': %s\n", TerminalText(file).c_str(), std::strerror(error));
    if (read == LineRead::kNoMemory)
      std::fprintf(err, "model-inspect: cannot read line %lu of '%s': %s\n", number, TerminalText(file).c_str(), std::strerror(ENOMEM));
    return false;
  }
}

}  // namespace

bool ScanRecords(FILE* in, const std::string& file, const char* refusal, CutLine cut, const RecordParts& parts,
                 const RecordVisitor& visit, long long& whole, FILE* err, const OtherLine& other) {
  const RecordParts kept = WithIdentity(parts);
  RecordScan scan{in, file, refusal, cut, kept, visit, other, err, simdjson::dom::parser(), nullptr, std::nullopt};
  return Scan(scan, whole);
}

bool ScanRecordDocuments(const std::string& name, const char* refusal, CutLine cut, const RecordParts& parts,
                         const DocumentVisitor& visit, FILE* err, const OtherLine& other) {
  FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "re");
  if (in == nullptr) {
    std::fprintf(err, "model-inspect: cannot read '%s': %s\n", TerminalText(name).c_str(), std::strerror(errno));
    return false;
  }
  const RecordParts kept = WithIdentity(parts);
  const std::string file = name == "-" ? "standard input" : name;
  const RecordVisitor none;
  RecordScan scan{in, file, refusal, cut, kept, none, other, err, simdjson::dom::parser(), &visit, std::nullopt};
  long long whole = 0;
  const bool ok = Scan(scan, whole);
  if (in != stdin) std::fclose(in);
  return ok;
}

// The record's members read back: the checked accessors, the one test of
// what is this tool's record, and the few members read without parsing a
// whole line.
#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>

#include "paths.h"
#include "record/parsed_line.h"
#include "record/record.h"

// Reads members back out of a record, either from its parsed JSON value or from the raw line, and
// decides whether a value counts as this tool's record. Lookups in parsed values lean on Member,
// which answers a null for what is absent, so they can be nested without a check between. Names
// kept as hex bytes win over their plain text, and hex that does not decode yields an empty
// string, which makes IsToolRecord refuse the record when it is the path. ReadDependencies goes
// another way: it cuts the tail off the raw line and streams it through DependencyReader.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to `bytes` without clearing it, and what came before a bad digit stays there, so the
// result is of use only on true. "4a2F" adds the bytes 0x4A and 0x2F; empty hex adds nothing and
// succeeds.
bool BytesFromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

// The reference points into `object`, or to one shared null, so `object` must outlive its use.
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
  // The mere presence of path_bytes settles it: if it is no string or bad hex, the plain path is
  // not tried.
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
  // The reverse iterator found marks the match's end, hence the subtraction: "ab" in "abcab" is
  // found with 5 characters left to rend(), and 5 - 2 gives 3.
  return found == text.rend() ? std::string_view::npos : static_cast<size_t>(text.rend() - found) - part.size();
}

namespace {

// The events of the record's end, read as they come: the entries of
// "files" (an object each, at depth 3) and "preview" (at depth 1).
struct DependencyReader : nlohmann::json_sax<Json> {
  RecordDependencies& out;
  // Counts open objects and arrays alike: 1 is the outer object, 2 the "files" array, 3 an entry
  // in it.
  int depth = 0;
  std::string topKey, entryKey;
  // `whole` turns false without stopping the parse; ReadDependencies looks at it afterwards.
  bool inFiles = false, hasBytes = false, whole = true;
  explicit DependencyReader(RecordDependencies& dependencies) : out(dependencies) {}

  // Scalars of the different types meet here, the flags telling which argument carries the value.
  bool Value(bool isString, const std::string& text, long long number, bool isNumber, bool flag, bool isFlag) {
    if (depth == 1 && topKey == "preview" && isString) out.preview = text;
    if (inFiles && depth == 2) whole = false;  // an entry that is no object
    if (!inFiles || depth != 3) return true;
    RecordDependencies::File& file = out.files.back();
    // Either order of the two members gives the bytes: hasBytes blocks a later path, and the
    // clear() below drops an earlier one.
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
      // An entry that names no size or found flag keeps -1 and false.
      out.files.push_back({"", -1, false, ""});
      hasBytes = false;
    }
    return true;
  }
  // Keys nested deeper overwrite entryKey too, harmlessly: the entry's next member sets it again
  // before its value arrives.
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
    // Tested before the decrement, while depth still counts the array being closed.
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
  // Starts past the comma, so `{"a":1,"files":[...]}` becomes `{"files":[...]}`. Had the match
  // been inside a nested object, the closing braces left over would fail the parse.
  tail.append(line, at + 1, std::string::npos);
  DependencyReader reader(out);
  // On false, `out` may already hold some entries.
  return Json::sax_parse(tail, &reader) && reader.whole && !out.files.empty();
}

std::string RecordStart() {
  return "{\"schema_version\":" + std::to_string(kRecordSchemaVersion) + ",\"tool\":{\"name\":\"model-inspect\",";
}

bool IsRecordStart(const std::string& text) {
  const std::string start = RecordStart();
  // Only the shorter length is compared, so a line cut off early, such as `{"sch`, still passes,
  // as does empty text.
  const size_t common = std::min(text.size(), start.size());
  return text.compare(0, common, start, 0, common) == 0;
}

std::string RecordedPath(const Json& record) { return PathBytes(Member(record, "input")); }

std::string RecordedKey(const Json& record) {
  const Json& input = Member(record, "input");
  if (!Member(input, "key").is_string()) return RecordedPath(record);
  // `input` is known to be an object here, since a string was just found in it.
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

// Equal path hashes stand for one path, so testing a.pathAbsolute covers both. With the relative
// path "m/a", keys "a" and "/x/a" are not apart, but "a" and "b" are.
bool KeyedApart(const KeyedPath& a, const KeyedPath& b) {
  return a.path == b.path && a.key != b.key && (a.pathAbsolute || (a.keyBelowRoot && b.keyBelowRoot));
}

bool IsRecordStatus(std::string_view text) {
  for (const char* known : {"ok", "import_error", "timeout", "crashed", "memory_limit", "skipped", "unreadable"})
    if (text == known) return true;
  return false;
}

// The is_string() test must precede get_ref, which throws on another type. IsToolDocument makes
// the same tests on a simdjson document, so a change here belongs there too.
bool IsToolRecord(const Json& record) {
  return Member(record, "schema_version") == kRecordSchemaVersion &&
         Member(Member(record, "tool"), "name") == "model-inspect" && Member(record, "status").is_string() &&
         IsRecordStatus(Member(record, "status").get_ref<const std::string&>()) &&
         !RecordedPath(record).empty();
}

// An empty string that is present is returned as it is; `otherwise` serves for absent members and
// other types.
std::string TextMember(const Json& object, const char* key, const std::string& otherwise) {
  const Json& value = Member(object, key);
  return value.is_string() ? value.get<std::string>() : otherwise;
}


// One record line parsed: simdjson validates and parses a record about ten
// times as fast as the JSON library, and only the parts a reader asks for
// are made values of.
#include "record/parsed_line.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>
#include <vector>

RecordParts BothParts(const RecordParts& a, const RecordParts& b) {
  if (!a.is_object() || !b.is_object()) return a.is_object() ? b : a;
  RecordParts both = a;
  for (const auto& [key, part] : b.items()) both[key] = both.contains(key) ? BothParts(both[key], part) : part;
  return both;
}

RecordParts WithIdentity(const RecordParts& parts) {
  return BothParts(parts, {{"schema_version", true}, {"tool", true}, {"status", true}, {"input", true}});
}

namespace {

using Type = simdjson::dom::element_type;

Json BuiltObject(simdjson::dom::object read, const RecordParts* parts) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  // Room for every member first: a member moved into a larger vector is
  // copied, key and value, which made most of the reader's time.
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
  const Type type = value.type();
  return type == Type::OBJECT || type == Type::ARRAY;
}

bool NamesAMemberTwice(simdjson::dom::element value);

bool ObjectNamesAMemberTwice(simdjson::dom::object object) {
  // A record's objects are small: each name against those before it of
  // its tag, and past the first few, all of them sorted.
  constexpr size_t kFew = 16;
  std::string_view few[kFew];
  uint32_t tags[kFew];
  std::vector<std::string_view> many;
  size_t count = 0;
  for (const simdjson::dom::key_value_pair member : object) {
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

bool NamesAMemberTwice(simdjson::dom::element value) {
  if (value.type() == Type::ARRAY) {
    for (const simdjson::dom::element item : simdjson::dom::array(value))
      if (Structured(item) && NamesAMemberTwice(item)) return true;
    return false;
  }
  return value.type() == Type::OBJECT && ObjectNamesAMemberTwice(simdjson::dom::object(value));
}

// The member `key` of `object` when it is of `type`.
bool MemberOf(simdjson::dom::element object, std::string_view key, Type type, simdjson::dom::element& out) {
  return object.type() == Type::OBJECT && simdjson::dom::object(object).at_key(key).get(out) == simdjson::SUCCESS &&
         out.type() == type;
}

bool IsText(simdjson::dom::element value, std::string_view text) {
  return value.type() == Type::STRING && std::string_view(value) == text;
}

// What PathBytes gives of the record's input.
std::string PathOf(simdjson::dom::element record) {
  simdjson::dom::element input, bytes, path;
  if (!MemberOf(record, "input", Type::OBJECT, input)) return "";
  if (simdjson::dom::object(input).at_key("path_bytes").get(bytes) == simdjson::SUCCESS) {
    std::string read;
    return bytes.type() == Type::STRING && BytesFromHex(std::string(std::string_view(bytes)), read) ? read : "";
  }
  return MemberOf(input, "path", Type::STRING, path) ? std::string(std::string_view(path)) : "";
}

// Whether that is not empty, without copying it.
bool HasPath(simdjson::dom::element record) {
  simdjson::dom::element input, path;
  if (!MemberOf(record, "input", Type::OBJECT, input)) return false;
  if (MemberOf(input, "path", Type::STRING, path) && simdjson::dom::object(input).at_key("path_bytes").error())
    return !std::string_view(path).empty();
  return !PathOf(record).empty();
}

}  // namespace

Json Built(simdjson::dom::element value, const RecordParts* parts) {
  switch (value.type()) {
    case Type::OBJECT: return BuiltObject(simdjson::dom::object(value), parts);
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

std::string RecordedDocumentPath(const simdjson::dom::element& record) { return PathOf(record); }

bool IsToolDocument(simdjson::dom::element record) {
  simdjson::dom::element version, tool, name, status;
  if (record.type() != Type::OBJECT || simdjson::dom::object(record).at_key("schema_version").get(version) != simdjson::SUCCESS)
    return false;
  // As the JSON library compares numbers: 2, 2 unsigned and 2.0 alike.
  const Type type = version.type();
  const bool current = (type == Type::INT64 && int64_t(version) == kRecordSchemaVersion) ||
                       (type == Type::UINT64 && uint64_t(version) == kRecordSchemaVersion) ||
                       (type == Type::DOUBLE && double(version) == kRecordSchemaVersion);
  return current && MemberOf(record, "tool", Type::OBJECT, tool) && MemberOf(tool, "name", Type::STRING, name) &&
         IsText(name, "model-inspect") && MemberOf(record, "status", Type::STRING, status) &&
         IsRecordStatus(std::string_view(status)) && HasPath(record);
}

LineParse ParseDocument(simdjson::dom::parser& parser, std::string_view line, bool padded,
                        simdjson::dom::element& document) {
  if (parser.parse(line.data(), line.size(), !padded).get(document) != simdjson::SUCCESS) return LineParse::kLibrary;
  return NamesAMemberTwice(document) ? LineParse::kNotJson : LineParse::kDocument;
}

Json LibraryParsed(std::string_view line, const RecordParts* parts) {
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
  if (twice) return Json(Json::value_t::discarded);
  return record.is_discarded() ? record : Kept(std::move(record), parts);
}

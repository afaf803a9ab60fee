// Fuzzer: a line of a record file read by the tool's reader against the
// JSON library's own parser, told to refuse an object that names a member
// twice. Both take it or both refuse it; read whole it
// is the same value, to each number's kind, and the same text; read in parts it is that value
// with only the parts asked for (and what makes a record) kept.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace {

// `value` with only `parts` kept, as the reader means them.
Json Kept(const Json& value, const Json* parts) {
  if (parts == nullptr) return value;
  if (value.is_array()) {
    Json array = Json::array();
    for (const Json& item : value) array.push_back(Kept(item, parts));
    return array;
  }
  if (!value.is_object()) return value;
  Json object = Json::object();
  for (const auto& [key, member] : value.items())
    if (parts->contains(key)) object[key] = Kept(member, (*parts)[key].is_object() ? &(*parts)[key] : nullptr);
  return object;
}

// Equal values, numbers of equal kinds: whole or not (signed or unsigned
// as the same number: "-0" is the JSON library's signed 0, simdjson's 0).
bool Same(const Json& a, const Json& b) {
  if (a != b || a.is_number_float() != b.is_number_float()) return false;
  if (a.type() != b.type() && !(a.is_number_integer() && b.is_number_integer())) return false;
  if (a.is_array())
    for (size_t i = 0; i < a.size(); ++i)
      if (!Same(a[i], b[i])) return false;
  if (a.is_object())
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !Same(*i, *j)) return false;
  return true;
}

// The line as the JSON library reads it; discarded when an object in it
// names a member twice.
Json Expected(std::string_view line) {
  std::vector<std::set<std::string>> open;
  bool twice = false;
  const Json::parser_callback_t note = [&open, &twice](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end) open.pop_back();
    if (event == Json::parse_event_t::key) twice = twice || !open.back().insert(parsed.get<std::string>()).second;
    return true;
  };
  const Json value = Json::parse(line.begin(), line.end(), note, false);
  return twice ? Json(Json::value_t::discarded) : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Json expected = Expected(line);
  const Json whole = ParseRecordLine(line, nullptr);
  if (expected.is_discarded() != whole.is_discarded()) std::abort();
  if (expected.is_discarded()) return 0;
  if (!Same(whole, expected) || whole.dump() != expected.dump()) std::abort();
  const Json parts = {{"scene", {{"counts", true}}}, {"meshes", {{"index", true}, {"faces", true}}}, {"a", true}};
  const Json read = ParseRecordLine(line, parts);
  const Json kept = BothParts(parts, {{"schema_version", true}, {"tool", true}, {"status", true}, {"input", true}});
  if (!Same(read, Kept(expected, &kept))) std::abort();
  return 0;
}
